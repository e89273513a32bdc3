// Recording in real Chromium: chromium's fake microphone plays speech made
// with espeak-ng and sox into the page's worklet; the page talks to the real
// Studio, which asks the fake cloud or the fake local model pack.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test, before, after, afterEach } from 'node:test';
import {
  answerPreview, browserFor, eventually, longSpeech, openPage, pageWorld, pausedSpeech, quietNoise, startCloud, startPack, startStudio, noPageErrors,
} from './harness.mjs';

const kTranscription = 'audio/transcriptions';

// What the page sent and got on the API paths, and how much audio it received.
async function watch(page) {
  const seen = { hear: [], record: [], partial: [], rewrite: [] };
  page.on('request', (request) => {
    const url = new URL(request.url());
    const name = url.pathname.slice(1);
    if (!(name in seen)) return;
    const body = request.postDataBuffer() ?? Buffer.alloc(0);
    const entry = { query: url.search, size: body.length, body, at: Date.now(), answer: null, status: 0 };
    seen[name].push(entry);
    request.response().then(async (response) => {
      if (!response) return;
      entry.status = response.status();
      entry.answeredAt = Date.now();
      entry.answer = await response.text().catch(() => null);
    }, () => {});
  });
  await page.evaluate(() => {
    window.received = 0;
    const { steps } = studio.recording;
    const original = steps.receive;
    steps.receive = (rec, frame) => {
      if (frame && rec === studio.state.capture.recording) window.received += frame.length;
      return original(rec, frame);
    };
  });
  return seen;
}

// Presses Stop at once (a pointer click waits for the button to settle,
// which takes long on a busy machine, and the audio keeps coming meanwhile).
const pressStop = (page) => page.$eval('#record', (button) => button.click());

const idle = (page) => page.waitForFunction(() => studio.state.capture.recording === null, null, { timeout: 30000 });

// Resolves once a recording is in progress with its microphone open.
const micOpen = (page, options = {}) => page.waitForFunction(
  () => studio.state.capture.recording !== null && studio.state.capture.recording.stream !== null, null, options);

// Records for about `ms` of audio from the moment the microphone is open, then
// presses Stop and waits until the recording is over.
async function dictate(page, ms, button = '#record') {
  await page.click(button);
  await micOpen(page, { timeout: 15000 });
  await page.waitForFunction((n) => window.received >= n, ms * 16, { timeout: ms + 15000 });
  await pressStop(page);
  await idle(page);
}

const setPad = (page, text, start = text.length, end = start) => page.evaluate(([t, s, e]) => {
  const pad = document.getElementById('pad');
  pad.value = t;
  pad.setSelectionRange(s, e);
  pad.dispatchEvent(new Event('input'));
}, [text, start, end]);

const json = (entry) => JSON.parse(entry.answer);

// Waits until every request of the list has its answer read.
const answered = (list) => eventually(() => list.every((entry) => typeof entry.answer === 'string'), 'the answers');

