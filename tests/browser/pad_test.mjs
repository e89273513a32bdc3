// The pad in real Chromium: the page's pure helpers called in the page, the
// pad operations, and the typed edit of a selection through /rewrite and the
// preview dialog, against the real Studio and the fake cloud.
import assert from 'node:assert/strict';
import { describe, test, before, after, afterEach } from 'node:test';
import { answerPreview, eventually, pageWorld, pausedSpeech, noPageErrors } from './harness.mjs';

describe('pad', () => {
  afterEach(noPageErrors);
  let world;
  let cloud;
  let page;

  before(async () => {
    world = await pageWorld(pausedSpeech());
    ({ cloud, page } = world);
    await world.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'],
      { origin: world.studio.origin });
  });

  after(() => world?.close());

  // Puts text into the pad as typing would, with the selection given.
  const setPad = (text, start = text.length, end = start) => page.evaluate(([t, s, e]) => {
    const pad = document.getElementById('pad');
    pad.focus();
    pad.value = t;
    pad.setSelectionRange(s, e);
    pad.dispatchEvent(new Event('input'));
  }, [text, start, end]);
  const padValue = () => page.inputValue('#pad');
  const status = () => page.textContent('#status');

  test('spacing of inserted text', async () => {
    const cases = [
      // before, inserted, after, expected
      ['', 'hello', '', 'hello'],
      ['one ', 'two', 'three', 'two '],
      ['one', 'two', ' three', ' two'],
      ['call (', 'now', ')', 'now'],
      ['word', 'next', '.', ' next'],
      ['word', ', and more', ' end', ', and more'],
      ['list [', 'a', '', 'a'],
      ['path/', 'file', '', 'file'],
      ['line\n', 'next', '', 'next'],
      ['Done', 'Really?', 'Yes', ' Really? '],
      ['x', '. stop', 'y', '. stop '],
      ['a', 'b', '!', ' b'],
    ];
    const got = await page.evaluate((list) => list.map(([b, t, a]) => studio.spacing.spaced(b, t, a)), cases);
    assert.deepEqual(got, cases.map((c) => c[3]));
  });

  test('labels, clock and word count helpers', async () => {
    const got = await page.evaluate(() => ({
      elapsed: [0, 850, 999, 1000, 1234, 1250, 61000].map(studio.report.elapsedLabel),
      clock: [0, 15999, 16000, 16000 * 59.5, 16000 * 61, 16000 * 600].map(studio.segmenting.clockLabel),
      words: ['', '   ', 'one', ' one  two\nthree\t', 'naïve café', 'a\u00a0b'].map(studio.spacing.wordCount),
      labels: [[false, false, false], [false, true, true], [true, true, false], [true, false, true],
        [true, false, false]].map(([l, c, o]) => studio.segmenting.engineLabel(l, c, o)),
    }));
    assert.deepEqual(got, {
      elapsed: ['0 ms', '850 ms', '999 ms', '1.0 s', '1.2 s', '1.3 s', '61.0 s'],
      clock: ['00:00', '00:00', '00:01', '00:59', '01:01', '10:00'],
      words: [0, 0, 1, 3, 2, 2],
      labels: ['Groq', 'Groq', 'Mixed', 'Offline', 'Fallback'],
    });
  });

  test('segment cutting decisions', async () => {
    const cases = [
      // voiced, frames waiting, quiet frames, cut
      [true, 20, 7, true],
      [true, 19, 7, false],
      [true, 20, 6, false],
      [false, 100, 50, false],
      [false, 220, 0, true],
      [true, 219, 0, false],
      [true, 220, 0, true],
    ];
    const got = await page.evaluate((list) => list.map(([v, w, q]) => studio.segmenting.shouldCut(v, w, q)), cases);
    assert.deepEqual(got, cases.map((c) => c[3]));
  });

  test('recipe names stand for their instructions', async () => {
    const got = await page.evaluate(() => {
      const list = studio.tools.recipes();
      const { recipeInstruction } = studio.recipes;
      return ['Meeting notes', 'meeting NOTES.', '  Meeting notes?!  ', 'meeting notes please', 'github issue!']
        .map((spoken) => recipeInstruction(spoken, list) === spoken ? 'spoken' : recipeInstruction(spoken, list).slice(0, 19));
    });
    assert.deepEqual(got, ['Group the spoken po', 'Group the spoken po', 'Group the spoken po', 'spoken',
      'Organize as a conci']);
  });

  test('the level meter draws 32 bars, lit up to the level', async () => {
    const colours = await page.evaluate(() => {
      studio.recording.meter(0.85);
      const g = document.getElementById('wave').getContext('2d');
      const at = (i) => Array.from(g.getImageData(5 + 6 * i + 2, 18, 1, 1).data.slice(0, 3))
        .map((v) => v.toString(16).padStart(2, '0')).join('');
      const gap = Array.from(g.getImageData(5 + 6 * 3 + 5, 18, 1, 1).data)[3];
      const result = { bars: Array.from({ length: 32 }, (_, i) => at(i)), gap };
      studio.recording.meter(0);
      return result;
    });
    // 0.85 × 32 = 27.2: bars 0 to 27 lit, 26 and 27 in yellow.
    const expected = Array.from({ length: 32 }, (_, i) => (i <= 27 ? (i > 25 ? 'ffd751' : '74eb83') : '27516d'));
    assert.deepEqual(colours.bars, expected);
    assert.equal(colours.gap, 0);
  });

  test('word counter, undo and copy all', async () => {
    await setPad('');
    await page.click('#copy');
    assert.equal(await status(), 'No text to copy.');
    await setPad('word');
    assert.equal(await page.textContent('#count'), '1 words');
    await setPad('alpha beta', 6, 6);
    assert.equal(await page.textContent('#count'), '2 words');
    assert.equal(await page.isDisabled('#undo'), true);
    await page.evaluate(() => studio.pad.insert('and'));
    assert.equal(await padValue(), 'alpha and beta');
    assert.equal(await page.textContent('#count'), '3 words');
    assert.equal(await page.isDisabled('#undo'), false);
    await page.click('#undo');
    assert.equal(await padValue(), 'alpha beta');
    assert.equal(await page.isDisabled('#undo'), true);
    await page.click('#copy');
    assert.equal(await status(), 'Document copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'alpha beta');
  });

  test('typed edit of a selection: preview, accept and reject', async () => {
    await cloud.answer('chat/completions', { chat: 'BETA GAMMA', finish: 'stop' });
    await setPad('alpha beta gamma delta', 6, 16);
    await page.fill('#instruction', 'Shout this');
    await cloud.clear();
    await page.click('#apply');
    await page.waitForSelector('#preview[open]');
    assert.equal(await status(), 'Review the replacement before applying it.');
    assert.equal(await page.inputValue('#result'), 'BETA GAMMA');
    const chats = (await cloud.requests()).filter((r) => r.path.endsWith('chat/completions'));
    assert.equal(chats.length, 1);
    assert.deepEqual(JSON.parse(chats[0].json.messages[1].content), { edit: 'Shout this', selection: 'beta gamma' });
    // The replacement may be edited by hand before it is accepted.
    await page.fill('#result', 'BETA, GAMMA');
    await answerPreview(page, 'accept');
    assert.equal(await padValue(), 'alpha BETA, GAMMA delta');
    assert.equal(await status(), 'Edit applied.');

    await setPad('alpha beta gamma delta', 6, 10);
    await page.click('#apply');
    await page.waitForSelector('#preview[open]');
    await answerPreview(page, 'reject');
    assert.equal(await padValue(), 'alpha beta gamma delta');
    assert.equal(await status(), 'Edit discarded.');
  });

  test('an edit of a pad changed meanwhile, and refused edits', async () => {
    await cloud.answer('chat/completions', { chat: 'changed', finish: 'stop' });
    await setPad('one two three', 4, 7);
    await page.fill('#instruction', 'Replace');
    await page.click('#apply');
    await page.waitForSelector('#preview[open]');
    await page.evaluate(() => { document.getElementById('pad').value = 'one two three!'; });
    await answerPreview(page, 'accept');
    assert.equal(await status(), 'Document changed. Select the text again.');
    assert.equal(await padValue(), 'one two three!');

    await setPad('one two', 7, 7);
    await page.click('#apply');
    assert.equal(await status(), 'Highlight text in ZarurIre first.');
    await setPad('one two', 0, 3);
    await page.fill('#instruction', '   ');
    await page.click('#apply');
    assert.equal(await status(), 'Enter or speak an instruction.');
    // A chat answer cut off for length is the server's fixed failure.
    await cloud.answer('chat/completions', { chat: 'half an ans', finish: 'length' });
    await page.fill('#instruction', 'Expand');
    await page.click('#apply');
    await eventually(async () => (await status()) !== 'Preparing a preview with Groq…', 'the rewrite');
    assert.equal(await status(), 'Request failed. Check the key, connection or local file permissions.');
    assert.equal(await page.evaluate(() => document.getElementById('preview').open), false);
  });
});
