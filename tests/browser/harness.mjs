// The world of a page test: the fake cloud program, a temporary HOME
// (optionally with the fake model pack), the real `voxlet studio` started
// headless, speech files made with espeak-ng and sox, and Debian's chromium
// driven through playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run through ctest)`);
  return value;
}

export const voxlet = required('VOXLET_BINARY');
const fakeCloudProgram = required('FAKE_CLOUD');
const packProgram = required('BROWSER_PACK');
export const artefacts = required('BROWSER_ARTEFACTS');
fs.mkdirSync(artefacts, { recursive: true });

const kLineTimeoutMs = 15000;

// A child process whose standard output is read line by line.
class Child {
  constructor(program, args, options) {
    this.proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'], ...options });
    this.lines = [];
    this.waiters = [];
    this.exit = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter.resolve(line);
      else this.lines.push(line);
    });
    this.proc.on('exit', () => {
      for (const waiter of this.waiters.splice(0)) waiter.reject(new Error(`${program} exited`));
    });
  }

  nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no line within time')), kLineTimeoutMs);
      this.waiters.push({
        resolve: (line) => { clearTimeout(timer); resolve(line); },
        reject: (err) => { clearTimeout(timer); reject(err); },
      });
    });
  }

  async close() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.stdin.end();
      this.proc.kill('SIGTERM');
    }
    return this.exit;
  }
}

// The fake cloud, scripted over its own HTTP port.
export async function startCloud() {
  const child = new Child(fakeCloudProgram, []);
  const base = await child.nextLine();
  const root = new URL(base).origin;
  const post = async (what, body) => {
    const reply = await fetch(root + what, { method: 'POST', body: JSON.stringify(body ?? {}) });
    if (!reply.ok) throw new Error(`fake cloud ${what}: ${reply.status}`);
  };
  return {
    base,
    // Standing answer for an endpoint ("audio/transcriptions", "chat/completions").
    answer: (endpoint, reply) => post(`/_fake/answer?endpoint=${endpoint}`, reply),
    // One-shot answers, used in order before the standing one.
    queue: (endpoint, reply) => post(`/_fake/queue?endpoint=${endpoint}`, reply),
    clear: () => post('/_fake/clear'),
    requests: async () => (await fetch(root + '/_fake/requests')).json(),
    close: () => child.close(),
  };
}

// A temporary HOME with the fake local model pack, steered over a pipe.
export async function startPack() {
  const child = new Child(packProgram, []);
  const home = await child.nextLine();
  const command = async (line) => {
    child.proc.stdin.write(line + '\n');
    const answer = await child.nextLine();
    if (answer.startsWith('error')) throw new Error(`pack: ${line}: ${answer}`);
    return answer;
  };
  return {
    home,
    say: (module, texts) => command(`say ${module} ${texts.join('|')}`),
    fault: (module, kind, after = 0) => command(`fault ${module} ${kind} ${after}`),
    records: async (module, event) => JSON.parse(await command(`records ${module} ${event}`)),
    close: () => child.close(),
  };
}

function tempHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'voxlet-page-'));
  return { home, close: async () => fs.rmSync(home, { recursive: true, force: true }) };
}

// `voxlet studio` headless in `home` (a fresh one when not given), talking to
// the fake cloud. Settings are written first ({engine: "offline"} and so on).
export async function startStudio({ cloud, home, settings = {}, key = 'gsk_page_test_key' } = {}) {
  const own = home ? null : tempHome();
  const dir = home ?? own.home;
  const config = path.join(dir, '.config');
  const runtime = path.join(dir, 'run');
  fs.mkdirSync(path.join(config, 'voxlet'), { recursive: true });
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  for (const [name, value] of Object.entries(settings)) {
    fs.writeFileSync(path.join(config, 'voxlet', name), value);
  }
  const env = {
    PATH: process.env.PATH,
    HOME: dir,
    XDG_CONFIG_HOME: config,
    XDG_RUNTIME_DIR: runtime,
    MOSSVALE_HEADLESS: '1',
    VOXLET_API_BASE: cloud.base,
  };
  if (key) env.GROQ_API_KEY = key;
  const child = new Child(voxlet, ['studio'], { env });
  const address = await child.nextLine();
  const url = new URL(address);
  return {
    address,
    origin: url.origin,
    token: url.hash.slice(1),
    home: dir,
    pid: child.proc.pid,
    async close() {
      await child.close();
      if (own) await own.close();
    },
  };
}