describe('dictation with the cloud', () => {
  afterEach(noPageErrors);
  let world;
  let cloud;
  let page;
  let seen;

  before(async () => {
    world = await pageWorld(pausedSpeech());
    ({ cloud, page } = world);
    seen = await watch(page);
  });

  after(() => world?.close());

  const reset = async () => {
    for (const list of Object.values(seen)) list.length = 0;
    await page.evaluate(() => { window.received = 0; });
    await cloud.clear();
  };

  test('dictation lands at the caret with the spacing rules and is filed with /record', async () => {
    await cloud.answer(kTranscription, { transcript: 'hello there' });
    // One segment at Stop, however late the Stop comes on a busy machine.
    await page.evaluate(() => { document.getElementById('live').checked = false; });
    const cases = [
      // pad, caret, expected from the text T
      ['', 0, (t) => t],
      ['alpha beta', 6, (t) => `alpha ${t} beta`],
      ['call ()', 6, (t) => `call (${t})`],
      ['the end.', 7, (t) => `the end ${t}.`],
    ];
    try {
      for (const [pad, caret, expected] of cases) {
        await reset();
        await setPad(page, pad, caret);
        await page.click('#record');
        await micOpen(page);
        // While recording: busy.
        assert.deepEqual(await page.evaluate(() => [
          document.getElementById('record').textContent,
          document.getElementById('record').classList.contains('recording'),
          document.getElementById('cancel').disabled,
          document.getElementById('pad').readOnly,
          Array.from(document.querySelectorAll('nav button')).every((b) => b.disabled),
          ['recipe', 'command', 'copy', 'apply', 'undo', 'mic', 'live'].every((id) => document.getElementById(id).disabled),
          document.getElementById('mode').textContent,
          document.getElementById('status').textContent]),
        ['■ Stop', true, false, true, true, true, 'Listening', 'Audio goes to Groq when you stop.']);
        await page.waitForFunction(() => window.received >= 24000);
        await pressStop(page);
        await idle(page);

        assert.equal(seen.hear.length, 1, pad);
        await answered(seen.hear);
        const text = json(seen.hear[0]);
        assert.equal(typeof text, 'string');
        assert.match(text, /hello there/i);
        assert.equal(await page.inputValue('#pad'), expected(text), pad);
        await eventually(() => seen.record.length === 1 && seen.record[0].status === 200, '/record');
        await page.waitForFunction(() => document.getElementById('status').textContent ===
          'Dictation ready. Correct a word to teach Mossvale.');

        const filed = JSON.parse(seen.record[0].body.toString());
        const received = await page.evaluate(() => window.received);
        assert.deepEqual(Object.keys(filed), ['Engine', 'LatencyMS', 'Text', 'Seconds']);
        assert.equal(filed.Engine, 'Groq');
        assert.equal(filed.Text, text);
        assert.equal(filed.Seconds, Math.max(1, Math.round(received / 16000)));
        assert.ok(Number.isInteger(filed.LatencyMS) && filed.LatencyMS >= 0 && filed.LatencyMS < 15000);
        const label = await page.evaluate((ms) => studio.report.elapsedLabel(ms), filed.LatencyMS);
        assert.equal(await page.textContent('#mode'), `Groq · ${label}`);
        // Without live cutting the one upload is all the audio received.
        assert.equal(seen.hear[0].size, received * 2);

        // Not busy any more; Undo takes the whole dictation back.
        assert.equal(await page.textContent('#record'), '● Record');
        assert.equal(await page.isDisabled('#cancel'), true);
        assert.equal(await page.evaluate(() => document.getElementById('pad').readOnly), false);
        await page.click('#undo');
        assert.equal(await page.inputValue('#pad'), pad);
      }
    } finally {
      await page.evaluate(() => { document.getElementById('live').checked = true; });
    }
  });

  test('a pause cuts a segment early and the texts land in spoken order', async () => {
    await reset();
    await setPad(page, '');
    // The first answer comes after Stop; the second at once.
    await cloud.queue(kTranscription, { transcript: 'first piece', delayMs: 4500 });
    await cloud.queue(kTranscription, { transcript: 'second piece' });
    // At every redraw, how many transcribed parts still hold their audio.
    await page.evaluate(() => {
      window.audioKept = [];
      const { steps } = studio.recording;
      const original = steps.display;
      steps.display = (rec) => {
        window.audioKept.push(rec.parts.filter((part) => part.text !== null && part.audio !== null).length);
        return original(rec);
      };
    });
    await page.click('#record');
    await micOpen(page);
    // The paused file has speech, 1.5 s of quiet, speech: the pause cuts.
    await eventually(() => seen.hear.length === 1, 'the cut at the pause', 10000);
    const cutAt = await page.evaluate(() => window.received);
    assert.ok(cutAt >= 16000 * 2.5 && cutAt < 16000 * 6, `cut after ${cutAt} samples`);
    await page.waitForFunction(() => window.received >= 16000 * 6, null, { timeout: 15000 });
    await pressStop(page);
    await idle(page);
    assert.equal(seen.hear.length, 2);
    await answered(seen.hear);
    const [first, second] = seen.hear.map(json);
    assert.match(first, /first piece/i);
    assert.match(second, /second piece/i);
    assert.equal(await page.inputValue('#pad'), `${first} ${second}`);
    // A transcribed part drops its audio at once.
    assert.deepEqual(await page.evaluate(() => window.audioKept), [0, 0]);
    // One request at a time: the second waited for the slow first answer.
    assert.ok(seen.hear[1].at >= seen.hear[0].answeredAt, 'the second segment was sent before the first was answered');
    for (const part of seen.hear) assert.ok(part.size >= 4800 && part.size % 2 === 0);
  });

  test('a failed segment parks the recording until Retry or Discard', async () => {
    await reset();
    await setPad(page, 'Intro:');
    await cloud.queue(kTranscription, { status: 400, body: '{"error":{"message":"bad audio"}}' });
    await cloud.answer(kTranscription, { transcript: 'spoken words' });
    await dictate(page, 6000);
    assert.equal(seen.hear.length, 2);
    await answered(seen.hear);
    const second = json(seen.hear[1]);
    assert.equal(await page.inputValue('#pad'), `Intro: […] ${second}`);
    assert.equal(await page.isVisible('#retryBox'), true);
    assert.equal(await page.textContent('#status'),
      'Incomplete recording. Failed audio stays in memory until discarded or retried.');
    assert.equal(seen.record.length, 0);

    await page.click('#record');
    assert.equal(await page.textContent('#status'), 'Retry or discard the failed audio before starting again.');
    assert.equal(await page.evaluate(() => studio.state.capture.recording), null);

    // A changed pad refuses the retry; the parked text again allows it.
    await setPad(page, `Intro: […] ${second} more`);
    await page.click('#retry');
    assert.equal(await page.textContent('#status'), 'Document changed. Restore the original text before retrying.');
    await setPad(page, `Intro: […] ${second}`);
    await page.click('#retry');
    await idle(page);
    assert.equal(seen.hear.length, 3);
    await answered(seen.hear);
    // The retry sent the very audio of the failed segment.
    assert.deepEqual(seen.hear[2].body, seen.hear[0].body);
    const retried = json(seen.hear[2]);
    assert.equal(await page.inputValue('#pad'), `Intro: ${retried} ${second}`);
    assert.equal(await page.isVisible('#retryBox'), false);
    await eventually(() => seen.record.length === 1, '/record after the retry');

    // Discard keeps the pad as it is.
    await reset();
    await setPad(page, '');
    await cloud.queue(kTranscription, { status: 400, body: '{}' });
    await dictate(page, 2000);
    assert.equal(await page.inputValue('#pad'), '[…]');
    await page.click('#discard');
    assert.equal(await page.textContent('#status'), 'Failed audio discarded.');
    assert.equal(await page.isVisible('#retryBox'), false);
    assert.equal(await page.inputValue('#pad'), '[…]');
    // Nothing is parked any more: no retry, and a new recording may start.
    await page.evaluate(() => studio.recording.retry());
    assert.equal(seen.hear.length, 1);
    await page.click('#record');
    await micOpen(page);
    await page.click('#cancel');
    assert.equal(await page.inputValue('#pad'), '[…]');
  });

  test('cancel while a segment is in flight restores the pad and ignores the late answer', async () => {
    await reset();
    await setPad(page, 'Keep this text', 4);
    await cloud.answer(kTranscription, { transcript: 'too late', delayMs: 2500 });
    await page.click('#record');
    await micOpen(page);
    await page.waitForFunction(() => window.received >= 32000);
    await pressStop(page);
    await page.waitForFunction(() => document.getElementById('mode').textContent === 'Transcribing…');
    await eventually(() => seen.hear.length === 1, 'the segment request');
    await page.click('#cancel');
    assert.equal(await page.inputValue('#pad'), 'Keep this text');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('pad').selectionStart, studio.state.capture.recording,
      studio.pad.marks.previous]),
      [4, null, null]);
    assert.equal(await page.textContent('#status'), 'Cancelled. Already sent audio cannot be recalled.');
    assert.equal(await page.textContent('#mode'), 'Ready');
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.equal(await page.inputValue('#pad'), 'Keep this text');
    assert.equal(await page.textContent('#status'), 'Cancelled. Already sent audio cannot be recalled.');
    assert.equal(seen.record.length, 0);
    await cloud.answer(kTranscription, { transcript: 'hello there' });

    // Escape cancels a recording too.
    await page.click('#record');
    await micOpen(page);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => studio.state.capture.recording), null);
    assert.equal(await page.textContent('#status'), 'Cancelled. Already sent audio cannot be recalled.');
    assert.equal(await page.inputValue('#pad'), 'Keep this text');
  });

  test('a microphone that goes away is replaced by the default one and the dictation goes on', async () => {
    await reset();
    await cloud.answer(kTranscription, { transcript: 'hello there' });
    await setPad(page, '');
    await page.click('#record');
    await micOpen(page);
    await page.waitForFunction(() => window.received >= 8000);
    const before = await page.evaluate(() => {
      window.firstStream = studio.state.capture.recording.stream;
      // The browser ends a track when its device is unplugged.
      studio.state.capture.recording.stream.getAudioTracks()[0].dispatchEvent(new Event('ended'));
      return window.received;
    });
    await page.waitForFunction(() => document.getElementById('status').textContent ===
      'Switched to the default microphone.');
    assert.equal(await page.evaluate(() => studio.state.capture.recording.stream !== window.firstStream &&
      studio.state.capture.recording.stream.getAudioTracks()[0].readyState === 'live'), true);
    await page.waitForFunction((n) => window.received >= n + 16000, before);
    await page.click('#record');
    await idle(page);
    await answered(seen.hear);
    assert.ok(seen.hear.length >= 1);
    assert.match(await page.inputValue('#pad'), /hello there/i);
  });

  test('a microphone that cannot be opened cancels the recording with the browser\'s message', async () => {
    await reset();
    await setPad(page, 'unchanged', 3);
    await page.evaluate(() => {
      const mic = document.getElementById('mic');
      mic.add(new Option('Unplugged', 'no-such-device'));
      mic.value = 'no-such-device';
    });
    try {
      await page.click('#record');
      await idle(page);
      const message = await page.textContent('#status');
      assert.notEqual(message, 'Cancelled. Already sent audio cannot be recalled.');
      // Chromium refuses an unknown device without a message; its name shows.
      assert.equal(message, 'OverconstrainedError');
      assert.equal(await page.inputValue('#pad'), 'unchanged');
      assert.equal(await page.textContent('#mode'), 'Ready');
      assert.equal(await page.textContent('#record'), '● Record');
      assert.equal(seen.hear.length, 0);
    } finally {
      await page.evaluate(() => {
        const mic = document.getElementById('mic');
        mic.value = '';
        mic.remove(1);
      });
    }
  });

  test('voice edit: the spoken instruction or recipe goes to /rewrite with the selection', async () => {
    await reset();
    await cloud.answer(kTranscription, { transcript: 'meeting NOTES.' });
    await cloud.answer('chat/completions', { chat: 'Decisions: ship it.', finish: 'stop' });
    await setPad(page, 'alpha we decided to ship gamma', 6, 24);
    await dictate(page, 1500, '#command');
    assert.equal(seen.hear.length, 1);
    assert.equal(seen.hear[0].query, '?command=1');
    await answered(seen.hear);
    assert.equal(json(seen.hear[0]), 'meeting NOTES.');
    await page.waitForSelector('#preview[open]');
    assert.equal(await page.inputValue('#instruction'), 'meeting NOTES.');
    assert.equal(seen.rewrite.length, 1);
    const asked = JSON.parse(seen.rewrite[0].body.toString());
    const recipe = await page.evaluate(() => studio.tools.recipes().get('Meeting notes'));
    assert.deepEqual(asked, { text: 'we decided to ship', instruction: recipe });
    assert.equal(seen.record.length, 0);
    await answerPreview(page, 'accept');
    assert.equal(await page.inputValue('#pad'), 'alpha Decisions: ship it. gamma');

    // A plain instruction goes as spoken; without a selection nothing starts.
    await reset();
    await cloud.answer(kTranscription, { transcript: 'make it shorter' });
    await setPad(page, 'one two three', 0, 7);
    await dictate(page, 1500, '#command');
    await page.waitForSelector('#preview[open]');
    assert.equal(JSON.parse(seen.rewrite[0].body.toString()).instruction, json(seen.hear[0]));
    await answerPreview(page, 'reject');
    assert.equal(await page.inputValue('#pad'), 'one two three');
    await setPad(page, 'one two three', 3, 3);
    await page.click('#command');
    assert.equal(await page.textContent('#status'), 'Highlight text in ZarurIre first.');
    assert.equal(await page.evaluate(() => studio.state.capture.recording), null);
  });

  test('a voice edit stops by itself at its time limit', async () => {
    await reset();
    await cloud.answer(kTranscription, { transcript: 'make it shorter' });
    await page.evaluate(() => { studio.recording.kLimits.command = 2; });
    try {
      await setPad(page, 'one two three', 0, 3);
      await page.click('#command');
      await idle(page);
      const received = await page.evaluate(() => window.received);
      // Frames already queued behind the last one may still come in.
      assert.ok(received >= 32000 && received < 16000 * 6, `received ${received}`);
      await page.waitForSelector('#preview[open]');
      await answerPreview(page, 'reject');
    } finally {
      await page.evaluate(() => { studio.recording.kLimits.command = 30; });
    }
  });
});

