// Recordings that are cut short at an awkward moment, in real Chromium
// against the real Studio: a retry cancelled while the cloud is slow, and a
// replacement microphone that fails only after the user has moved on.
import assert from 'node:assert/strict';
import { describe, test, before, after } from 'node:test';
import { eventually, pageWorld, pausedSpeech } from './harness.mjs';

const kTranscription = 'audio/transcriptions';

const setPad = (page, text) => page.evaluate((t) => {
  const pad = document.getElementById('pad');
  pad.value = t;
  pad.setSelectionRange(t.length, t.length);
  pad.dispatchEvent(new Event('input'));
}, text);

const idle = (page) => page.waitForFunction(() => studio.state.capture.recording === null, null, { timeout: 30000 });

// Resolves once a recording is in progress with its microphone open.
const micOpen = (page, options = {}) => page.waitForFunction(
  () => studio.state.capture.recording !== null && studio.state.capture.recording.stream !== null, null, options);

const hearCount = async (cloud) => (await cloud.requests()).filter((r) => r.path.endsWith(kTranscription)).length;

describe('recovery from interrupted recordings', () => {
  let world;
  let cloud;
  let page;

  before(async () => {
    world = await pageWorld(pausedSpeech());
    ({ cloud, page } = world);
    await page.evaluate(() => { document.getElementById('live').checked = false; });
  });

  after(() => world?.close());

  test('a retry cancelled while the cloud is slow leaves the failed audio ready for another retry', async () => {
    await cloud.clear();
    await setPad(page, '');
    await cloud.queue(kTranscription, { status: 400, body: '{}' });
    await cloud.answer(kTranscription, { transcript: 'too late', delayMs: 4000 });
    await page.click('#record');
    await micOpen(page);
    await page.waitForFunction(() => studio.state.capture.recording.samples >= 32000, null, { timeout: 15000 });
    await page.$eval('#record', (button) => button.click());
    await idle(page);
    assert.equal(await page.isVisible('#retryBox'), true);
    const parked = await page.inputValue('#pad');

    // Retry, and cancel while its segment waits on the slow cloud.
    await page.click('#retry');
    await eventually(async () => (await hearCount(cloud)) === 2, 'the retried segment');
    await page.click('#cancel');
    assert.equal(await page.evaluate(() => studio.state.capture.recording), null);
    assert.equal(await page.isVisible('#retryBox'), true);
    assert.equal(await page.inputValue('#pad'), parked);

    // The late answer changes nothing; a second retry goes through.
    await new Promise((resolve) => setTimeout(resolve, 4500));
    assert.equal(await page.inputValue('#pad'), parked);
    await cloud.answer(kTranscription, { transcript: 'spoken words' });
    await page.click('#retry');
    await idle(page);
    assert.equal(await hearCount(cloud), 3);
    assert.match(await page.inputValue('#pad'), /spoken words/i);
    assert.equal(await page.isVisible('#retryBox'), false);
  });

  test('a replacement microphone that fails late leaves a newer recording alone', async () => {
    await cloud.clear();
    await cloud.answer(kTranscription, { transcript: 'hello there' });
    await setPad(page, '');
    await page.click('#record');
    await micOpen(page);
    // The default microphone will refuse, but only after a while.
    await page.evaluate(() => {
      const devices = navigator.mediaDevices;
      window.realGetUserMedia = devices.getUserMedia.bind(devices);
      devices.getUserMedia = () => new Promise((_, reject) =>
        setTimeout(() => reject(new DOMException('Device gone', 'NotFoundError')), 1500));
      studio.state.capture.recording.stream.getAudioTracks()[0].dispatchEvent(new Event('ended'));
    });
    // The user cancels and starts again before that refusal comes.
    await page.click('#cancel');
    await page.evaluate(() => { navigator.mediaDevices.getUserMedia = window.realGetUserMedia; });
    await page.click('#record');
    await micOpen(page);
    const newer = await page.evaluate(() => { window.newer = studio.state.capture.recording; return true; });
    assert.ok(newer);
    await new Promise((resolve) => setTimeout(resolve, 2500));
    assert.deepEqual(await page.evaluate(() => [studio.state.capture.recording === window.newer,
      studio.state.capture.recording?.stopping ?? null]), [true, false]);
    assert.notEqual(await page.textContent('#status'), 'Microphone disconnected. Finishing captured audio.');
    await page.click('#cancel');
  });
});
