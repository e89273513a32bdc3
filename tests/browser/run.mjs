// Runs every page test in this one Node process, so that each distinct fake
// microphone costs one chromium launch for the whole run. ctest starts it
// (tests/browser/sources.cmake); a failing test makes the exit status 1.
import './shell_test.mjs';
import './pad_test.mjs';
import './recording_test.mjs';
import './recovery_test.mjs';
import './tools_test.mjs';
import './history_test.mjs';
import './settings_test.mjs';
import './corrections_test.mjs';
import './project_test.mjs';
import './accessibility_test.mjs';
import { after } from 'node:test';
import { closeBrowsers } from './harness.mjs';

after(closeBrowsers);