describe('dictation of 25 s without a pause', () => {
  afterEach(noPageErrors);
  let world;
  let cloud;
  let page;

  before(async () => {
    world = await pageWorld(longSpeech());
    ({ cloud, page } = world);
  });

  after(() => world?.close());

  test('is cut at 22 s and once more at Stop', async () => {
    await cloud.answer(kTranscription, { transcript: 'a long stretch' });
    const seen = await watch(page);
    await dictate(page, 25000);
    assert.equal(seen.hear.length, 2);
    // 220 frames of 1600 samples, two bytes each.
    assert.equal(seen.hear[0].size, 220 * 1600 * 2);
    const received = await page.evaluate(() => window.received);
    assert.equal(seen.hear[0].size + seen.hear[1].size, received * 2);
    // The clock runs on the page's own time; a loaded machine may stop the
    // recording a little after 25 s.
    const clock = await page.textContent('#clock');
    assert.match(clock, /^00:2[5-7]$/);
  });
});

describe('a recording without speech', () => {
  afterEach(noPageErrors);
  let world;
  let cloud;
  let page;

  before(async () => {
    world = await pageWorld(quietNoise());
    ({ cloud, page } = world);
  });

  after(() => world?.close());

  test('ends with "No speech detected." and sends nothing', async () => {
    const seen = await watch(page);
    await page.evaluate(() => {
      window.peakSeen = 0;
      const { steps } = studio.recording;
      const original = steps.receive;
      steps.receive = (rec, frame) => {
        if (frame) window.peakSeen = Math.max(window.peakSeen, studio.segmenting.peakOf(frame));
        return original(rec, frame);
      };
    });
    await dictate(page, 3000);
    const loudest = await page.evaluate(() => window.peakSeen);
    assert.ok(loudest > 50 && loudest <= 200, `loudest sample ${loudest}`);
    assert.equal(await page.textContent('#status'), 'No speech detected.');
    assert.equal(seen.hear.length + seen.record.length, 0);
    assert.equal((await cloud.requests()).length, 0);
  });
});

