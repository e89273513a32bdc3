// Recording's pure rules, imported from the page's own module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  clockLabel, engineLabel, joinParts, kMinSegmentBytes, kRate, kVoice, pcmBytes, peakOf, shouldCut,
} from '../../studio/page/segmenting.js';

// Feeds frame peaks through the cut decision as the recording does (quiet
// frames counted since the last speech, everything waiting since the last
// cut) and returns the frame numbers after which a segment is cut.
function cuts(peaks) {
  const at = [];
  let waiting = 0;
  let quiet = 0;
  let voiced = false;
  peaks.forEach((peak, i) => {
    waiting++;
    if (peak > kVoice) {
      voiced = true;
      quiet = 0;
    } else {
      quiet++;
    }
    if (shouldCut(voiced, waiting, quiet)) {
      at.push(i + 1);
      waiting = 0;
      quiet = 0;
      voiced = false;
    }
  });
  return at;
}

const loud = (n) => Array(n).fill(kVoice + 1);
const soft = (n) => Array(n).fill(kVoice);

test('a pause of 0.7 s cuts once 2 s wait; a long stretch is cut at 22 s', () => {
  const cases = [
    // what the microphone hears, the cuts
    [[...loud(20), ...soft(7)], [27]],
    [[...loud(12), ...soft(7)], []],          // a pause before 2 s wait does not cut...
    [[...loud(12), ...soft(7), ...loud(1)], []], // ...and speech goes on in the same segment
    [[...loud(25), ...soft(6), ...loud(1), ...soft(6)], []], // the pause has to be unbroken
    [soft(219), []],
    [soft(220), [220]],                       // silence is cut too, and later dropped
    [loud(440), [220, 440]],
    [[...soft(10), ...loud(10), ...soft(7), ...loud(20), ...soft(7)], [27, 54]],
  ];
  for (const [peaks, want] of cases) assert.deepEqual(cuts(peaks), want, `${peaks.length} frames`);
});

test('the peak of a frame is its largest magnitude, negative samples included', () => {
  assert.equal(peakOf(new Int16Array([])), 0);
  assert.equal(peakOf(new Int16Array([3, -7, 5])), 7);
  assert.equal(peakOf(new Int16Array([-32768, 32767])), 32768);
});

test('frames become little-endian 16-bit samples back to back', () => {
  const bytes = pcmBytes([new Int16Array([1, -2]), new Int16Array([]), new Int16Array([0x1234])]);
  assert.deepEqual(Array.from(bytes), [0x01, 0x00, 0xfe, 0xff, 0x34, 0x12]);
  // The shortest segment sent is 0.15 s of such audio.
  assert.equal(pcmBytes([new Int16Array(kRate * 0.15)]).length, kMinSegmentBytes);
});

test('clock, engine and part labels', () => {
  assert.deepEqual([0, kRate - 1, kRate, kRate * 3599, kRate * 6000].map(clockLabel),
    ['00:00', '00:00', '00:01', '59:59', '100:00']);
  const engines = [
    // local part, cloud part, offline chosen
    [false, true, true, 'Groq'],
    [true, true, true, 'Mixed'],
    [true, false, true, 'Offline'],
    [true, false, false, 'Fallback'],
  ];
  for (const [local, cloud, offline, want] of engines) assert.equal(engineLabel(local, cloud, offline), want);
  const parts = [{ text: 'one' }, { text: null }, { text: 'two' }];
  assert.equal(joinParts(parts, (text) => text.toUpperCase()), 'ONE […] TWO');
  assert.equal(joinParts([], (text) => text), '');
});
