// Recording: the microphone through the capture worklet, live segments sent
// in order while the user speaks, and the end of a dictation or voice edit
// (Stop, Cancel, Retry and Discard of failed parts).
import { $, say, tabButtons } from './shell.js';
import { api, offline } from './api.js';
import { capture } from './state.js';
import { chosen, counter, hideSuggestion, insert, marks } from './pad.js';
import { closeDraft, newDraft, showDraftStarting, updateDraft } from './draft.js';
import { edit } from './edit.js';
import { tags } from './project.js';
import { elapsedLabel } from './report.js';
import { microphones } from './settings.js';
import {
  clockLabel, engineLabel, joinParts, kMinSegmentBytes, kRate, kVoice, pcmBytes, peakOf, shouldCut,
} from './segmenting.js';

// A recording stops itself after this many seconds (one place, so that a
// test can shorten it).
export const kLimits = { command: 30, dictation: 120 };

export function meter(level) {
  const canvas = $('wave');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  for (let i = 0; i < 32; i++) {
    g.fillStyle = i < level * 32 ? (i > 25 ? '#ffd751' : '#74eb83') : '#27516d';
    g.fillRect(5 + 6 * i, 6, 4, 24);
  }
}

const kBusyIds = ['recipe', 'command', 'project', 'indexSource', 'addSymbol', 'tag', 'copy', 'apply', 'undo', 'mic', 'live'];

export function busy(on) {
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

export async function start(command) {
  if (capture.recording) return;
  if (capture.failed) throw new Error('Retry or discard the failed audio before starting again.');
  const range = command ? chosen() : null;
  const pad = $('pad');
  const rec = {
    ctx: new AudioContext({ sampleRate: kRate }),
    command,
    preview: newDraft(command),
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
  capture.recording = rec;
  busy(true);
  if (rec.preview) showDraftStarting();
  $('mode').textContent = 'Opening mic…';
  hideSuggestion();
  try {
    await rec.ctx.resume();
    await rec.ctx.audioWorklet.addModule('/studio/processor.js');
    if (capture.recording !== rec) return;
    rec.node = new AudioWorkletNode(rec.ctx, 'capture');
    rec.node.port.onmessage = (event) => steps.receive(rec, event.data);
    rec.node.connect(rec.ctx.destination);
    await connect(rec, $('mic').value);
    if (capture.recording !== rec) return;
    $('mode').textContent = command ? 'Listening for edit' : 'Listening';
    if (offline()) say('English audio stays on this device.');
    else if (command) say('Speak an editing instruction, then stop. Selected text and instruction go to Groq.');
    else if (rec.live) say('Live mode · audio goes to Groq during pauses.');
    else say('Audio goes to Groq when you stop.');
  } catch (err) {
    if (capture.recording === rec) {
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
  if (capture.recording !== rec || rec.stopping) {
    for (const track of stream.getTracks()) track.stop();
    return;
  }
  rec.stream = stream;
  rec.source = rec.ctx.createMediaStreamSource(stream);
  rec.source.connect(rec.node);
  const track = stream.getAudioTracks()[0];
  if (track) {
    track.addEventListener('ended', () => {
      if (capture.recording !== rec || rec.stopping || rec.stream !== stream) return;
      rec.source.disconnect();
      for (const old of stream.getTracks()) old.stop();
      connect(rec, '').then(
        () => {
          if (capture.recording === rec) say('Switched to the default microphone.');
        },
        () => {
          // Only the recording that lost its microphone ends, and only while
          // it is still the one in progress.
          if (capture.recording !== rec || rec.stopping) return;
          say('Microphone disconnected. Finishing captured audio.');
          stop();
        });
    });
  }
  microphones().catch(() => {});
}

// The worklet's frames (and its end marker) and the pad's redraw go through
// this table, so that a test or benchmark page may wrap them to watch or time
// them.
export const steps = { receive, display };

function receive(rec, frame) {
  if (capture.recording !== rec) return;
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
  const current = () => capture.recording === rec && rec.controller === controller;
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
      steps.display(rec);
    } catch (err) {
      if (current()) {
        part.text = null;
        // The pad marks where the missing words belong.
        steps.display(rec);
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
  marks.previous = rec.original;
  pad.scrollTop = pad.scrollHeight;
}

function closeMic(rec) {
  closeDraft(rec);
  if (rec.stream) for (const track of rec.stream.getTracks()) track.stop();
  if (rec.node) rec.node.disconnect();
  if (rec.ctx.state !== 'closed') rec.ctx.close().catch(() => {});
  meter(0);
}

export function stop() {
  const rec = capture.recording;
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

export function cancel() {
  const rec = capture.recording;
  if (!rec) return;
  capture.recording = null;
  rec.controller.abort();
  if (rec.retrying) {
    // A cancelled retry parks the recording again, its failed audio kept,
    // with the pad as it was when the recording was first parked.
    rec.retrying = false;
    capture.failed = rec;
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
  marks.previous = null;
  marks.dictated = '';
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
  if (capture.recording !== rec || rec.controller !== controller) return;
  capture.recording = null;
  rec.retrying = false;
  busy(false);
  $('mode').textContent = 'Ready';
  if (rec.parts.length === 0) {
    say('No speech detected.');
    return;
  }
  if (rec.parts.some((part) => part.text === null)) {
    capture.failed = rec;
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

export function retry() {
  const rec = capture.failed;
  if (!rec || capture.recording) return undefined;
  if ($('pad').value !== rec.snapshot) throw new Error('Document changed. Restore the original text before retrying.');
  capture.recording = rec;
  capture.failed = null;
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

export function discard() {
  capture.failed = null;
  $('retryBox').hidden = true;
  say('Failed audio discarded.');
}
