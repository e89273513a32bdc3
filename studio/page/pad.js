// The pad: insertion with its spacing, the selection, Undo, Copy all and the
// word counter.
import { $, say } from './shell.js';
import { spaced, wordCount } from './spacing.js';
import { capture } from './state.js';

// What the page remembers of the pad's text.
export const marks = {
  previous: null, // pad text before the script's last change; Undo restores it
  dictated: '',   // pad text right after the last dictation or replacement
};

export function hideSuggestion() {
  $('suggestion').hidden = true;
}

export function counter() {
  $('count').textContent = `${wordCount($('pad').value)} words`;
  $('undo').disabled = marks.previous === null || capture.recording !== null;
}

export function replace(start, end, text) {
  const pad = $('pad');
  marks.previous = pad.value;
  pad.value = pad.value.slice(0, start) + text + pad.value.slice(end);
  const caret = start + text.length;
  pad.setSelectionRange(caret, caret);
  marks.dictated = pad.value;
  counter();
  hideSuggestion();
}

export function insert(text) {
  const pad = $('pad');
  const start = pad.selectionStart;
  const end = pad.selectionEnd;
  replace(start, end, spaced(pad.value.slice(0, start), text, pad.value.slice(end)));
}

// The pad's selection as a range; an empty selection is refused.
export function chosen() {
  const pad = $('pad');
  if (pad.selectionStart === pad.selectionEnd) throw new Error('Highlight text in ZarurIre first.');
  return { start: pad.selectionStart, end: pad.selectionEnd, text: pad.value };
}

export function undo() {
  if (marks.previous === null) return;
  $('pad').value = marks.previous;
  marks.previous = null;
  marks.dictated = '';
  hideSuggestion();
  counter();
}

export async function copyAll() {
  const text = $('pad').value;
  if (text === '') {
    say('No text to copy.');
    return;
  }
  await navigator.clipboard.writeText(text);
  say('Document copied.');
}
