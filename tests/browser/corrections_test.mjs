// The personal dictionary in real Chromium against the real Studio: reading
// the rules, the correction proposal after a dictated word is corrected in the
// pad, learning (by hand and automatic), the rules reaching learned.txt and
// the daemon's shaping, and the encrypted folder sync between two devices.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test, before, after, afterEach } from 'node:test';
import {
  browserFor, dictateOnce, eventually, openPage, pageWorld, pausedSpeech, startCloud, startStudio, noPageErrors,
} from './harness.mjs';

const shapeProgram = process.env.BROWSER_SHAPE;
if (!shapeProgram) throw new Error('BROWSER_SHAPE is not set (run through ctest)');

const learnedFile = (studio) => path.join(studio.home, '.config', 'voxlet', 'learned.txt');
const readLearned = (studio) => (fs.existsSync(learnedFile(studio)) ? fs.readFileSync(learnedFile(studio), 'utf8') : null);

// The daemon's shaping of a local transcript, with the settings of `studio`'s HOME.
function daemonShaping(studio, text) {
  const config = path.join(studio.home, '.config');
  return execFileSync(shapeProgram, [text], { env: { PATH: process.env.PATH, HOME: studio.home, XDG_CONFIG_HOME: config } })
    .toString().replace(/\n$/, '');
}

const status = (page) => page.textContent('#status');
const showTab = (page, name) => page.click(`nav button[data-page="${name}"]`);

// Ticks "Learn single-word corrections automatically" on the Settings tab.
async function autoLearn(page) {
  await showTab(page, 'options');
  await page.check('#autoLearn');
  await showTab(page, 'write');
}

// Saves a dictionary through the Dictionary page's text area and button.
async function saveDictionary(page, text) {
  await page.evaluate((value) => {
    document.getElementById('rules').value = value;
    document.getElementById('status').textContent = '';
  }, text);
  await page.$eval('#save', (button) => button.click());
  await eventually(async () => (await status(page)) !== '', 'the save');
}

// The page's POST requests from now on. settled() resolves once no request
// of the page has been in flight for 500 ms, so that an automatic learning
// started by a proposal has had every chance to save; paths() then lists
// what was posted ("save", "clear", ...).
function postsFrom(page) {
  const posted = [];
  let inFlight = 0;
  let quietSince = Date.now();
  const started = (request) => {
    inFlight += 1;
    if (request.method() === 'POST') posted.push(new URL(request.url()).pathname.slice(1));
  };
  const ended = () => {
    inFlight -= 1;
    quietSince = Date.now();
  };
  page.on('request', started);
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  return {
    paths: () => [...posted],
    async settled() {
      await eventually(async () => inFlight === 0 && Date.now() - quietSince >= 500, 'the page to settle');
      page.off('request', started);
      page.off('requestfinished', ended);
      page.off('requestfailed', ended);
    },
  };
}