const kBaseFlags = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Chromium with a fresh profile; with `microphone`, that WAV file plays as the
// microphone (from its start at every capture) and capture is allowed.
export async function launch(microphone) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'voxlet-chromium-'));
  const args = [...kBaseFlags];
  if (microphone) {
    args.push('--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${microphone}`);
  }
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args,
    viewport: { width: 1280, height: 900 },
  });
  for (const page of context.pages()) await page.close();
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Every page a test opened, with the errors it threw (page.errors).
const watchedPages = [];

// Collects what `page` throws into page.errors, for noPageErrors.
export function watchErrors(page) {
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(err.message));
  watchedPages.push(page);
  return page;
}

// Run after every page test (afterEach): fails when a page threw since the
// last check, and starts the next test with no errors recorded.
export function noPageErrors() {
  const thrown = [];
  for (const page of watchedPages) thrown.push(...page.errors.splice(0));
  assert.deepEqual(thrown, [], 'the page threw');
}

// The page's modules, by their file names in studio/page.
const pageModules = fs.readdirSync(new URL('../../studio/page/', import.meta.url))
  .filter((name) => name.endsWith('.js')).map((name) => name.slice(0, -3));

// Makes the page's modules reachable in the page as window.studio.NAME (the
// same instances the page runs, with their live state), for tests that call
// a section's functions or read its state directly.
export async function reachModules(page) {
  await page.evaluate(async (names) => {
    const studio = {};
    for (const name of names) studio[name] = await import(`/studio/page/${name}.js`);
    window.studio = studio;
  }, pageModules);
}

// Opens the Studio page in a new tab and waits until its start-up answered.
export async function openPage(browser, studio) {
  const page = watchErrors(await browser.context.newPage());
  await page.goto(studio.address);
  // Start-up ends with the connection named, or with its error in the status line.
  await page.waitForFunction(() => document.getElementById('connection').textContent !== 'Connecting…' ||
    document.getElementById('status').textContent !== 'Ready');
  await reachModules(page);
  return page;
}

// Speech files, made once per run in a temporary folder.
const speechDir = fs.mkdtempSync(path.join(os.tmpdir(), 'voxlet-speech-'));
process.on('exit', () => fs.rmSync(speechDir, { recursive: true, force: true }));

function sox(args) {
  execFileSync('sox', args, { stdio: ['ignore', 'ignore', 'inherit'] });
}

function speak(name, words) {
  const raw = path.join(speechDir, `${name}-raw.wav`);
  execFileSync('espeak-ng', ['-w', raw, words]);
  const out = path.join(speechDir, `${name}.wav`);
  sox([raw, '-r', '16000', '-c', '1', '-b', '16', out]);
  return out;
}

function silence(name, seconds) {
  const out = path.join(speechDir, `${name}.wav`);
  sox(['-n', '-r', '16000', '-c', '1', '-b', '16', out, 'trim', '0', String(seconds)]);
  return out;
}

// A WAV of the given pieces back to back.
function join(name, pieces) {
  const out = path.join(speechDir, `${name}.wav`);
  sox([...pieces, out]);
  return out;
}

function seconds(file) {
  return Number(execFileSync('soxi', ['-D', file]).toString());
}

function once(make) {
  let file = null;
  return () => (file ??= make());
}

// Speech of about three seconds, a pause of 1.5 s, speech again, a pause.
export const pausedSpeech = once(() => {
  const a = speak('phrase-a', 'Please send the quarterly report to the design team');
  const b = speak('phrase-b', 'and remind everyone about the meeting tomorrow');
  const gap = silence('gap', 1.5);
  return join('paused', [a, gap, b, gap]);
});

