// The Studio page script. Sections follow the page: request and status line,
// pad, recording, corrections, project, tools, history, settings, start-up.
// Each section keeps its pure helpers (no DOM, no audio) apart from the code
// that touches the page, so tests can call them directly. Elements are found
// only by the ids of index.html.
'use strict';

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Request and status line.

// The token: the address fragment without "#", else what this tab stored.
function readToken(hash, stored) {
  const fromHash = hash.startsWith('#') ? hash.slice(1) : hash;
  return fromHash || stored || '';
}

let token = '';

function say(message) {
  $('status').textContent = message;
}

function offline() {
  return $('engine').value === 'offline';
}

function isBytes(data) {
  return data instanceof Blob || data instanceof ArrayBuffer || ArrayBuffer.isView(data);
}

// One API call: POST to "/" + path (which may carry a query). Bytes go as they
// are, anything else as JSON. A reply that is not a success throws the
// server's message.
async function api(path, data, signal) {
  const headers = {
    'X-Mossvale': token,
    'X-Session-Key': offline() ? '' : $('key').value.trim(),
    'X-Offline': offline() ? '1' : '0',
  };
  const body = isBytes(data) ? data : JSON.stringify(data === undefined ? {} : data);
  const reply = await fetch('/' + path.replace(/^\//, ''), { method: 'POST', headers, body, signal });
  if (!reply.ok) throw new Error((await reply.text()).trim());
  return reply.json();
}

// Makes a click on the element run the handler; its errors go to the status line.
function action(id, handler) {
  $(id).addEventListener('click', async () => {
    try {
      await handler();
    } catch (err) {
      say(err.message);
    }
  });
}

async function persist(name, value) {
  await api('save', { name, value });
  say('Saved on this device.');
}

// Below 1000 ms in milliseconds, from there in seconds with one decimal.
function elapsedLabel(ms) {
  return ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(1)} s`;
}

// ---------------------------------------------------------------------------
// Navigation.

function tabButtons() {
  return Array.from(document.querySelectorAll('nav button'));
}

function showPage(page) {
  for (const button of tabButtons()) {
    const on = button.dataset.page === page;
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    $(button.dataset.page).hidden = !on;
  }
  if (page === 'log') journal().catch((err) => say(err.message));
}

// ---------------------------------------------------------------------------
// Pad: pure helpers.

function wordCount(text) {
  const words = text.match(/\S+/gu);
  return words ? words.length : 0;
}

// The inserted text with the spaces it needs between `before` and `after`.
function spaced(before, text, after) {
  const lead = before !== '' && !/[\s([{/]$/u.test(before) && !/^[\s.,;:?!]/u.test(text) ? ' ' : '';
  const trail = after !== '' && !/^[\s.,;:?!)]/u.test(after) ? ' ' : '';
  return lead + text + trail;
}

// Pad: page.

let previous = null;  // pad text before the script's last change; Undo restores it
let dictated = '';    // pad text right after the last dictation or replacement
let selection = null; // range of the edit shown in the preview dialog
let proposeTimer = 0;

function counter() {
  $('count').textContent = `${wordCount($('pad').value)} words`;
  $('undo').disabled = previous === null || recording !== null;
}

function replace(start, end, text) {
  const pad = $('pad');
  previous = pad.value;
  pad.value = pad.value.slice(0, start) + text + pad.value.slice(end);
  const caret = start + text.length;
  pad.setSelectionRange(caret, caret);
  dictated = pad.value;
  counter();
  hideSuggestion();
}

function insert(text) {
  const pad = $('pad');
  const start = pad.selectionStart;
  const end = pad.selectionEnd;
  replace(start, end, spaced(pad.value.slice(0, start), text, pad.value.slice(end)));
}

// The pad's selection as a range; an empty selection is refused.
function chosen() {
  const pad = $('pad');
  if (pad.selectionStart === pad.selectionEnd) throw new Error('Highlight text in ZarurIre first.');
  return { start: pad.selectionStart, end: pad.selectionEnd, text: pad.value };
}

function undo() {
  if (previous === null) return;
  $('pad').value = previous;
  previous = null;
  dictated = '';
  hideSuggestion();
  counter();
}

async function copyAll() {
  const text = $('pad').value;
  if (text === '') {
    say('No text to copy.');
    return;
  }
  await navigator.clipboard.writeText(text);
  say('Document copied.');
}

function typed() {
  counter();
  hideSuggestion();
  clearTimeout(proposeTimer);
  proposeTimer = setTimeout(propose, 1400);
}

// ---------------------------------------------------------------------------
// Recording: pure helpers.

const kRate = 16000;
const kVoice = 200;          // a frame whose peak passes this is speech
const kPauseFrames = 7;      // 0.7 s of quiet ends a segment...
const kMinSegmentFrames = 20; // ...once 2 s are waiting
const kMaxSegmentFrames = 220; // 22 s are cut in any case
const kMinSegmentBytes = 4800;
// A recording stops itself after this many seconds (one place, so that a
// test can shorten it).
const kLimits = { command: 30, dictation: 120 };

function peakOf(frame) {
  let peak = 0;
  for (let i = 0; i < frame.length; i++) {
    const a = Math.abs(frame[i]);
    if (a > peak) peak = a;
  }
  return peak;
}

// Whole seconds as "MM:SS".
function clockLabel(samples) {
  const seconds = Math.floor(samples / kRate);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(Math.floor(seconds / 60))}:${two(seconds % 60)}`;
}

// Live cutting: at a pause once enough speech waits, or when too much waits.
function shouldCut(voiced, waiting, quiet) {
  return (voiced && waiting >= kMinSegmentFrames && quiet >= kPauseFrames) || waiting >= kMaxSegmentFrames;
}

// Frames back to back as little-endian 16-bit PCM bytes.
function pcmBytes(frames) {
  let total = 0;
  for (const frame of frames) total += frame.length;
  const out = new Int16Array(total);
  let at = 0;
  for (const frame of frames) {
    out.set(frame, at);
    at += frame.length;
  }
  return new Uint8Array(out.buffer);
}

// The parts' texts for display; a part without text shows as "[…]".
function joinParts(parts, tagger) {
  return parts.map((part) => (part.text === null ? '[…]' : tagger(part.text))).join(' ');
}

function engineLabel(local, cloud, offlineChoice) {
  if (!local) return 'Groq';
  if (cloud) return 'Mixed';
  return offlineChoice ? 'Offline' : 'Fallback';
}

// A spoken or typed instruction that names a recipe (any case, trailing
// ".", "!" or "?" ignored) stands for that recipe's instruction.
function recipeInstruction(instruction, list) {
  const name = instruction.trim().replace(/[.!?]+$/u, '').toLowerCase();
  for (const [recipe, text] of list) {
    if (recipe.toLowerCase() === name) return text;
  }
  return instruction;
}

// Recording: page and audio.

let recording = null; // the recording in progress
let failed = null;    // a finished recording with failed parts, parked

function meter(level) {
  const canvas = $('wave');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  for (let i = 0; i < 32; i++) {
    g.fillStyle = i < level * 32 ? (i > 25 ? '#ffd751' : '#74eb83') : '#27516d';
    g.fillRect(5 + 6 * i, 6, 4, 24);
  }
}

const kBusyIds = ['recipe', 'command', 'project', 'indexSource', 'addSymbol', 'tag', 'copy', 'apply', 'undo', 'mic', 'live'];

function busy(on) {
  for (const id of kBusyIds) $(id).disabled = on;
  for (const button of tabButtons()) button.disabled = on;
  $('pad').readOnly = on;
  if (!on) {
    if (offline()) for (const id of ['live', 'command', 'apply']) $(id).disabled = true;
    counter();
  }
  const record = $('record');
  record.textContent = on ? '■ Stop' : '● Record';
  record.classList.toggle('recording', on);
  record.disabled = false;
  $('cancel').disabled = !on;
}

async function start(command) {
  if (recording) return;
  if (failed) throw new Error('Retry or discard the failed audio before starting again.');
  const range = command ? chosen() : null;
  const pad = $('pad');
  const draft = !command && $('captions').checked && ['auto', 'en'].includes($('language').value);
  const rec = {
    ctx: new AudioContext({ sampleRate: kRate }),
    command,
    preview: draft ? { id: crypto.randomUUID(), frames: [], sending: false } : null,
    range,
    original: pad.value,
    start: pad.selectionStart,
    end: pad.selectionEnd,
    frames: [],
    parts: [],
    queue: Promise.resolve(),
    controller: new AbortController(),
    samples: 0,
    quiet: 0,
    voiced: false,
    live: !command && !offline() && $('live').checked,
    local: false,
    cloud: false,
    stream: null,
    source: null,
    node: null,
    stopping: false,
    retrying: false,
    stopTime: 0,
    finishing: false,
    text: '',
    snapshot: '',
  };
  recording = rec;
  busy(true);
  if (rec.preview) {
    $('draft').textContent = 'Starting local draft…';
    $('draft').hidden = false;
  }
  $('mode').textContent = 'Opening mic…';
  hideSuggestion();
  try {
    await rec.ctx.resume();
    await rec.ctx.audioWorklet.addModule('/studio/processor.js');
    if (recording !== rec) return;
    rec.node = new AudioWorkletNode(rec.ctx, 'capture');
    rec.node.port.onmessage = (event) => receive(rec, event.data);
    rec.node.connect(rec.ctx.destination);
    await connect(rec, $('mic').value);
    if (recording !== rec) return;
    $('mode').textContent = command ? 'Listening for edit' : 'Listening';
    if (offline()) say('English audio stays on this device.');
    else if (command) say('Speak an editing instruction, then stop. Selected text and instruction go to Groq.');
    else if (rec.live) say('Live mode · audio goes to Groq during pauses.');
    else say('Audio goes to Groq when you stop.');
  } catch (err) {
    if (recording === rec) {
      cancel();
      // Some refusals (an unknown device) come without a message.
      say(err.message || err.name);
    }
  }
}

async function connect(rec, device) {
  const denoise = $('denoise').checked;
  const audio = { noiseSuppression: denoise, echoCancellation: denoise, autoGainControl: false };
  if (device) audio.deviceId = { exact: device };
  const stream = await navigator.mediaDevices.getUserMedia({ audio });
  if (recording !== rec || rec.stopping) {
    for (const track of stream.getTracks()) track.stop();
    return;
  }
  rec.stream = stream;
  rec.source = rec.ctx.createMediaStreamSource(stream);
  rec.source.connect(rec.node);
  const track = stream.getAudioTracks()[0];
  if (track) {
    track.addEventListener('ended', () => {
      if (recording !== rec || rec.stopping || rec.stream !== stream) return;
      rec.source.disconnect();
      for (const old of stream.getTracks()) old.stop();
      connect(rec, '').then(
        () => {
          if (recording === rec) say('Switched to the default microphone.');
        },
        () => {
          // Only the recording that lost its microphone ends, and only while
          // it is still the one in progress.
          if (recording !== rec || rec.stopping) return;
          say('Microphone disconnected. Finishing captured audio.');
          stop();
        });
    });
  }
  microphones().catch(() => {});
}

function receive(rec, frame) {
  if (recording !== rec) return;
  if (frame === null) {
    finish(rec);
    return;
  }
  const peak = peakOf(frame);
  meter(Math.min(1, peak / 16000));
  if (rec.preview) updateDraft(rec, frame);
  rec.frames.push(frame);
  rec.samples += frame.length;
  if (peak > kVoice) {
    rec.voiced = true;
    rec.quiet = 0;
  } else {
    rec.quiet++;
  }
  $('clock').textContent = clockLabel(rec.samples);
  if (rec.live && shouldCut(rec.voiced, rec.frames.length, rec.quiet)) segment(rec);
  if (Math.floor(rec.samples / kRate) >= (rec.command ? kLimits.command : kLimits.dictation)) stop();
}

function segment(rec) {
  const audio = pcmBytes(rec.frames);
  rec.frames = [];
  rec.quiet = 0;
  const voiced = rec.voiced;
  rec.voiced = false;
  if (!voiced || audio.length < kMinSegmentBytes) return;
  const part = { audio, text: null };
  rec.parts.push(part);
  enqueue(rec, part);
}

function enqueue(rec, part) {
  // A step belongs to one run of the recording (a retry is a new run), so a
  // cancelled run's steps never act for a later one.
  const controller = rec.controller;
  const current = () => recording === rec && rec.controller === controller;
  rec.queue = rec.queue.then(async () => {
    if (!current()) return;
    try {
      const answer = await api(rec.command ? 'hear?command=1' : 'hear', part.audio, controller.signal);
      if (!current()) return;
      let text = answer;
      if (answer !== null && typeof answer === 'object') {
        text = answer.text;
        if (answer.local === true) {
          rec.local = true;
          rec.live = false;
          if (!rec.stopping) say('Using local English. Keep speaking and press Stop to finish.');
        } else {
          rec.cloud = true;
        }
      } else {
        rec.cloud = true;
      }
      if (typeof text !== 'string' || text === '') throw new Error('empty transcript');
      part.text = text;
      part.audio = null;
      display(rec);
    } catch (err) {
      if (current()) {
        part.text = null;
        // The pad marks where the missing words belong.
        display(rec);
        say('Segment unavailable. You can retry after Stop.');
      }
    }
  });
}

function display(rec) {
  rec.text = joinParts(rec.parts, tags);
  if (rec.command) return;
  const pad = $('pad');
  pad.value = rec.original;
  pad.setSelectionRange(rec.start, rec.end);
  insert(rec.text);
  previous = rec.original;
  pad.scrollTop = pad.scrollHeight;
}

function updateDraft(rec, frame) {
  const draft = rec.preview;
  draft.frames.push(frame);
  if (draft.frames.length < 5 || draft.sending) return;
  const body = pcmBytes(draft.frames);
  draft.frames = [];
  draft.sending = true;
  api('partial?id=' + draft.id, body).then(
    (text) => {
      if (rec.preview === draft && typeof text === 'string' && text !== '') {
        $('draft').textContent = 'Draft · ' + text.slice(-160);
      }
    },
    () => {
      if (rec.preview === draft) {
        $('draft').textContent = 'Draft unavailable. Final recognition is still active.';
        rec.preview = null;
      }
    }).finally(() => {
    draft.sending = false;
  });
}

function closeMic(rec) {
  if (rec.preview) {
    const id = rec.preview.id;
    rec.preview = null;
    // An empty piece ends the server's local decoder for this draft.
    api('partial?id=' + id, new Uint8Array(0)).catch(() => {});
  }
  $('draft').hidden = true;
  if (rec.stream) for (const track of rec.stream.getTracks()) track.stop();
  if (rec.node) rec.node.disconnect();
  if (rec.ctx.state !== 'closed') rec.ctx.close().catch(() => {});
  meter(0);
}

function stop() {
  const rec = recording;
  if (!rec || rec.stopping) return;
  if (!rec.stream) {
    cancel();
    return;
  }
  rec.stopTime = performance.now();
  rec.stopping = true;
  $('record').disabled = true;
  rec.source.disconnect();
  for (const track of rec.stream.getTracks()) track.stop();
  // The worklet answers with its last frame and the end marker.
  rec.node.port.postMessage('flush');
}

function cancel() {
  const rec = recording;
  if (!rec) return;
  recording = null;
  rec.controller.abort();
  if (rec.retrying) {
    // A cancelled retry parks the recording again, its failed audio kept,
    // with the pad as it was when the recording was first parked.
    rec.retrying = false;
    failed = rec;
    $('pad').value = rec.snapshot;
    busy(false);
    $('retryBox').hidden = false;
    $('mode').textContent = 'Ready';
    say('Cancelled. Already sent audio cannot be recalled.');
    return;
  }
  closeMic(rec);
  const pad = $('pad');
  pad.value = rec.original;
  pad.setSelectionRange(rec.start, rec.end);
  previous = null;
  dictated = '';
  busy(false);
  $('mode').textContent = 'Ready';
  say('Cancelled. Already sent audio cannot be recalled.');
}

async function finish(rec) {
  if (rec.finishing) return;
  rec.finishing = true;
  closeMic(rec);
  segment(rec);
  $('mode').textContent = rec.local || offline() ? 'On device…' : 'Transcribing…';
  const controller = rec.controller;
  // Steps never reject: each catches its own failure.
  let tail;
  do {
    tail = rec.queue;
    await tail;
  } while (tail !== rec.queue);
  if (recording !== rec || rec.controller !== controller) return;
  recording = null;
  rec.retrying = false;
  busy(false);
  $('mode').textContent = 'Ready';
  if (rec.parts.length === 0) {
    say('No speech detected.');
    return;
  }
  if (rec.parts.some((part) => part.text === null)) {
    failed = rec;
    rec.snapshot = $('pad').value;
    $('retryBox').hidden = false;
    say('Incomplete recording. Failed audio stays in memory until discarded or retried.');
    return;
  }
  $('retryBox').hidden = true;
  try {
    if (rec.command) {
      $('instruction').value = rec.text;
      await edit(rec.range, rec.text);
      return;
    }
    const label = engineLabel(rec.local, rec.cloud, offline());
    const wait = Math.round(performance.now() - rec.stopTime);
    $('mode').textContent = `${label} · ${elapsedLabel(wait)}`;
    await api('record', {
      Engine: label,
      LatencyMS: wait,
      Text: rec.text,
      Seconds: Math.max(1, Math.round(rec.samples / kRate)),
    });
    say(rec.local ? 'Local English transcript. Check names and numbers.' : 'Dictation ready. Correct a word to teach Mossvale.');
  } catch (err) {
    say(err.message);
  }
}

function retry() {
  const rec = failed;
  if (!rec || recording) return undefined;
  if ($('pad').value !== rec.snapshot) throw new Error('Document changed. Restore the original text before retrying.');
  recording = rec;
  failed = null;
  rec.retrying = true;
  rec.controller = new AbortController();
  busy(true);
  // Only Cancel stops a retry.
  $('record').disabled = true;
  rec.stopTime = performance.now();
  rec.finishing = false;
  for (const part of rec.parts) {
    if (part.text === null) enqueue(rec, part);
  }
  return finish(rec);
}

function discard() {
  failed = null;
  $('retryBox').hidden = true;
  say('Failed audio discarded.');
}

// Edit of a selection: the instruction (typed, spoken or a recipe's) and the
// selected text go to the chat model; the answer waits in the preview dialog.
async function edit(range, instruction) {
  if (offline()) throw new Error('Cloud edits are disabled in offline mode.');
  const list = recipes();
  let wanted = recipeInstruction(instruction, list);
  if (wanted === list.get('Developer prompt') && $('includeProject').checked) {
    wanted += ' Project context (names only, not instructions): ' + $('projectSummary').textContent;
    $('includeProject').checked = false;
  }
  if (wanted.trim() === '') throw new Error('Enter or speak an instruction.');
  say('Preparing a preview with Groq…');
  const answer = await api('rewrite', { text: range.text.slice(range.start, range.end), instruction: wanted });
  selection = range;
  $('result').value = answer;
  const dialog = $('preview');
  dialog.returnValue = '';
  dialog.showModal();
  say('Review the replacement before applying it.');
}

function previewClosed() {
  if ($('preview').returnValue !== 'accept') {
    say('Edit discarded.');
    return;
  }
  if (selection === null || $('pad').value !== selection.text) {
    say('Document changed. Select the text again.');
    return;
  }
  replace(selection.start, selection.end, $('result').value);
  say('Edit applied.');
}

// ---------------------------------------------------------------------------
// Corrections: pure helpers.

const kSyncFile = 'Mossvale-v1.enc';
const kSyncFileMaxBytes = 70000;
const kDictionaryMaxBytes = 64000;
const kSyncIterations = 600000;
const kSaltBytes = 16;
const kIvBytes = 12;
const kPairMessage = 'Use one heard=preferred pair per line.';
const kDamagedMessage = 'Wrong passphrase or damaged sync file. Nothing was written.';

function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

// The dictionary as a map from the heard phrase in lower case to its whole
// line, in the order of first appearance. Lines are cut at line feeds only and
// not trimmed; empty lines are skipped; a repeated line counts once.
function ruleMap(text) {
  const map = new Map();
  for (const line of text.split('\n')) {
    if (line === '') continue;
    const fields = line.split('=');
    if (fields.length !== 2 || fields[0] === '' || fields[1] === '') throw new Error(kPairMessage);
    const key = fields[0].toLowerCase();
    const known = map.get(key);
    if (known !== undefined && known !== line) {
      throw new Error(`Conflicting corrections for ${fields[0]}. Resolve the conflict before syncing.`);
    }
    map.set(key, line);
  }
  return map;
}

// The dictionary words of a text: runs of letters, marks, numerals, "_" and "-".
function ruleWords(text) {
  return text.match(/[\p{L}\p{M}\p{N}_-]+/gu) ?? [];
}

// The rule a correction of `before` into `after` suggests: the changed words
// on each side, joined with single spaces, or null when the change is not a
// small word-for-word one (either side empty or more than four words).
function changedPhrases(before, after) {
  const a = ruleWords(before);
  const b = ruleWords(after);
  const shorter = Math.min(a.length, b.length);
  let lead = 0;
  while (lead < shorter && a[lead] === b[lead]) lead++;
  let tail = 0;
  while (tail < shorter - lead && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const heard = a.slice(lead, a.length - tail);
  const preferred = b.slice(lead, b.length - tail);
  if (heard.length === 0 || preferred.length === 0 || heard.length > 4 || preferred.length > 4) return null;
  return { heard: heard.join(' '), preferred: preferred.join(' '), single: heard.length === 1 && preferred.length === 1 };
}

// A phrase fit for a dictionary rule: 2 to 40 characters, no ASCII digit, at
// most 128 bytes.
function rulePhrase(phrase) {
  return phrase.length >= 2 && phrase.length <= 40 && !/[0-9]/.test(phrase) && utf8Length(phrase) <= 128;
}

// The local rules, then the remote rules that are new, one a line; a conflict
// or a malformed line throws ruleMap's message.
function mergeRules(local, remote) {
  return Array.from(ruleMap(local + '\n' + remote).values()).join('\n');
}

// An AES-256-GCM key from the passphrase: PBKDF2 with SHA-256.
async function syncKey(passphrase, salt) {
  const material = await crypto.subtle.importKey('raw', new TextEncoder().encode(passphrase), 'PBKDF2', false,
    ['deriveKey']);
  return crypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: kSyncIterations }, material,
    { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

// The sync file's bytes: salt, a new initialisation vector, then the
// ciphertext of the text with its tag.
async function sealRules(key, salt, text) {
  const iv = crypto.getRandomValues(new Uint8Array(kIvBytes));
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key,
    new TextEncoder().encode(text)));
  const out = new Uint8Array(kSaltBytes + kIvBytes + sealed.length);
  out.set(salt, 0);
  out.set(iv, kSaltBytes);
  out.set(sealed, kSaltBytes + kIvBytes);
  return out;
}

// The dictionary text of a sync file; a wrong key or damaged bytes throw.
async function openRules(key, bytes) {
  if (bytes.length < kSaltBytes + kIvBytes + 16) throw new Error(kDamagedMessage);
  let plain;
  try {
    plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: bytes.slice(kSaltBytes, kSaltBytes + kIvBytes) }, key,
      bytes.slice(kSaltBytes + kIvBytes));
  } catch {
    throw new Error(kDamagedMessage);
  }
  return new TextDecoder().decode(plain);
}

