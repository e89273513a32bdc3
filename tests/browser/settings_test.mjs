// The settings page and the page's start-up in real Chromium against the
// real Studio: the toggles saved and put back when the save fails, the engine
// and language rules with and without the local model pack, the key box, the
// language list, the microphone list from chromium's fake devices, and the
// ping that notices a server gone away. Saves are made to fail for real: the
// setting's file is a directory, which no rename can replace.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test, before, after, afterEach } from 'node:test';
import { eventually, pageWorld, pausedSpeech, startPack, startStudio, noPageErrors, watchErrors } from './harness.mjs';

const kRefused = 'Request failed. Check the key, connection or local file permissions.';
const kNoPack = 'Local recognition needs the optional Linux x64 model pack.';
const kOfflineNote = 'English only. No audio or edits are sent to Groq.';
const kFallbackNote = 'English fallback and drafts use your CPU. Fallback tries Groq first and processes English locally if the request fails.';
const kCloudStatus = 'Audio goes to Groq. Live mode sends audio as you pause.';
const kOfflineStatus = 'Offline English · cloud editing disabled';

function settingsOf(world) {
  const dir = path.join(world.studio.home, '.config', 'voxlet');
  return {
    read(name) {
      const file = path.join(dir, name);
      return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
    },
    // Makes the next save of `name` fail: its file becomes a directory.
    block(name) {
      fs.rmSync(path.join(dir, name), { force: true });
      fs.mkdirSync(path.join(dir, name, 'in-the-way'), { recursive: true });
    },
    unblock(name) {
      fs.rmSync(path.join(dir, name), { recursive: true, force: true });
    },
  };
}

// Runs `act` with a marker in the status line and waits until the status
// line reads `message`.
async function expectStatus(page, message, act) {
  await page.evaluate(() => { document.getElementById('status').textContent = '-'; });
  await act();
  await page.waitForFunction((m) => document.getElementById('status').textContent === m, message);
}

const controls = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    engine: $('engine').value,
    enabledEngines: Array.from($('engine').options).filter((o) => !o.disabled).map((o) => o.value),
    captions: !$('captions').disabled,
    note: $('engineNote').textContent,
    keybox: !$('keybox').hidden,
    cloudControls: ['live', 'apply', 'command'].map((id) => !$(id).disabled),
  };
});

