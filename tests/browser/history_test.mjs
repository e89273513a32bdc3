// The history view in real Chromium against the real Studio, over journal
// files sealed as the daemon seals them (with chosen times and latencies):
// the summary, the entries and their "Insert in ZarurIre" button, the
// 14-day route report with its medians, and deleting the records.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test, before, after, afterEach } from 'node:test';
import { fileEntries, pageWorld, pausedSpeech, noPageErrors } from './harness.mjs';

const kNone = 'No saved recordings. Choose what to keep in Settings.';
const kHour = 3600000;
const kDay = 86400000;

describe('history view', () => {
  afterEach(noPageErrors);
  let world;
  let page;
  let journalDir;
  let entries;

  before(async () => {
    world = await pageWorld(pausedSpeech());
    ({ page } = world);
    journalDir = path.join(world.studio.home, '.config', 'voxlet', 'journal');
  });

  after(() => world?.close());

  const showHistory = async () => {
    await page.evaluate(() => { document.getElementById('summary').textContent = '-'; });
    await page.click('nav button:text-is("History & usage")');
    await page.waitForFunction(() => document.getElementById('summary').textContent !== '-');
  };
  const report = () => page.evaluate(() => ({
    shown: !document.getElementById('report').hidden,
    rows: Array.from(document.querySelectorAll('#routes tr'),
      (tr) => Array.from(tr.cells, (td) => td.textContent)),
  }));
  // Each entry block: its lines and the labels of its buttons.
  const blocks = () => page.evaluate(() => Array.from(document.getElementById('entries').children, (el) => {
    const buttons = Array.from(el.querySelectorAll('button'), (b) => b.textContent);
    const text = Array.from(el.childNodes).filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => n.textContent).join('');
    return { lines: text.split('\n'), buttons };
  }));

  test('with no history the summary says so and the report is hidden', async () => {
    await showHistory();
    assert.equal(await page.textContent('#summary'), kNone);
    assert.deepEqual(await report(), { shown: false, rows: [] });
    assert.deepEqual(await blocks(), []);
  });

  test('summary, entries and the route report of the last 14 days', async () => {
    const now = Date.now();
    const at = (ms) => new Date(now - ms);
    // Newest first as listed; the labels first occur in the order
    // Studio · Groq, Desktop · Offline, Desktop · Groq.
    entries = [
      { At: at(1 * kHour), Route: 'Studio', Engine: 'Groq', LatencyMS: 800, Words: 10, Seconds: 5, Text: 'first studio clip' },
      { At: at(2 * kHour), Route: 'Terminal', Engine: 'Offline', LatencyMS: 300, Words: 4, Seconds: 2, Text: 'ls dash la' },
      { At: at(3 * kHour), Route: 'App', Engine: '', LatencyMS: 0, Words: 6, Seconds: 3, Text: '' },
      { At: at(4 * kHour), Route: 'Studio', Engine: 'Groq', LatencyMS: 1300, Words: 20, Seconds: 10, Text: 'second studio clip' },
      { At: at(5 * kHour), Route: 'WhatsApp', Engine: 'Groq', LatencyMS: 2000, Words: 3, Seconds: 1, Text: '' },
      { At: at(1 * kDay), Route: 'Clipboard', Engine: 'Offline', LatencyMS: 101, Words: 1, Seconds: 1, Text: 'x' },
      { At: at(2 * kDay), Route: 'Browser', Engine: 'Groq', LatencyMS: 700, Words: 7, Seconds: 4, Text: 'y' },
      { At: at(3 * kDay), Route: 'Editor', Engine: 'Offline', LatencyMS: 500, Words: 2, Seconds: 1, Text: '' },
      { At: at(13 * kDay), Route: 'Prompt', Engine: 'Groq', LatencyMS: 1500, Words: 5, Seconds: 2, Text: '' },
      { At: at(13 * kDay + kHour), Route: 'Terminal', Engine: 'Offline', LatencyMS: 100, Words: 1, Seconds: 1, Text: '' },
      // Older than 14 days: counted in the summary, left out of the report.
      { At: at(15 * kDay), Route: 'Studio', Engine: 'Groq', LatencyMS: 90000, Words: 1, Seconds: 1, Text: 'old' },
      { At: at(15 * kDay + kHour), Route: 'Browser', Engine: 'Mixed', LatencyMS: 90000, Words: 1, Seconds: 1, Text: '' },
    ];
    fileEntries(world.studio.home, entries);
    await page.click('#refresh');
    // "No saved recordings…" may still show from the view's first fill.
    await page.waitForFunction(() => /^\d+ recordings/.test(document.getElementById('summary').textContent));

    // 12 recordings, 61 words in 32 seconds: 114.375 words a minute.
    assert.equal(await page.textContent('#summary'),
      '12 recordings · 61 words · 114 words/minute · 32 seconds');
    assert.deepEqual(await report(), {
      shown: true,
      rows: [
        // 800 and 1300: the mean of the two middle ones, 1050.
        ['Studio · Groq', '2', '1.1 s'],
        // 100, 101, 300, 500: 200.5 rounds up.
        ['Desktop · Offline', '4', '201 ms'],
        // 700, 1500, 2000: the middle one.
        ['Desktop · Groq', '3', '1.5 s'],
      ],
    });

    const dates = await page.evaluate((list) => list.map((ms) => new Date(ms).toLocaleString()),
      entries.map((e) => e.At.getTime()));
    const got = await blocks();
    assert.equal(got.length, entries.length);
    assert.deepEqual(got[0], {
      lines: [`${dates[0]} · Studio · 10 words · Groq · 800 ms`, 'first studio clip'], buttons: ['Insert in ZarurIre'],
    });
    // Without an engine: neither engine nor latency; without text: no button.
    assert.deepEqual(got[2], { lines: [`${dates[2]} · App · 6 words`], buttons: [] });
    assert.deepEqual(got[4], { lines: [`${dates[4]} · WhatsApp · 3 words · Groq · 2.0 s`], buttons: [] });
    assert.deepEqual(got[10], {
      lines: [`${dates[10]} · Studio · 1 words · Groq · 90.0 s`, 'old'], buttons: ['Insert in ZarurIre'],
    });
    assert.deepEqual(got.map((b) => b.buttons.length), entries.map((e) => (e.Text ? 1 : 0)));
  });

  test('the route report helper: counting window, labels and medians', async () => {
    const got = await page.evaluate(() => {
      const now = Date.parse('2026-05-20T12:00:00Z');
      const e = (At, Route, Engine, LatencyMS) => ({ At, Route, Engine, LatencyMS });
      return {
        // Exactly 14 days before now still counts; a nanosecond earlier does not.
        window: studio.report.summarizeRoutes([
          e('2026-05-06T12:00:00Z', 'Studio', 'Offline', 10),
          e('2026-05-06T11:59:59.999999999Z', 'Studio', 'Offline', 20),
        ], now),
        single: studio.report.summarizeRoutes([e('2026-05-20T11:00:00.123456789Z', 'Prompt', 'Fallback', 4)], now),
        even: studio.report.summarizeRoutes([1, 2, 3, 4].map((ms) => e('2026-05-19T00:00:00Z', 'Studio', 'Mixed', ms)),
          now),
        none: studio.report.summarizeRoutes([e('2026-05-19T00:00:00Z', 'Studio', '', 5)], now),
      };
    });
    assert.deepEqual(got, {
      window: [{ label: 'Studio · Offline', clips: 1, median: 10 }],
      single: [{ label: 'Desktop · Fallback', clips: 1, median: 4 }],
      even: [{ label: 'Studio · Mixed', clips: 4, median: 3 }],
      none: [],
    });
  });

  test('"Insert in ZarurIre" puts the text into the pad and shows the pad', async () => {
    await page.evaluate(() => {
      const pad = document.getElementById('pad');
      pad.value = 'Dear team,';
      pad.setSelectionRange(pad.value.length, pad.value.length);
    });
    await page.click('#entries > div:nth-child(4) button');
    assert.equal(await page.inputValue('#pad'), 'Dear team, second studio clip');
    assert.equal(await page.evaluate(() => [document.getElementById('write').hidden,
      document.getElementById('log').hidden]).then(String), 'false,true');
    assert.equal(await page.getAttribute('nav button[data-page="write"]', 'aria-pressed'), 'true');
    assert.equal(await page.textContent('#count'), '5 words');
  });

  test('deleting the records asks first, then removes only the entries', async () => {
    await showHistory();
    const files = () => fs.readdirSync(journalDir).filter((name) => name !== 'history.key');
    assert.equal(files().length, entries.length);
    const answers = [];
    const answer = (accept) => page.once('dialog', async (dialog) => {
      answers.push(dialog.message());
      if (accept) await dialog.accept();
      else await dialog.dismiss();
    });

    // The page's requests to /clear, in order: only the accepted click may
    // send one, which tells after the fact that the dismissed one sent none.
    const clears = [];
    const onRequest = (request) => {
      if (new URL(request.url()).pathname === '/clear') clears.push(answers.length);
    };
    page.on('request', onRequest);

    answer(false);
    await page.click('#clear');
    assert.deepEqual(answers, ['Permanently delete all local transcript and usage records?']);

    answer(true);
    await page.click('#clear');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Local records removed.');
    page.off('request', onRequest);
    assert.equal(answers.length, 2);
    assert.deepEqual(clears, [2]);  // one request, made after the second answer
    assert.deepEqual(files(), []);
    assert.equal(fs.existsSync(path.join(world.studio.home, '.config', 'voxlet', 'history.key')), true);
    assert.equal(await page.textContent('#summary'), kNone);
    assert.deepEqual(await report(), { shown: false, rows: [] });
    assert.deepEqual(await blocks(), []);
  });
});