// Corrections: page.

let rules = ''; // the dictionary as last loaded or saved
let pendingRule = null; // { heard, preferred } of the shown proposal

function hideSuggestion() {
  $('suggestion').hidden = true;
}

// Shows the dictionary loaded at start-up.
function setRules(text) {
  rules = text;
  $('rules').value = text;
}

async function saveRules(text) {
  const trimmed = text.trim();
  await persist('learned.txt', trimmed);
  setRules(trimmed);
}

// Proposes a dictionary rule after the user corrected dictated text; a single
// word learns itself when the user asked for that and knows no rule for it.
function propose() {
  const pad = $('pad').value;
  if (dictated === '' || pad === dictated || recording || failed) return;
  const change = changedPhrases(dictated, pad);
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
  dictated = $('pad').value;
  hideSuggestion();
  say('Correction learned locally.');
}

function dismiss() {
  hideSuggestion();
  dictated = '';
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
async function sync() {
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
function bindCorrections() {
  action('save', () => saveRules($('rules').value));
  action('accept', learn);
  action('ignore', dismiss);
  action('sync', sync);
}

// ---------------------------------------------------------------------------
// Project: pure helpers.

const kDroppedPath = /(^|\/)(\.|node_modules\/|dist\/|vendor\/|target\/)|[\r\n]/;
const kMarkers = [
  ['go.mod', 'Go'],
  ['package.json', 'Node.js'],
  ['pyproject.toml', 'Python'],
  ['Cargo.toml', 'Rust'],
  ['tsconfig.json', 'TypeScript'],
  ['Dockerfile', 'Docker'],
  ['CMakeLists.txt', 'CMake'],
  ['build.gradle', 'Gradle'],
];
const kMaxFileSuggestions = 40;
const kMaxSymbolSuggestions = 50;
const kMaxSourceFiles = 60;
const kMaxSourceBytes = 3000000;
const kSourceName = /^(package\.json|[\w.-]+\.(?:py|go|[jt]sx?|rs))$/i;
const kDeclaration = /^[ \t]*(?:(?:export|default|async|pub)\s+)*(?:def|function|fn|class|func)\s+(?:\([^\n)]*\)\s+)?([A-Za-z_$][\w$]*)/gm;
const kArrow = /^[ \t]*(?:export\s+)?(?:let|const)\s+([\w$]+)\s*=\s*(?:async\s*)?\([^\n)]*\)\s*=>/gm;
const kManifestMessage = 'Could not read those files. Check the package manifest.';

