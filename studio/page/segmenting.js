// Recording's pure rules: levels, when live mode cuts a segment, the bytes a
// segment is sent as, and the labels the recording shows.
import { kMinClipBytes } from './shared.js';

export const kRate = 16000;
export const kVoice = 200;          // a frame whose peak passes this is speech
const kPauseFrames = 7;             // 0.7 s of quiet ends a segment...
const kMinSegmentFrames = 20;       // ...once 2 s are waiting
const kMaxSegmentFrames = 220;      // 22 s are cut in any case
export const kMinSegmentBytes = kMinClipBytes;  // shorter segments are not sent

export function peakOf(frame) {
  let peak = 0;
  for (let i = 0; i < frame.length; i++) {
    const a = Math.abs(frame[i]);
    if (a > peak) peak = a;
  }
  return peak;
}

// Whole seconds as "MM:SS".
export function clockLabel(samples) {
  const seconds = Math.floor(samples / kRate);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(Math.floor(seconds / 60))}:${two(seconds % 60)}`;
}

// Live cutting: at a pause once enough speech waits, or when too much waits.
export function shouldCut(voiced, waiting, quiet) {
  return (voiced && waiting >= kMinSegmentFrames && quiet >= kPauseFrames) || waiting >= kMaxSegmentFrames;
}

// Frames back to back as little-endian 16-bit PCM bytes.
export function pcmBytes(frames) {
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
export function joinParts(parts, tagger) {
  return parts.map((part) => (part.text === null ? '[…]' : tagger(part.text))).join(' ');
}

export function engineLabel(local, cloud, offlineChoice) {
  if (!local) return 'Groq';
  if (cloud) return 'Mixed';
  return offlineChoice ? 'Offline' : 'Fallback';
}