describe('settings page without the model pack', () => {
  afterEach(noPageErrors);
  let world;
  let page;

  before(async () => {
    world = await pageWorld(pausedSpeech(), { settings: { language: 'de', denoise: 'on' } });
    ({ page } = world);
    await page.click('nav button:text-is("Settings")');
  });

  after(() => world?.close());

  test('start-up: only Groq can be chosen, the draft box is off, the key is known', async () => {
    assert.equal(await page.textContent('#connection'), 'Local session');
    assert.deepEqual(await controls(page), {
      engine: 'groq', enabledEngines: ['groq'], captions: false, note: kNoPack, keybox: false,
      cloudControls: [true, true, true],
    });
    assert.equal(await page.textContent('#status'), kCloudStatus);
    assert.equal(await page.isVisible('#verifyRow'), true);
    assert.deepEqual(await page.evaluate(() => ['verify', 'metrics', 'history', 'denoise', 'captions']
      .map((id) => document.getElementById(id).checked)), [false, false, false, true, false]);
    // The ping keeps its five minutes unless a test page shortens it.
    assert.equal(await page.evaluate(() => studio.settings.kPingMs), 300000);
  });

  test('languages: two fixed choices, then every code by its English name, sorted', async () => {
    const { options, value, codes } = await page.evaluate(async () => ({
      options: Array.from(document.getElementById('language').options, (o) => [o.value, o.textContent]),
      value: document.getElementById('language').value,
      codes: (await studio.api.api('state')).languages,
    }));
    assert.equal(value, 'de');
    assert.deepEqual(options.slice(0, 2), [['auto', 'Automatic detection'], ['mix', 'Tamil + English (experimental)']]);
    const rest = options.slice(2);
    assert.equal(codes.length, 98);
    assert.deepEqual(rest.map(([code]) => code).sort(), [...codes].sort());
    const named = Object.fromEntries(rest);
    assert.equal(named.en, 'English');
    assert.equal(named.ta, 'Tamil');
    assert.equal(named.de, 'German');
    const unsorted = await page.evaluate((names) => names.findIndex((name, i) => i > 0 &&
      names[i - 1].localeCompare(name) > 0), rest.map(([, name]) => name));
    assert.equal(unsorted, -1);
    // Sorting by name, not by code: Greek (el) comes after German (de) and
    // before Hebrew (he), and Spanish (es) after Slovenian (sl).
    const order = rest.map(([code]) => code);
    assert.ok(order.indexOf('de') < order.indexOf('el') && order.indexOf('el') < order.indexOf('he'));
    assert.ok(order.indexOf('sl') < order.indexOf('es'));
  });

  test('microphones: the audio inputs from chromium\'s fake devices, the choice kept', async () => {
    const inputs = () => page.evaluate(() => Array.from(document.getElementById('mic').options,
      (o) => [o.value, o.textContent]));
    // This chromium grants the microphone by itself, so the start-up
    // already named the fake devices.
    const listed = await eventually(async () => {
      const list = await inputs();
      return list.length > 1 ? list : null;
    }, 'the microphone list');
    const devices = await page.evaluate(async () => (await navigator.mediaDevices.enumerateDevices())
      .filter((d) => d.kind === 'audioinput' && d.deviceId !== 'default').map((d) => [d.deviceId, d.label]));
    assert.deepEqual(listed, [['', 'Follow system default'], ...devices]);
    assert.ok(listed.slice(1).every(([id, label]) => id !== '' && id !== 'default' && label !== ''));

    const chosen = listed[listed.length - 1][0];
    await page.selectOption('#mic', chosen);
    await page.evaluate(() => studio.settings.microphones());
    assert.equal(await page.inputValue('#mic'), chosen);

    // Devices without a label are numbered among the kept inputs; outputs,
    // the default entry and devices without an id are left out.
    const choices = await page.evaluate(() => studio.settings.inputChoices([
      { kind: 'audioinput', deviceId: 'default', label: 'Default' },
      { kind: 'audioinput', deviceId: 'a1', label: '' },
      { kind: 'audiooutput', deviceId: 'o1', label: 'Speakers' },
      { kind: 'audioinput', deviceId: '', label: '' },
      { kind: 'audioinput', deviceId: 'a2', label: 'USB microphone' },
      { kind: 'videoinput', deviceId: 'v1', label: 'Camera' },
      { kind: 'audioinput', deviceId: 'a3', label: '' },
    ]));
    assert.deepEqual(choices, [
      { id: 'a1', name: 'Input 1' }, { id: 'a2', name: 'USB microphone' }, { id: 'a3', name: 'Input 3' },
    ]);
  });

  test('the ping: when the server has gone away the title bar says "Reopen Studio"', async () => {
    const studio = await startStudio({ cloud: world.cloud });
    const other = watchErrors(await world.browser.context.newPage());
    try {
      const pings = [];
      other.on('response', (response) => {
        if (new URL(response.url()).pathname === '/ping') pings.push(response.status());
      });
      await other.addInitScript(() => { window.studioPingMs = 150; });
      await other.goto(studio.address);
      await other.waitForFunction(() => document.getElementById('connection').textContent === 'Local session');
      await eventually(() => pings.length >= 2, 'two pings');
      assert.deepEqual(pings.slice(0, 2), [200, 200]);
      assert.equal(await other.textContent('#connection'), 'Local session');
      await studio.close();
      await other.waitForFunction(() => document.getElementById('connection').textContent === 'Reopen Studio');
    } finally {
      await other.close();
      await studio.close();
    }
  });
});