describe('local recognition and the draft', () => {
  afterEach(noPageErrors);
  let cloud;
  let pack;

  before(async () => {
    cloud = await startCloud();
    pack = await startPack();
  });

  after(async () => {
    await pack?.close();
    await cloud?.close();
  });

  async function studioPage(engine, extra = {}) {
    const studio = await startStudio({ cloud, home: pack.home, settings: { engine, ...extra } });
    const page = await openPage(await browserFor(pausedSpeech()), studio);
    const seen = await watch(page);
    return { studio, page, seen };
  }

  test('local answers switch live cutting off and choose the engine label', async () => {
    const cases = [
      // engine, cloud answers in order (null: failure), label, /hear calls before Stop
      ['fallback', [null], 'Fallback', 1],
      ['fallback', ['cloud words', null], 'Mixed', 2],
      ['offline', [], 'Offline', 0],
    ];
    for (const [engine, answers, label, beforeStop] of cases) {
      await cloud.clear();
      for (const answer of answers) {
        await cloud.queue(kTranscription, answer === null
          ? { status: 500, body: '{}' } : { transcript: answer });
      }
      const { studio, page, seen } = await studioPage(engine);
      try {
        assert.equal(await page.inputValue('#engine'), engine);
        await page.click('#record');
        await micOpen(page);
        if (engine === 'offline') {
          assert.equal(await page.textContent('#status'), 'English audio stays on this device.');
        }
        // Past the second pause of the file: a live recording would cut twice.
        await page.waitForFunction(() => window.received >= 16000 * 9.3, null, { timeout: 20000 });
        const sentBeforeStop = seen.hear.length;
        if (beforeStop) {
          await eventually(() => typeof seen.hear[beforeStop - 1]?.answer === 'string', 'the answer before Stop');
        }
        if (label === 'Fallback') {
          assert.equal(await page.textContent('#status'), 'Using local English. Keep speaking and press Stop to finish.');
        }
        await pressStop(page);
        await idle(page);
        assert.equal(sentBeforeStop, beforeStop, label);
        assert.equal(seen.hear.length, beforeStop + 1, label);
        await answered(seen.hear);
        const last = json(seen.hear.at(-1));
        assert.equal(last.local, true, label);
        assert.equal(await page.textContent('#mode').then((m) => m.split(' · ')[0]), label);
        await eventually(() => seen.record.length === 1, '/record');
        assert.equal(JSON.parse(seen.record[0].body.toString()).Engine, label);
        await page.waitForFunction(() => document.getElementById('status').textContent ===
          'Local English transcript. Check names and numbers.');
        for (const entry of seen.hear) {
          assert.equal(entry.status, 200);
        }
        if (engine === 'offline') {
          const uploads = (await cloud.requests()).filter((r) => r.path.endsWith(kTranscription));
          assert.equal(uploads.length, 0);
        }
      } finally {
        await page.close();
        await studio.close();
      }
    }
  });

  test('the local draft shows while speaking and its decoder ends with the recording', async () => {
    await cloud.answer(kTranscription, { transcript: 'final words' });
    const { studio, page, seen } = await studioPage('fallback', { captions: 'on' });
    try {
      await page.evaluate(() => { document.getElementById('captions').checked = true; });
      await page.click('#record');
      const draft = await page.waitForFunction(() => {
        const text = document.getElementById('draft').textContent;
        return !document.getElementById('draft').hidden && text.startsWith('Draft · ') && text;
      }, null, { timeout: 15000 });
      assert.ok((await draft.jsonValue()).length > 'Draft · '.length);
      const loads = await pack.records('sherpa', 'load');
      assert.equal(loads.length, 1);
      await pressStop(page);
      await idle(page);
      assert.equal(await page.isVisible('#draft'), false);
      // Every draft piece went to the same id; the last one is empty.
      const ids = new Set(seen.partial.map((p) => p.query));
      assert.equal(ids.size, 1);
      await eventually(() => seen.partial.at(-1)?.size === 0, 'the closing /partial');
      // Five frames or more a piece: half a second, or a little less when the
      // worklet's short last frame is one of them.
      for (const piece of seen.partial.slice(0, -1)) assert.ok(piece.size > 4 * 3200 && piece.size % 2 === 0);
      await eventually(() => !fs.existsSync(`/proc/${loads[0].pid}`), 'the decoder to end', 10000);
    } finally {
      await page.close();
      await studio.close();
    }
  });
});
