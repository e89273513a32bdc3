// Corrections: the dictionary as saved, the rule proposed after a correction
// of dictated text (learned at once for a single word when asked), and the
// encrypted sync file in a folder the user chooses.
import { $, action, say } from './shell.js';
import { persist } from './api.js';
import { capture } from './state.js';
import { counter, hideSuggestion, marks } from './pad.js';
import { changedPhrases, mergeRules, ruleMap, rulePhrase, utf8Length } from './rules.js';
import { kSaltBytes, openRules, sealRules, syncKey } from './syncCrypto.js';

const kSyncFile = 'Mossvale-v1.enc';
const kSyncFileMaxBytes = 70000;
const kDictionaryMaxBytes = 64000;

export let rules = ''; // the dictionary as last loaded or saved
let pendingRule = null; // { heard, preferred } of the shown proposal

// Shows the dictionary loaded at start-up.
export function setRules(text) {
  rules = text;
  $('rules').value = text;
}

export async function saveRules(text) {
  const trimmed = text.trim();
  await persist('learned.txt', trimmed);
  setRules(trimmed);
}

// Typing in the pad proposes a rule once the typing has paused.
export let proposeTimer = 0;

export function typed() {
  counter();
  hideSuggestion();
  clearTimeout(proposeTimer);
  proposeTimer = setTimeout(propose, 1400);
}

// Proposes a dictionary rule after the user corrected dictated text; a single
// word learns itself when the user asked for that and knows no rule for it.
export function propose() {
  const pad = $('pad').value;
  if (marks.dictated === '' || pad === marks.dictated || capture.recording || capture.failed) return;
  const change = changedPhrases(marks.dictated, pad);
  if (change === null) return;
  pendingRule = { heard: change.heard, preferred: change.preferred };
  if (!rulePhrase(change.heard) || !rulePhrase(change.preferred)) return;
  $('change').textContent = `Remember “${change.heard}” as “${change.preferred}”?`;
  $('suggestion').hidden = false;
  if (!change.single || !$('autoLearn').checked || $('rules').value !== rules) return;
  let known = false;
  try {
    known = ruleMap(rules).has(change.heard.toLowerCase());
  } catch {
    // A dictionary that cannot be read: learn() says why.
  }
  if (!known) learn().catch((err) => say(err.message));
}

async function learn() {
  if (pendingRule === null) return;
  if ($('rules').value !== rules) throw new Error('Save your dictionary changes first.');
  const { heard, preferred } = pendingRule;
  const map = ruleMap(rules);
  map.set(heard.toLowerCase(), `${heard}=${preferred}`);
  await saveRules(Array.from(map.values()).join('\n'));
  marks.dictated = $('pad').value;
  hideSuggestion();
  say('Correction learned locally.');
}

function dismiss() {
  hideSuggestion();
  marks.dictated = '';
}

// The sync file's bytes, or null when the folder has none.
async function readSyncFile(folder) {
  let handle;
  try {
    handle = await folder.getFileHandle(kSyncFile);
  } catch (err) {
    if (err.name === 'NotFoundError') return { handle: null, bytes: null };
    throw err;
  }
  const file = await handle.getFile();
  if (file.size > kSyncFileMaxBytes) throw new Error('Unexpected sync file size.');
  return { handle, bytes: new Uint8Array(await file.arrayBuffer()) };
}

// Merges the saved dictionary with the encrypted file in a folder the user
// chooses and writes the union to both.
export async function sync() {
  if (typeof window.showDirectoryPicker !== 'function') {
    throw new Error('Folder sync requires a browser with directory write access such as Chrome.');
  }
  if ($('rules').value !== rules) throw new Error('Save your corrections first.');
  const passphrase = $('pass').value;
  if (passphrase.length < 12) throw new Error('Use a passphrase of at least 12 characters.');
  const folder = await window.showDirectoryPicker({ mode: 'readwrite' });
  const { handle, bytes } = await readSyncFile(folder);
  const salt = bytes ? bytes.slice(0, kSaltBytes) : crypto.getRandomValues(new Uint8Array(kSaltBytes));
  const key = await syncKey(passphrase, salt);
  const remote = bytes ? await openRules(key, bytes) : '';
  const merged = mergeRules(rules, remote);
  if (utf8Length(merged) > kDictionaryMaxBytes) throw new Error('Merged dictionary too large.');
  const sealed = await sealRules(key, salt, merged);
  const target = handle ?? await folder.getFileHandle(kSyncFile, { create: true });
  const writable = await target.createWritable();
  try {
    await writable.write(sealed);
  } catch (err) {
    await writable.abort().catch(() => {});
    throw err;
  }
  await writable.close();
  await saveRules(merged);
  $('pass').value = '';
  say('Merged corrections with the encrypted folder file.');
}

// Wires the dictionary controls.
export function bindCorrections() {
  action('save', () => saveRules($('rules').value));
  action('accept', learn);
  action('ignore', dismiss);
  action('sync', sync);
}
