// The history report, imported from the page's own module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { elapsedLabel, historySummary, median, summarizeRoutes } from '../../studio/page/report.js';

const now = Date.parse('2026-05-20T12:00:00Z');
const entry = (At, Route, Engine, LatencyMS) => ({ At, Route, Engine, LatencyMS });

test('routes: 14 days back from now, labelled by side and engine, in order of first use', () => {
  const rows = summarizeRoutes([
    entry('2026-05-19T00:00:00Z', 'Prompt', 'Groq', 900),
    entry('2026-05-19T00:00:00Z', 'Studio', 'Groq', 300),
    entry('2026-05-19T00:00:00Z', 'Dictation', 'Groq', 100),
    entry('2026-05-19T00:00:00Z', 'Studio', '', 5),           // no engine: not reported
    entry('2026-05-06T12:00:00.000000001Z', 'Studio', 'Offline', 40),
    entry('2026-05-06T11:59:59.999999999Z', 'Studio', 'Offline', 4000), // too old
    entry('not a time', 'Studio', 'Offline', 4000),
    entry('2026-05-20T11:59:59Z', 'Studio', 'Groq', 200),
  ], now);
  assert.deepEqual(rows, [
    { label: 'Desktop · Groq', clips: 2, median: 500 },
    { label: 'Studio · Groq', clips: 2, median: 250 },
    { label: 'Studio · Offline', clips: 1, median: 40 },
  ]);
  assert.deepEqual(summarizeRoutes([], now), []);
});

test('the median of an even count is the rounded mean of the middle two', () => {
  const cases = [[[5], 5], [[3, 1, 2], 2], [[1, 2], 2], [[4, 1, 3, 2], 3], [[10, 1], 6], [[7, 7, 1, 100], 7]];
  for (const [values, want] of cases) assert.equal(median(values), want, values.join(','));
});

test('the summary line, and latencies in milliseconds then seconds', () => {
  assert.equal(historySummary([]), 'No saved recordings. Choose what to keep in Settings.');
  assert.equal(historySummary([{ Words: 50, Seconds: 20 }, { Words: 10, Seconds: 10 }]),
    '2 recordings · 60 words · 120 words/minute · 30 seconds');
  assert.equal(historySummary([{ Words: 3, Seconds: 0 }]), '1 recordings · 3 words · 0 words/minute · 0 seconds');
  assert.deepEqual([0, 999, 1000, 1049, 1050, 125000].map(elapsedLabel),
    ['0 ms', '999 ms', '1.0 s', '1.0 s', '1.1 s', '125.0 s']);
});