describe('settings page with the model pack and no key', () => {
  afterEach(noPageErrors);
  let pack;
  let world;
  let page;
  let settings;

  before(async () => {
    pack = await startPack();
    world = await pageWorld(pausedSpeech(), {
      home: pack.home, key: '',
      settings: { language: 'mix', verify: 'on', metrics: 'off', history: 'on', captions: 'on' },
    });
    ({ page } = world);
    settings = settingsOf(world);
    await page.click('nav button:text-is("Settings")');
  });

  after(async () => {
    await world?.close();
    await pack?.close();
  });

  test('every toggle is saved, and put back when its save fails', async () => {
    const names = ['verify', 'metrics', 'history', 'denoise', 'captions'];
    const checked = (name) => page.isChecked(`#${name}`);
    assert.deepEqual(await Promise.all(names.map(checked)), [true, false, true, false, true]);
    for (const name of names) {
      const before = await checked(name);
      await expectStatus(page, 'Saved on this device.', () => page.click(`#${name}`));
      assert.equal(await checked(name), !before, name);
      assert.equal(settings.read(name), before ? 'off' : 'on', name);
      await expectStatus(page, 'Saved on this device.', () => page.click(`#${name}`));
      assert.equal(settings.read(name), before ? 'on' : 'off', name);

      settings.block(name);
      try {
        await expectStatus(page, kRefused, () => page.click(`#${name}`));
        assert.equal(await checked(name), before, `${name} put back`);
      } finally {
        settings.unblock(name);
      }
    }
  });

  test('engine and language rules with the model pack; the key box follows', async () => {
    // No key on the server: the key box shows while the engine is a cloud one.
    assert.deepEqual(await controls(page), {
      engine: 'groq', enabledEngines: ['groq', 'fallback', 'offline'], captions: true, note: kFallbackNote,
      keybox: true, cloudControls: [true, true, true],
    });
    assert.equal(await page.inputValue('#language'), 'mix');

    // Offline needs English or automatic detection first.
    await expectStatus(page, 'Choose English or automatic detection first.',
      () => page.selectOption('#engine', 'offline'));
    assert.equal(await page.inputValue('#engine'), 'groq');
    assert.equal(settings.read('engine'), null);

    await expectStatus(page, 'Saved on this device.', () => page.selectOption('#language', 'en'));
    assert.equal(settings.read('language'), 'en');
    await expectStatus(page, kOfflineStatus, () => page.selectOption('#engine', 'offline'));
    assert.equal(settings.read('engine'), 'offline');
    assert.deepEqual(await controls(page), {
      engine: 'offline', enabledEngines: ['groq', 'fallback', 'offline'], captions: true, note: kOfflineNote,
      keybox: false, cloudControls: [false, false, false],
    });

    // While offline only English or automatic detection can be chosen.
    await expectStatus(page, 'Switch to Groq for this language.', () => page.selectOption('#language', 'ta'));
    assert.equal(await page.inputValue('#language'), 'en');
    await expectStatus(page, 'Switch to Groq for this language.', () => page.selectOption('#language', 'mix'));
    assert.equal(await page.inputValue('#language'), 'en');
    assert.equal(settings.read('language'), 'en');
    await expectStatus(page, 'Saved on this device.', () => page.selectOption('#language', 'auto'));
    assert.equal(settings.read('language'), 'auto');

    // A failed save puts the select back to the engine saved last.
    settings.block('engine');
    try {
      await expectStatus(page, kRefused, () => page.selectOption('#engine', 'fallback'));
      assert.equal(await page.inputValue('#engine'), 'offline');
      assert.equal((await controls(page)).note, kOfflineNote);
    } finally {
      settings.unblock('engine');
    }
    settings.block('language');
    try {
      await expectStatus(page, kRefused, () => page.selectOption('#language', 'en'));
      assert.equal(await page.inputValue('#language'), 'auto');
    } finally {
      settings.unblock('language');
    }

    await expectStatus(page, kCloudStatus, () => page.selectOption('#engine', 'fallback'));
    assert.equal(settings.read('engine'), 'fallback');
    assert.deepEqual(await controls(page), {
      engine: 'fallback', enabledEngines: ['groq', 'fallback', 'offline'], captions: true, note: kFallbackNote,
      keybox: true, cloudControls: [true, true, true],
    });
    // Any language again, now that the engine is a cloud one.
    await expectStatus(page, 'Saved on this device.', () => page.selectOption('#language', 'ta'));
    assert.equal(settings.read('language'), 'ta');
  });

  test('a key typed into the key box makes the server ready for the page', async () => {
    assert.equal(await page.evaluate(async () => (await studio.api.api('state')).ready), false);
    await page.fill('#key', '  gsk_typed_by_the_user  ');
    assert.equal(await page.evaluate(async () => (await studio.api.api('state')).ready), true);
  });
});
