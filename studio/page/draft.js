// The live draft: while dictating in English, the audio also goes to the
// server's local decoder a few frames at a time, and its text shows under the
// pad until the recording ends.
import { $ } from './shell.js';
import { api } from './api.js';
import { pcmBytes } from './segmenting.js';
import { englishChosen } from './settings.js';

// A draft for a dictation (not a voice edit) when captions are on and the
// language is English or detected.
export function newDraft(command) {
  const wanted = !command && $('captions').checked && englishChosen();
  return wanted ? { id: crypto.randomUUID(), frames: [], sending: false } : null;
}

export function showDraftStarting() {
  $('draft').textContent = 'Starting local draft…';
  $('draft').hidden = false;
}

export function updateDraft(rec, frame) {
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

export function closeDraft(rec) {
  if (rec.preview) {
    const id = rec.preview.id;
    rec.preview = null;
    // An empty piece ends the server's local decoder for this draft.
    api('partial?id=' + id, new Uint8Array(0)).catch(() => {});
  }
  $('draft').hidden = true;
}