describe('dictionary rules and correction proposals', () => {
  afterEach(noPageErrors);
  let world;
  let page;

  before(async () => {
    world = await pageWorld(pausedSpeech());
    ({ page } = world);
  });

  after(() => world?.close());

  // One real dictation through the fake microphone, the Studio and the fake
  // cloud, which hears `transcript`.
  const dictate = (transcript) => dictateOnce(world, transcript);

  // The pad as the user's typing leaves it (the proposal timer starts).
  const typeInPad = (text) => page.fill('#pad', text);

  test('reading the dictionary', async () => {
    const cases = [
      ['', []],
      ['git hub=GitHub', ['git hub=GitHub']],
      ['a=b\n\nc=d\n', ['a=b', 'c=d']],
      // Lines are not trimmed: the key keeps its spaces.
      [' a=b\na=b', [' a=b', 'a=b']],
      ['Paris=Paris\nparis=Paris', 'Conflicting corrections for paris. Resolve the conflict before syncing.'],
      ['Kube=Kubernetes\nkube=Kubernetes\nKube=Kubernetes', 'Conflicting corrections for kube. Resolve the conflict before syncing.'],
      ['one=two\none=two\nthree=four', ['one=two', 'three=four']],
      ['a=b=c', 'Use one heard=preferred pair per line.'],
      ['just words', 'Use one heard=preferred pair per line.'],
      ['=x', 'Use one heard=preferred pair per line.'],
      ['x=', 'Use one heard=preferred pair per line.'],
      // Names of Object.prototype are ordinary keys.
      ['__proto__=x\nconstructor=y', ['__proto__=x', 'constructor=y']],
    ];
    const got = await page.evaluate((list) => list.map(([text]) => {
      try {
        return Array.from(studio.rules.ruleMap(text).values());
      } catch (err) {
        return err.message;
      }
    }), cases);
    assert.deepEqual(got, cases.map((c) => c[1]));
  });

  test('what a correction of dictated text proposes', async () => {
    const cases = [
      // dictated, corrected, notice (null: none)
      ['please call kuberneets now', 'please call Kubernetes now', 'Remember “kuberneets” as “Kubernetes”?'],
      ['we met in paris today', 'we met in Paris today', 'Remember “paris” as “Paris”?'],
      ['we use hyper land daily', 'we use Hyprland daily', 'Remember “hyper land” as “Hyprland”?'],
      ['one two three four five six', 'one AA BB CC DD six', 'Remember “two three four five” as “AA BB CC DD”?'],
      ['one two three four five six seven', 'one AA BB CC DD EE seven', null],
      ['send five files', 'send 5 files', null],
      ['send five files', 'send fiv3 files', null],
      ['call x now', 'call ex now', null],
      ['alpha beta gamma', 'alpha gamma', null],
      ['hello world', 'hello, world!', null],
      ['open the naïve café', 'open the naive cafe', 'Remember “naïve café” as “naive cafe”?'],
      ['add the re-run step', 'add the rerun step', 'Remember “re-run” as “rerun”?'],
      ['it is word word', 'it is word', null],
      [`say ${'a'.repeat(41)} now`, 'say long now', null],
      [`say ${'a'.repeat(40)} now`, 'say long now', `Remember “${'a'.repeat(40)}” as “long”?`],
    ];
    const got = await page.evaluate((list) => {
      clearTimeout(studio.corrections.proposeTimer);
      document.getElementById('autoLearn').checked = false;
      return list.map(([before, after]) => {
        const pad = document.getElementById('pad');
        pad.value = before;
        studio.pad.marks.dictated = before;
        pad.value = after;
        studio.pad.hideSuggestion();
        studio.corrections.propose();
        return document.getElementById('suggestion').hidden ? null : document.getElementById('change').textContent;
      });
    }, cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
    // Nothing is proposed without a dictation, or after Dismiss.
    const quiet = await page.evaluate(() => {
      const pad = document.getElementById('pad');
      studio.pad.hideSuggestion();
      studio.pad.marks.dictated = '';
      pad.value = 'typed kuberneets';
      studio.corrections.propose();
      const withoutDictation = document.getElementById('suggestion').hidden;
      studio.pad.marks.dictated = 'typed kuberneets';
      pad.value = 'typed Kubernetes';
      studio.corrections.propose();
      const shown = !document.getElementById('suggestion').hidden;
      document.getElementById('ignore').click();
      const dismissed = document.getElementById('suggestion').hidden;
      pad.value = 'typed Kubernetess';
      studio.corrections.propose();
      return [withoutDictation, shown, dismissed, document.getElementById('suggestion').hidden];
    });
    assert.deepEqual(quiet, [true, true, true, true]);
  });

  test('a dictated word corrected in the pad is learned at once and shapes the next dictation', async () => {
    const first = await dictate('we deploy on kuberneets today');
    assert.equal(first, 'we deploy on kuberneets today');
    assert.equal(await page.inputValue('#rules'), '');
    await autoLearn(page);
    await typeInPad('we deploy on Kubernetes today');
    // 1400 ms after the last keystroke the rule is proposed and saved.
    await eventually(async () => (await status(page)) === 'Correction learned locally.', 'the automatic learning');
    assert.equal(await page.isHidden('#suggestion'), true);
    assert.equal(await page.inputValue('#rules'), 'kuberneets=Kubernetes');
    assert.equal(readLearned(world.studio), 'kuberneets=Kubernetes');
    // The same change is not proposed again.
    await page.evaluate(() => studio.corrections.propose());
    assert.equal(await page.isHidden('#suggestion'), true);

    // The next dictation of the word, through the Studio's shaping and the daemon's.
    assert.equal(await dictate('we deploy on kuberneets today'), 'we deploy on Kubernetes today');
    assert.equal(daemonShaping(world.studio, 'restart kuberneets please'), 'restart Kubernetes please');
  });

  test('automatic learning waits for a click when a rule exists or the correction is a phrase', async () => {
    await saveDictionary(page, 'colour=color');
    assert.equal(await status(page), 'Saved on this device.');
    await autoLearn(page);
    const proposeAfter = async (before, after) => {
      await page.evaluate(([b, a]) => {
        clearTimeout(studio.corrections.proposeTimer);
        document.getElementById('status').textContent = '';
        const pad = document.getElementById('pad');
        pad.value = a;
        studio.pad.marks.dictated = b;
        studio.corrections.propose();
      }, [before, after]);
      return page.textContent('#change');
    };
    // A rule for the heard word exists (in another letter case): shown, not learned.
    let posts = postsFrom(page);
    assert.equal(await proposeAfter('the Colour red', 'the colr red'), 'Remember “Colour” as “colr”?');
    await posts.settled();
    assert.deepEqual(posts.paths(), []);
    assert.equal(await page.isVisible('#suggestion'), true);
    assert.equal(await status(page), '');
    assert.equal(readLearned(world.studio), 'colour=color');
    // Learning by hand replaces the rule where it stands.
    await saveDictionary(page, 'colour=color\nteh=the');
    await proposeAfter('the Colour red', 'the Color red');
    await page.click('#accept');
    await eventually(async () => (await status(page)) === 'Correction learned locally.', 'the learning');
    assert.equal(readLearned(world.studio), 'Colour=Color\nteh=the');
    assert.equal(await page.inputValue('#rules'), 'Colour=Color\nteh=the');
    // A phrase is never learned without a click; a new one goes last.
    posts = postsFrom(page);
    await proposeAfter('open vs code now', 'open VSCode now');
    await posts.settled();
    assert.deepEqual(posts.paths(), []);
    assert.equal(await page.isVisible('#suggestion'), true);
    assert.equal(readLearned(world.studio), 'Colour=Color\nteh=the');
    await page.click('#accept');
    await eventually(async () => (await status(page)) === 'Correction learned locally.', 'the learning');
    assert.equal(readLearned(world.studio), 'Colour=Color\nteh=the\nvs code=VSCode');
  });

  test('unsaved dictionary edits stop learning and syncing', async () => {
    await saveDictionary(page, 'teh=the');
    await autoLearn(page);
    await showTab(page, 'learn');
    await page.fill('#rules', 'teh=the\nunsaved=Unsaved');
    await showTab(page, 'write');
    const posts = postsFrom(page);
    await page.evaluate(() => {
      clearTimeout(studio.corrections.proposeTimer);
      document.getElementById('status').textContent = '';
      studio.pad.marks.dictated = 'ship it tomorow';
      document.getElementById('pad').value = 'ship it tomorrow';
      studio.corrections.propose();
    });
    // Shown but not learned on its own.
    assert.equal(await page.textContent('#change'), 'Remember “tomorow” as “tomorrow”?');
    await posts.settled();
    assert.deepEqual(posts.paths(), []);
    assert.equal(await status(page), '');
    await page.click('#accept');
    assert.equal(await status(page), 'Save your dictionary changes first.');
    assert.equal(await page.isVisible('#suggestion'), true);
    assert.equal(readLearned(world.studio), 'teh=the');
    await page.evaluate(() => { window.showDirectoryPicker = async () => { throw new Error('no picker expected'); }; });
    await showTab(page, 'learn');
    await page.fill('#pass', 'a long enough passphrase');
    await page.$eval('#sync', (button) => button.click());
    assert.equal(await status(page), 'Save your corrections first.');
    // Saving trims the text and makes the sync and the learning possible again.
    await saveDictionary(page, '  teh=the\nunsaved=Unsaved \n');
    assert.equal(await page.inputValue('#rules'), 'teh=the\nunsaved=Unsaved');
    await showTab(page, 'write');
    await page.click('#accept');
    await eventually(async () => (await status(page)) === 'Correction learned locally.', 'the learning');
    assert.equal(readLearned(world.studio), 'teh=the\nunsaved=Unsaved\ntomorow=tomorrow');
    // A dictionary the server refuses is not taken as saved.
    await saveDictionary(page, 'teh = the');
    assert.notEqual(await status(page), 'Saved on this device.');
    assert.equal(readLearned(world.studio), 'teh=the\nunsaved=Unsaved\ntomorow=tomorrow');
    assert.equal(await page.evaluate(() => studio.corrections.rules), 'teh=the\nunsaved=Unsaved\ntomorow=tomorrow');
    await page.evaluate(() => { document.getElementById('rules').value = studio.corrections.rules; });
  });
});

// Python's cryptography, not the browser: the dictionary in a sync file.
function decryptWithPython(bytes, passphrase) {
  const script = `
import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
job = json.load(sys.stdin)
data = base64.b64decode(job["file"])
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=data[:16], iterations=600000).derive(job["pass"].encode())
sys.stdout.write(AESGCM(key).decrypt(data[16:28], data[28:], None).decode())
`;
  return execFileSync('python3', ['-c', script], { input: JSON.stringify({ file: bytes.toString('base64'), pass: passphrase }) })
    .toString();
}

describe('encrypted folder sync between two devices', () => {
  afterEach(noPageErrors);
  // Each device is a Studio of its own (its own HOME and learned.txt) and a
  // page of its own origin, so each has its own private file system. The
  // picker is replaced by a folder there; the test carries the sync file from
  // one device's folder to the other's, as a synced folder would.
  const kPass = 'correct horse battery staple';
  let cloud;
  let devices;

  before(async () => {
    cloud = await startCloud();
    const browser = await browserFor();
    devices = [];
    for (const name of ['first', 'second']) {
      const studio = await startStudio({ cloud });
      const page = await openPage(browser, studio);
      await page.evaluate(() => {
        window.pickerCalls = [];
        window.showDirectoryPicker = async (options) => {
          window.pickerCalls.push(options);
          const root = await navigator.storage.getDirectory();
          return root.getDirectoryHandle('synced', { create: true });
        };
      });
      await showTab(page, 'learn');
      devices.push({ name, studio, page });
    }
  });

  after(async () => {
    for (const device of devices ?? []) {
      assert.deepEqual(device.page.errors, []);
      await device.page.close();
      await device.studio.close();
    }
    await cloud?.close();
  });

  // The sync file in a device's folder (null when absent), and its replacement.
  const readFolder = async (device) => {
    const encoded = await device.page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const folder = await root.getDirectoryHandle('synced', { create: true });
      try {
        const file = await (await folder.getFileHandle('Mossvale-v1.enc')).getFile();
        const bytes = new Uint8Array(await file.arrayBuffer());
        return btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(''));
      } catch (err) {
        if (err.name === 'NotFoundError') return null;
        throw err;
      }
    });
    return encoded === null ? null : Buffer.from(encoded, 'base64');
  };
  const writeFolder = (device, bytes) => device.page.evaluate(async (encoded) => {
    const root = await navigator.storage.getDirectory();
    const folder = await root.getDirectoryHandle('synced', { create: true });
    const writable = await (await folder.getFileHandle('Mossvale-v1.enc', { create: true })).createWritable();
    await writable.write(Uint8Array.from(atob(encoded), (c) => c.charCodeAt(0)));
    await writable.close();
  }, bytes.toString('base64'));
  const carry = async (from, to) => writeFolder(to, await readFolder(from));

  async function sync(device, passphrase = kPass) {
    await device.page.fill('#pass', passphrase);
    await device.page.evaluate(() => { document.getElementById('status').textContent = ''; });
    await device.page.$eval('#sync', (button) => button.click());
    await eventually(async () => (await status(device.page)) !== '', 'the sync', 30000);
    return status(device.page);
  }
  const dictionary = (device) => device.page.inputValue('#rules');

  test('first, second, then first again: the union on both, own rules first', async () => {
    const [first, second] = devices;
    await saveDictionary(first.page, 'kube=Kubernetes\nshared=Shared');
    await saveDictionary(second.page, 'hyper land=Hyprland\nshared=Shared\npg=Postgres');

    assert.equal(await sync(first), 'Merged corrections with the encrypted folder file.');
    assert.deepEqual(await first.page.evaluate(() => window.pickerCalls), [{ mode: 'readwrite' }]);
    assert.equal(await first.page.inputValue('#pass'), '');
    const created = await readFolder(first);
    assert.equal(decryptWithPython(created, kPass), 'kube=Kubernetes\nshared=Shared');
    assert.equal(created.length, 16 + 12 + Buffer.byteLength('kube=Kubernetes\nshared=Shared') + 16);
    const salt = created.subarray(0, 16);
    assert.equal(await dictionary(first), 'kube=Kubernetes\nshared=Shared');

    await carry(first, second);
    assert.equal(await sync(second), 'Merged corrections with the encrypted folder file.');
    const secondUnion = 'hyper land=Hyprland\nshared=Shared\npg=Postgres\nkube=Kubernetes';
    assert.equal(await dictionary(second), secondUnion);
    assert.equal(readLearned(second.studio), secondUnion);
    const merged = await readFolder(second);
    assert.deepEqual(merged.subarray(0, 16), salt);
    assert.notDeepEqual(merged.subarray(16, 28), created.subarray(16, 28));
    assert.equal(decryptWithPython(merged, kPass), secondUnion);

    await carry(second, first);
    assert.equal(await sync(first), 'Merged corrections with the encrypted folder file.');
    const firstUnion = 'kube=Kubernetes\nshared=Shared\nhyper land=Hyprland\npg=Postgres';
    assert.equal(await dictionary(first), firstUnion);
    assert.equal(readLearned(first.studio), firstUnion);
    const last = await readFolder(first);
    assert.deepEqual(last.subarray(0, 16), salt);
    assert.equal(decryptWithPython(last, kPass), firstUnion);
    // A rule deleted on one device comes back from the file at its next sync.
    await saveDictionary(second.page, 'hyper land=Hyprland\nshared=Shared');
    await carry(first, second);
    assert.equal(await sync(second), 'Merged corrections with the encrypted folder file.');
    assert.equal(await dictionary(second), 'hyper land=Hyprland\nshared=Shared\nkube=Kubernetes\npg=Postgres');
  });

  test('a wrong passphrase, a conflict, a damaged or oversized file write nothing', async () => {
    const [, second] = devices;
    const saved = await dictionary(second);
    const unchanged = async (message) => {
      assert.equal(await dictionary(second), saved, message);
      assert.equal(readLearned(second.studio), saved, message);
    };
    const file = await readFolder(second);

    assert.equal(await sync(second, 'not the right passphrase'), 'Wrong passphrase or damaged sync file. Nothing was written.');
    assert.deepEqual(await readFolder(second), file);
    assert.equal(await second.page.inputValue('#pass'), 'not the right passphrase');
    await unchanged('wrong passphrase');

    const damaged = Buffer.from(file);
    damaged[damaged.length - 1] ^= 1;
    await writeFolder(second, damaged);
    assert.equal(await sync(second), 'Wrong passphrase or damaged sync file. Nothing was written.');
    assert.deepEqual(await readFolder(second), damaged);
    await writeFolder(second, file.subarray(0, 20));
    assert.equal(await sync(second), 'Wrong passphrase or damaged sync file. Nothing was written.');
    await unchanged('damaged file');

    await writeFolder(second, Buffer.alloc(70001, 7));
    assert.equal(await sync(second), 'Unexpected sync file size.');
    await writeFolder(second, file);

    // The same heard phrase with another spelling on this device.
    await saveDictionary(second.page, 'Kube=KubeCTL\nshared=Shared');
    assert.equal(await sync(second), 'Conflicting corrections for kube. Resolve the conflict before syncing.');
    assert.deepEqual(await readFolder(second), file);
    assert.equal(readLearned(second.studio), 'Kube=KubeCTL\nshared=Shared');

    assert.equal(await sync(second, 'short pass'), 'Use a passphrase of at least 12 characters.');
    const withoutPicker = await second.page.evaluate(() => {
      const picker = window.showDirectoryPicker;
      delete window.showDirectoryPicker;
      document.getElementById('pass').value = 'a long enough passphrase';
      return studio.corrections.sync().then(() => 'synced', (err) => err.message).finally(() => { window.showDirectoryPicker = picker; });
    });
    assert.equal(withoutPicker, 'Folder sync requires a browser with directory write access such as Chrome.');
  });

  test('a merge over 64000 bytes is refused', async () => {
    const [first, second] = devices;
    const rulesOf = (prefix) => Array.from({ length: 1200 }, (_, i) => `${prefix}${i}x=${'y'.repeat(20)}`).join('\n');
    await saveDictionary(first.page, rulesOf('aa'));
    await first.page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const folder = await root.getDirectoryHandle('synced', { create: true });
      await folder.removeEntry('Mossvale-v1.enc');
    });
    assert.equal(await sync(first), 'Merged corrections with the encrypted folder file.');
    await saveDictionary(second.page, rulesOf('bb'));
    const file = await readFolder(first);
    await carry(first, second);
    assert.equal(await sync(second), 'Merged dictionary too large.');
    assert.deepEqual(await readFolder(second), file);
    assert.equal(readLearned(second.studio), rulesOf('bb'));
  });
});
