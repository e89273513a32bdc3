// Page benchmark: the main-thread time the Studio page spends receiving
// microphone frames and redrawing the pad, per second of audio, during a
// two-minute dictation in Debian's chromium (fake microphone playing speech
// with pauses, live mode on, the real Studio and the fake cloud).
//
//   VOXLET_BINARY=build/voxlet FAKE_CLOUD=build/fake_cloud \
//   BROWSER_PACK=build/browser_pack BROWSER_ARTEFACTS=build/browser-artefacts \
//   node bench/page_bench.mjs [SECONDS]
//
// The figure is the time inside `receive` and `display` (the browser's
// performance clock) per second of audio, and its share of the audio's own
// duration; long tasks (over 50 ms) of the main thread are counted too.
import {
  closeBrowsers, browserFor, openPage, pausedSpeech, startCloud, startStudio,
} from '../tests/browser/harness.mjs';

const seconds = Number(process.argv[2] ?? 120);

const cloud = await startCloud();
await cloud.answer('audio/transcriptions', { transcript: 'a steady stream of dictated words' });
const studio = await startStudio({ cloud });
const page = await openPage(await browserFor(pausedSpeech()), studio);
try {
  await page.evaluate(() => {
    window.cost = { receive: 0, display: 0, frames: 0, displays: 0, longest: 0, slow: [] };
    const timed = (name, fn) => (...args) => {
      const t0 = performance.now();
      try {
        return fn(...args);
      } finally {
        const spent = performance.now() - t0;
        window.cost[name] += spent;
        window.cost.longest = Math.max(window.cost.longest, spent);
        if (spent > 16) window.cost.slow.push([name, window.cost.frames, Math.round(spent)]);
      }
    };
    const { steps } = studio.recording;
    const receiveOriginal = steps.receive;
    const displayOriginal = steps.display;
    steps.receive = timed('receive', (rec, frame) => {
      if (frame) window.cost.frames++;
      return receiveOriginal(rec, frame);
    });
    steps.display = timed('display', (rec) => {
      window.cost.displays++;
      return displayOriginal(rec);
    });
    // Long tasks of the main thread during the recording.
    window.longTasks = [];
    new PerformanceObserver((list) => window.longTasks.push(...list.getEntries().map((e) => e.duration)))
      .observe({ type: 'longtask', buffered: false });
  });
  const started = Date.now();
  await page.click('#record');
  if (seconds < 120) {
    await page.waitForFunction((n) => window.cost.frames >= n, seconds * 10, { timeout: seconds * 1000 + 30000 });
    await page.click('#record');
  }
  // A dictation stops by itself after two minutes.
  await page.waitForFunction(() => studio.state.capture.recording === null, null, { timeout: seconds * 1000 + 60000 });
  const wall = (Date.now() - started) / 1000;
  const cost = await page.evaluate(() => window.cost);
  const longTasks = await page.evaluate(() => window.longTasks);
  const audio = cost.frames / 10;
  const padWords = await page.evaluate(() => studio.spacing.wordCount(document.getElementById('pad').value));
  console.log(JSON.stringify({
    audioSeconds: audio,
    wallSeconds: Number(wall.toFixed(1)),
    receiveMsPerAudioSecond: Number((cost.receive / audio).toFixed(3)),
    displayMsPerAudioSecond: Number((cost.display / audio).toFixed(3)),
    mainThreadShare: Number(((cost.receive + cost.display) / (audio * 1000)).toFixed(5)),
    longestCallMs: Number(cost.longest.toFixed(2)),
    displays: cost.displays,
    // Calls over one frame of the screen (16 ms): [function, frame number, ms].
    slowCalls: cost.slow,
    longTasksOver50ms: longTasks.length,
    padWords,
  }, null, 1));
} finally {
  await page.close();
  await studio.close();
  await cloud.close();
  await closeBrowsers();
}