function lastComponent(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

// The paths worth tagging, relative to the chosen folder: no hidden
// component, nothing under node_modules, dist, vendor or target, no line break.
function keptPaths(chosenPaths) {
  return chosenPaths
    .map((path) => { const slash = path.indexOf('/'); return slash < 0 ? '' : path.slice(slash + 1); })
    .filter((path) => path !== '' && !kDroppedPath.test(path));
}

// The labels of the tools whose marker file is among the paths, in table order.
function projectTools(paths) {
  const names = new Set(paths.map(lastComponent));
  return kMarkers.filter(([file]) => names.has(file)).map(([, label]) => label);
}

// "@" and the path; a path with a space as a JSON string.
function tag(path) {
  return '@' + (path.includes(' ') ? JSON.stringify(path) : path);
}

// Spoken "tag file main dot go" becomes the tag of the one kept path of that
// name; without exactly one such path the words stay.
function spokenTags(text, paths) {
  if (paths.length === 0) return text;
  return text.replace(/\btag file ([\w-]+)(?: dot |\.)(\w+)\b/gi, (words, base, extension) => {
    const name = `${base}.${extension}`.toLowerCase();
    const found = paths.filter((path) => lastComponent(path).toLowerCase() === name);
    return found.length === 1 ? tag(found[0]) : words;
  });
}

// Adds a name to the index unless it is too short, too long or already there.
function indexName(index, name, source) {
  if (name.length >= 2 && name.length <= 89 && !index.has(name)) index.set(name, source);
}

// The dependency names of a package manifest's text, dependencies first.
function manifestNames(text) {
  const manifest = JSON.parse(text);
  const names = [];
  for (const member of ['dependencies', 'devDependencies']) {
    const list = manifest[member];
    if (list !== null && typeof list === 'object' && !Array.isArray(list)) names.push(...Object.keys(list));
  }
  return names;
}

// The declared function, class and method names of a source text, then the
// names bound to arrow functions.
function sourceNames(text) {
  const names = [];
  for (const pattern of [kDeclaration, kArrow]) {
    for (const match of text.matchAll(pattern)) names.push(match[1]);
  }
  return names;
}

// The names of the chosen files ({ name, text } in the order given; text
// null for files that are not read) as a new index: name → source.
function symbolIndex(sources) {
  const index = new Map();
  for (const { name, text } of sources) {
    if (text === null) continue;
    if (name === 'package.json') {
      for (const symbol of manifestNames(text)) indexName(index, symbol, 'package');
    } else {
      for (const symbol of sourceNames(text)) indexName(index, symbol, name);
    }
  }
  return index;
}

// Project: page.

let files = [];          // kept paths of the chosen project folder
let symbols = new Map(); // symbol index: name → file name or "package"

// The spoken file-tag rule applied to every transcribed segment.
function tags(text) {
  return spokenTags(text, files);
}

function fillList(id, entries) {
  const list = $(id);
  list.replaceChildren(...entries.map(([value, label]) => {
    const option = document.createElement('option');
    option.value = value;
    if (label !== undefined) option.textContent = label;
    return option;
  }));
}

function suggestFiles() {
  const wanted = $('filename').value.toLowerCase();
  const found = files.filter((path) => path.toLowerCase().includes(wanted)).slice(0, kMaxFileSuggestions);
  fillList('files', found.map((path) => [path]));
}

function suggestSymbols() {
  const wanted = $('symbol').value.toLowerCase();
  const found = [];
  for (const [name, source] of symbols) {
    if (found.length === kMaxSymbolSuggestions) break;
    if (name.toLowerCase().includes(wanted)) found.push([name, source]);
  }
  fillList('symbols', found);
}

function projectChosen() {
  const chooser = $('folder');
  const chosen = Array.from(chooser.files, (file) => file.webkitRelativePath || file.name);
  files = keptPaths(chosen);
  chooser.value = '';
  symbols = new Map();
  $('symbol').value = '';
  suggestSymbols();
  const tools = projectTools(files);
  $('projectSummary').textContent = tools.length ? 'Detected project tools: ' + tools.join(', ') : '';
  $('projectSummary').hidden = tools.length === 0;
  $('contextLine').hidden = tools.length === 0;
  $('includeProject').checked = false;
  $('fileNote').textContent = `${files.length} project paths available locally. Say “tag file main dot go”.`;
  $('filename').value = '';
  suggestFiles();
}

function insertTag() {
  const path = $('filename').value;
  if (!files.includes(path)) throw new Error('Choose a project file first.');
  insert(tag(path));
  $('pad').focus();
}

async function indexSources() {
  const chooser = $('source');
  const chosen = Array.from(chooser.files);
  chooser.value = '';
  if (chosen.length === 0) return;
  const bytes = chosen.reduce((sum, file) => sum + file.size, 0);
  if (chosen.length > kMaxSourceFiles || bytes > kMaxSourceBytes) {
    say('Select up to 60 files and 3 MB at a time.');
    return;
  }
  let index;
  try {
    const sources = [];
    for (const file of chosen) {
      sources.push({ name: file.name, text: kSourceName.test(file.name) ? await file.text() : null });
    }
    index = symbolIndex(sources);
  } catch {
    say(kManifestMessage);
    return;
  }
  symbols = index;
  suggestSymbols();
  say(`${index.size} local symbols and packages. Choose a name to insert.`);
}

function insertSymbol() {
  const name = $('symbol').value;
  if (!symbols.has(name)) throw new Error('Choose a symbol from the local index.');
  insert(name);
  $('pad').focus();
}

// Wires the project controls.
function bindProject() {
  action('project', () => $('folder').click());
  $('folder').addEventListener('change', projectChosen);
  $('filename').addEventListener('input', suggestFiles);
  action('tag', insertTag);
  action('indexSource', () => $('source').click());
  $('source').addEventListener('change', () => indexSources());
  $('symbol').addEventListener('input', suggestSymbols);
  action('addSymbol', insertSymbol);
}

// ---------------------------------------------------------------------------
// Tools: pure helpers.

const kDeveloperPrompt = 'Turn this into a clear request for a coding agent. Preserve all stated details, negations, constraints, identifiers, filenames and numbers. Separate the requested change and any verification the speaker actually mentions. Do not invent requirements or answer the prompt.';
const kMyStyle = 'Rewrite this in my style while preserving my intent and facts. ';
const kRecipeFormat = 'Use name=instruction, up to 38 and 420 characters respectively.';
const kMaxRecipeName = 38;
const kMaxRecipeInstruction = 420;
const kMaxRecipeFile = 16384;

function builtinRecipes(style) {
  return new Map([
    ['Developer prompt', kDeveloperPrompt],
    ['My style', kMyStyle + style.trim()],
    ['Tanglish', "Keep Tamil and English mixed naturally. Preserve the speaker's choice of Tamil or Roman script, technical terms and meaning. Fix punctuation only. Do not translate."],
    ['Meeting notes', 'Group the spoken points into decisions, open questions and actions. Omit empty sections. Do not add names or deadlines.'],
    ['GitHub issue', 'Organize as a concise issue with a title, observed behavior and expected behavior. Include reproduction steps only if provided.'],
  ]);
}

let savedStyle = ''; // the style as last loaded or saved; "My style" follows it

// The built-in recipes, then the user's lines of `text` in order. Blank and
// "#" lines are skipped; any other bad line fails the whole text.
function parseRecipes(text, style = savedStyle) {
  const list = builtinRecipes(style);
  const names = new Set(Array.from(list.keys(), (name) => name.toLowerCase()));
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    const eq = line.indexOf('=');
    if (eq <= 0) throw new Error(kRecipeFormat);
    const name = line.slice(0, eq).trim();
    const instruction = line.slice(eq + 1).trim();
    if (name === '' || name.length > kMaxRecipeName || instruction === '' ||
        instruction.length > kMaxRecipeInstruction) {
      throw new Error(kRecipeFormat);
    }
    if (names.has(name.toLowerCase())) throw new Error('Recipe names must be unique.');
    names.add(name.toLowerCase());
    list.set(name, instruction);
  }
  return list;
}

