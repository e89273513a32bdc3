// Start-up: the session token, the controls of every section wired, then
// the page filled from the server's state.
import { $, action, say, showPage, tabButtons } from './shell.js';
import { api, openSession } from './api.js';
import { capture } from './state.js';
import { chosen, copyAll, counter, undo } from './pad.js';
import { cancel, discard, meter, retry, start, stop } from './recording.js';
import { edit, previewClosed } from './edit.js';
import { bindCorrections, setRules, typed } from './corrections.js';
import { bindProject } from './project.js';
import { bindTools, loadTools } from './tools.js';
import { bindHistory } from './history.js';
import {
  bindEngine, bindLanguage, bindToggles, engineInfo, kPingMs, languageChoices, microphones, ping,
} from './settings.js';

// Fills the page from the server's state and wires the settings; an error
// ends the start-up at its step.
async function init() {
  const state = await api('state');
  $('connection').textContent = 'Local session';
  loadTools(state);
  $('engine').value = state.engine || 'groq';
  if (!state.offlineAvailable) {
    for (const option of $('engine').options) option.disabled = option.value !== 'groq';
    $('captions').disabled = true;
  }
  bindEngine(state);
  $('keybox').hidden = Boolean(state.ready);
  setRules(state.words || '');
  $('verifyRow').hidden = !state.linux;
  bindToggles(state);
  const language = $('language');
  for (const { code, name } of languageChoices(state.languages)) language.add(new Option(name, code));
  language.value = state.language || 'auto';
  bindLanguage(state);
  engineInfo(state);
  meter(0);
  setInterval(ping, kPingMs);
  const refill = () => microphones().catch(() => {});
  refill();
  navigator.mediaDevices.addEventListener('devicechange', refill);
}

function boot() {
  openSession();
  for (const button of tabButtons()) {
    button.addEventListener('click', () => showPage(button.dataset.page));
  }
  action('record', () => (capture.recording ? stop() : start(false)));
  action('command', () => start(true));
  action('cancel', cancel);
  action('copy', copyAll);
  action('undo', undo);
  action('retry', retry);
  action('discard', discard);
  action('apply', () => edit(chosen(), $('instruction').value));
  $('pad').addEventListener('input', typed);
  $('preview').addEventListener('close', previewClosed);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && capture.recording) cancel();
  });
  bindCorrections();
  bindProject();
  bindTools();
  bindHistory();
  counter();
  meter(0);
  init().catch((err) => say(err.message));
}

boot();
