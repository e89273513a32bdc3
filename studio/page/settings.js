// Settings: the engine, language, microphone and switches, each saved when
// it changes (and put back when saving fails), and the ping that tells the
// server the page is still open.
import { $, say } from './shell.js';
import { api, offline, persist } from './api.js';
import { capture } from './state.js';
import { kEnglishLanguages, kSettings } from './shared.js';

// The on/off settings the page saves.
const kToggles = Object.keys(kSettings)
  .filter((name) => kSettings[name].studio && kSettings[name].kind === 'onOff');

// English, or detected (which local recognition and the draft take as English).
export function englishChosen() {
  return kEnglishLanguages.includes($('language').value);
}
// How often the page tells the server it is still open. A test page may
// shorten it by defining `studioPingMs` before the page's modules run.
export const kPingMs = Number(globalThis.studioPingMs) || 300000;

// The audio inputs worth choosing, with their shown names.
export function inputChoices(devices) {
  return devices
    .filter((device) => device.kind === 'audioinput' && device.deviceId !== '' && device.deviceId !== 'default')
    .map((device, i) => ({ id: device.deviceId, name: device.label || `Input ${i + 1}` }));
}

// The language codes sorted by their English names.
export function languageChoices(codes) {
  const names = new Intl.DisplayNames(['en'], { type: 'language' });
  const named = codes.map((code) => ({ code, name: names.of(code) ?? code }));
  return named.sort((a, b) => a.name.localeCompare(b.name));
}

export async function microphones() {
  const devices = await navigator.mediaDevices.enumerateDevices();
  const select = $('mic');
  const current = select.value;
  const choices = inputChoices(devices);
  select.replaceChildren(new Option('Follow system default', ''),
    ...choices.map((choice) => new Option(choice.name, choice.id)));
  if (choices.some((choice) => choice.id === current)) select.value = current;
}

export function engineInfo(state) {
  const off = offline();
  let note = 'English fallback and drafts use your CPU. Fallback tries Groq first and processes English ' +
    'locally if the request fails.';
  if (!state.offlineAvailable) note = 'Local recognition needs the optional Linux x64 model pack.';
  else if (off) note = 'English only. No audio or edits are sent to Groq.';
  $('engineNote').textContent = note;
  for (const id of ['live', 'apply', 'command']) $(id).disabled = off || capture.recording !== null;
  $('keybox').hidden = Boolean(state.ready) || off;
  say(off ? 'Offline English · cloud editing disabled' : 'Audio goes to Groq. Live mode sends audio as you pause.');
}

// Runs `change` when the control changes; on a failure `undo` puts the
// control back and the message goes to the status line.
function onSettingChange(id, change, undo) {
  $(id).addEventListener('change', async () => {
    try {
      await change();
    } catch (err) {
      undo();
      say(err.message);
    }
  });
}

// The engine select: a change is saved and remembered, or put back.
export function bindEngine(state) {
  const engine = $('engine');
  let chosen = state.engine;
  onSettingChange('engine', async () => {
    const value = engine.value;
    if (value === 'offline' && !englishChosen()) {
      throw new Error('Choose English or automatic detection first.');
    }
    await persist('engine', value);
    chosen = value;
    state.engine = value;
    engineInfo(state);
  }, () => {
    engine.value = chosen || 'groq';
  });
}

export function bindToggles(state) {
  for (const name of kToggles) {
    const box = $(name);
    box.checked = state[name] === true;
    onSettingChange(name, () => persist(name, box.checked ? 'on' : 'off'), () => {
      box.checked = !box.checked;
    });
  }
}

export function bindLanguage(state) {
  const language = $('language');
  let chosen = state.language;
  onSettingChange('language', async () => {
    const value = language.value;
    if (offline() && !englishChosen()) throw new Error('Switch to Groq for this language.');
    await persist('language', value);
    chosen = value;
    state.language = value;
  }, () => {
    language.value = chosen || 'auto';
  });
}

export function ping() {
  api('ping').catch(() => {
    $('connection').textContent = 'Reopen Studio';
  });
}