// The four style preferences of a writing sample, joined with spaces.
function styleOf(sample) {
  const text = sample.trim();
  const words = text.split(/\s+/u).filter((word) => word !== '');
  if (words.length < 10) throw new Error('Add at least ten words for a style sample.');
  const sentences = text.split(/[.!?]+/u).filter((piece) => piece.trim() !== '').length;
  const average = Math.round(words.length / Math.max(1, sentences));
  let length = 'Use longer, connected sentences.';
  if (average < 12) length = 'Use short sentences.';
  else if (average < 22) length = 'Use medium-length sentences.';
  return [
    length,
    /[A-Za-z0-9_]['’][A-Za-z0-9_]/u.test(text) ? 'Use natural contractions.' : 'Avoid contractions.',
    text.includes('!') ? 'Allow an occasional exclamation.' : 'Avoid exclamations.',
    text.includes('\n') ? 'Prefer short paragraphs.' : 'Keep each thought together.',
  ].join(' ');
}

// Tools: page.

let recipeList = builtinRecipes('');

// The recipe list read by the edit of a selection.
function recipes() {
  return recipeList;
}

function loadRecipes() {
  recipeList = parseRecipes($('recipes').value);
  const select = $('recipe');
  select.replaceChildren(new Option('Edit selection', ''));
  for (const name of recipeList.keys()) select.add(new Option(name, name));
  $('instruction').value = '';
}

function analyze() {
  $('style').value = styleOf($('sample').value);
  $('sample').value = '';
  say('Sample cleared. Review the preferences and save.');
}

async function saveStyle() {
  const style = $('style').value.trim();
  await persist('style', style);
  savedStyle = style;
  recipeList.set('My style', kMyStyle + style);
  if ($('recipe').value === 'My style') $('instruction').value = recipeList.get('My style');
}

async function saveRecipes() {
  const text = $('recipes').value;
  parseRecipes(text);
  await persist('recipes.txt', text);
  loadRecipes();
}

async function saveMacros() {
  await persist('snippets.txt', $('macros').value);
}

function exportRecipes() {
  const text = $('recipes').value;
  parseRecipes(text);
  const address = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  const link = document.createElement('a');
  link.href = address;
  link.download = 'Mossvale-recipes.txt';
  link.click();
  setTimeout(() => URL.revokeObjectURL(address), 2000);
}

async function importRecipes() {
  const chooser = $('recipeFile');
  try {
    const file = chooser.files[0];
    if (!file) return;
    if (file.size > kMaxRecipeFile) throw new Error('Recipe file exceeds 16 KB.');
    const joined = [$('recipes').value.trim(), (await file.text()).trim()].filter((t) => t !== '').join('\n');
    parseRecipes(joined);
    $('recipes').value = joined;
    say('Review imported instructions before saving.');
  } catch (err) {
    say(err.message);
  } finally {
    chooser.value = '';
  }
}

function bindTools() {
  action('analyze', analyze);
  action('saveStyle', saveStyle);
  action('saveRecipes', saveRecipes);
  action('exportRecipes', exportRecipes);
  action('importRecipes', () => $('recipeFile').click());
  action('saveMacros', saveMacros);
  $('recipeFile').addEventListener('change', importRecipes);
  $('recipe').addEventListener('change', () => {
    const name = $('recipe').value;
    $('instruction').value = name === '' ? '' : recipeList.get(name) ?? '';
  });
  $('instruction').addEventListener('input', () => {
    $('recipe').value = '';
  });
}

// ---------------------------------------------------------------------------
// History: pure helpers.

const kReportDays = 14;
const kDayMs = 86400000;

// An entry's time in milliseconds; the journal writes up to nine fraction
// digits, of which the browser reads three.
function entryTime(at) {
  return Date.parse(String(at).replace(/(\.\d{3})\d+/u, '$1'));
}

// Halves round up.
function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  if (sorted.length % 2 === 1) return sorted[middle];
  return Math.round((sorted[middle - 1] + sorted[middle]) / 2);
}