// At least 26 s of speech without a pause of 0.7 s, then silence.
export const longSpeech = once(() => {
  const words = 'the river runs past the mill and the miller counts his sacks of grain ' +
    'while the children play beside the water and the birds sing in the tall trees ';
  let text = '';
  let file;
  do {
    text += words;
    file = speak('long', text);
  } while (seconds(file) < 26);
  return join('long-tail', [file, silence('tail', 2)]);
});

// Steady low noise whose peaks stay below the voice threshold (200).
export const quietNoise = once(() => {
  const out = path.join(speechDir, 'quiet.wav');
  sox(['-n', '-r', '16000', '-c', '1', '-b', '16', out, 'synth', '8', 'whitenoise', 'vol', '0.004']);
  return out;
});

// Polls `check` until it returns a truthy value; bounded.
export async function eventually(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// One chromium per microphone file for the whole run (none: no microphone).
const browsers = new Map();
export async function browserFor(microphone = '') {
  if (!browsers.has(microphone)) browsers.set(microphone, launch(microphone || undefined));
  return browsers.get(microphone);
}
export async function closeBrowsers() {
  for (const pending of browsers.values()) await (await pending).close();
  browsers.clear();
}

// The fake cloud, a Studio talking to it, and the Studio page open in the
// chromium whose microphone plays `microphone`. `close` ends all but the
// browser, which serves the whole run.
export async function pageWorld(microphone, studioOptions = {}) {
  const world = {};
  world.cloud = await startCloud();
  world.studio = await startStudio({ cloud: world.cloud, ...studioOptions });
  world.browser = await browserFor(microphone);
  world.page = await openPage(world.browser, world.studio);
  world.close = async () => {
    assert.deepEqual(world.page.errors, []);
    await world.page.close();
    await world.studio.close();
    await world.cloud.close();
  };
  return world;
}

// Presses a button of the preview dialog ("accept" or "reject") and waits
// until the page has handled the dialog's close (an event of its own task).
export async function answerPreview(page, value) {
  await page.evaluate(() => { window.previewClosedSeen = false; });
  await page.evaluate(() => document.getElementById('preview').addEventListener('close',
    () => setTimeout(() => { window.previewClosedSeen = true; }), { once: true }));
  await page.click(`#preview button[value="${value}"]`);
  await page.waitForFunction(() => window.previewClosedSeen === true);
}

// Files history entries into the journal of a Studio's HOME as the daemon
// does (history.key and sealed files), with the times and latencies given
// ({At: Date or RFC 3339, Words, Seconds, Route, Text, Engine, LatencyMS}).
export function fileEntries(home, entries) {
  const lines = entries.map((entry) => JSON.stringify({
    ...entry,
    At: entry.At instanceof Date ? entry.At.toISOString() : entry.At,
  })).join('\n');
  const filed = execFileSync(required('BROWSER_JOURNAL'), [], {
    input: lines + '\n',
    env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') },
  });
  assert.equal(Number(filed.toString()), entries.length);
}

// One dictation into an emptied pad, live mode off: about 1.5 s of the
// microphone, then Stop; the fake cloud hears `transcript`. Returns the pad's
// text once the recording is over.
export async function dictateOnce(world, transcript) {
  const { page, cloud } = world;
  await cloud.answer('audio/transcriptions', { transcript });
  await page.evaluate(() => {
    document.getElementById('live').checked = false;
    const pad = document.getElementById('pad');
    pad.value = '';
    pad.setSelectionRange(0, 0);
  });
  await page.click('#record');
  await page.waitForFunction(() => {
    const { recording } = studio.state.capture;
    return recording !== null && recording.samples >= 24000;
  }, null, { timeout: 15000 });
  // Stop at once: a pointer click waits for the button to settle.
  await page.$eval('#record', (button) => button.click());
  await page.waitForFunction(() => studio.state.capture.recording === null, null, { timeout: 30000 });
  return page.inputValue('#pad');
}