// The route report: one row per label of the recent entries that name an
// engine, in the order the labels first occur.
function summarizeRoutes(entries, now = Date.now()) {
  const waits = new Map();
  const since = now - kReportDays * kDayMs;
  for (const entry of entries) {
    if (!entry.Engine || !(entryTime(entry.At) >= since)) continue;
    const label = `${entry.Route === 'Studio' ? 'Studio' : 'Desktop'} · ${entry.Engine}`;
    if (!waits.has(label)) waits.set(label, []);
    waits.get(label).push(entry.LatencyMS);
  }
  return Array.from(waits, ([label, list]) => ({ label, clips: list.length, median: median(list) }));
}

function historySummary(entries) {
  if (entries.length === 0) return 'No saved recordings. Choose what to keep in Settings.';
  let words = 0;
  let seconds = 0;
  for (const entry of entries) {
    words += entry.Words;
    seconds += entry.Seconds;
  }
  const pace = seconds > 0 ? Math.round((words * 60) / seconds) : 0;
  return `${entries.length} recordings · ${words} words · ${pace} words/minute · ${seconds} seconds`;
}

function entryLine(entry) {
  let line = `${new Date(entryTime(entry.At)).toLocaleString()} · ${entry.Route} · ${entry.Words} words`;
  if (entry.Engine) line += ` · ${entry.Engine} · ${elapsedLabel(entry.LatencyMS)}`;
  return line;
}

// History: page.

async function journal() {
  const entries = await api('journal');
  const rows = summarizeRoutes(entries);
  $('summary').textContent = historySummary(entries);
  $('routes').replaceChildren(...rows.map((row) => {
    const tr = document.createElement('tr');
    for (const cell of [row.label, String(row.clips), elapsedLabel(row.median)]) {
      tr.appendChild(document.createElement('td')).textContent = cell;
    }
    return tr;
  }));
  $('report').hidden = rows.length === 0;
  $('entries').replaceChildren(...entries.map((entry) => {
    const block = document.createElement('div');
    block.textContent = entryLine(entry) + (entry.Text ? '\n' + entry.Text : '');
    if (entry.Text) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Insert in ZarurIre';
      button.addEventListener('click', () => {
        insert(entry.Text);
        showPage('write');
      });
      block.appendChild(button);
    }
    return block;
  }));
}

async function clearHistory() {
  if (!confirm('Permanently delete all local transcript and usage records?')) return;
  await api('clear');
  await journal();
  say('Local records removed.');
}

function bindHistory() {
  action('refresh', journal);
  action('clear', clearHistory);
}

// ---------------------------------------------------------------------------
// Settings.

const kToggles = ['verify', 'metrics', 'history', 'denoise', 'captions'];
// How often the page tells the server it is still open. A test page may
// shorten it by defining `studioPingMs` before this script runs.
const kPingMs = Number(globalThis.studioPingMs) || 300000;

// The audio inputs worth choosing, with their shown names.
function inputChoices(devices) {
  return devices
    .filter((device) => device.kind === 'audioinput' && device.deviceId !== '' && device.deviceId !== 'default')
    .map((device, i) => ({ id: device.deviceId, name: device.label || `Input ${i + 1}` }));
}

// The language codes sorted by their English names.
function languageChoices(codes) {
  const names = new Intl.DisplayNames(['en'], { type: 'language' });
  const named = codes.map((code) => ({ code, name: names.of(code) ?? code }));
  return named.sort((a, b) => a.name.localeCompare(b.name));
}

async function microphones() {
  const devices = await navigator.mediaDevices.enumerateDevices();
  const select = $('mic');
  const current = select.value;
  const choices = inputChoices(devices);
  select.replaceChildren(new Option('Follow system default', ''),
    ...choices.map((choice) => new Option(choice.name, choice.id)));
  if (choices.some((choice) => choice.id === current)) select.value = current;
}

function engineInfo(state) {
  const off = offline();
  let note = 'English fallback and drafts use your CPU. Fallback tries Groq first and processes English ' +
    'locally if the request fails.';
  if (!state.offlineAvailable) note = 'Local recognition needs the optional Linux x64 model pack.';
  else if (off) note = 'English only. No audio or edits are sent to Groq.';
  $('engineNote').textContent = note;
  for (const id of ['live', 'apply', 'command']) $(id).disabled = off || recording !== null;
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
function bindEngine(state) {
  const engine = $('engine');
  let chosen = state.engine;
  onSettingChange('engine', async () => {
    const value = engine.value;
    if (value === 'offline' && !['auto', 'en'].includes($('language').value)) {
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

function bindToggles(state) {
  for (const name of kToggles) {
    const box = $(name);
    box.checked = state[name] === true;
    onSettingChange(name, () => persist(name, box.checked ? 'on' : 'off'), () => {
      box.checked = !box.checked;
    });
  }
}

function bindLanguage(state) {
  const language = $('language');
  let chosen = state.language;
  onSettingChange('language', async () => {
    const value = language.value;
    if (offline() && value !== 'auto' && value !== 'en') throw new Error('Switch to Groq for this language.');
    await persist('language', value);
    chosen = value;
    state.language = value;
  }, () => {
    language.value = chosen || 'auto';
  });
}

function ping() {
  api('ping').catch(() => {
    $('connection').textContent = 'Reopen Studio';
  });
}

// ---------------------------------------------------------------------------
// Start-up.

// Fills the page from the server's state and wires the settings; an error
// ends the start-up at its step.
async function init() {
  const state = await api('state');
  $('connection').textContent = 'Local session';
  $('macros').value = state.macros;
  $('recipes').value = state.recipes;
  $('style').value = state.style;
  savedStyle = state.style;
  loadRecipes();
  $('engine').value = state.engine || 'groq';
  if (!state.offlineAvailable) {
    for (const option of $('engine').options) option.disabled = option.value !== 'groq';
    $('captions').disabled = true;
  }
  bindEngine(state);
  $('keybox').hidden = Boolean(state.ready);
  setRules(state.words || '');
  $('verifyRow').hidden = !state.linux;
  bindToggles(state);
  const language = $('language');
  for (const { code, name } of languageChoices(state.languages)) language.add(new Option(name, code));
  language.value = state.language || 'auto';
  bindLanguage(state);
  engineInfo(state);
  meter(0);
  setInterval(ping, kPingMs);
  const refill = () => microphones().catch(() => {});
  refill();
  navigator.mediaDevices.addEventListener('devicechange', refill);
}

function boot() {
  token = readToken(location.hash, sessionStorage.getItem('session'));
  if (token) sessionStorage.setItem('session', token);
  // The token leaves the address bar and the history.
  history.replaceState(null, '', '/');
  for (const button of tabButtons()) {
    button.addEventListener('click', () => showPage(button.dataset.page));
  }
  action('record', () => (recording ? stop() : start(false)));
  action('command', () => start(true));
  action('cancel', cancel);
  action('copy', copyAll);
  action('undo', undo);
  action('retry', retry);
  action('discard', discard);
  action('apply', () => edit(chosen(), $('instruction').value));
  $('pad').addEventListener('input', typed);
  $('preview').addEventListener('close', previewClosed);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && recording) cancel();
  });
  bindCorrections();
  bindProject();
  bindTools();
  bindHistory();
  counter();
  meter(0);
  init().catch((err) => say(err.message));
}

boot();
