// Voice and typed edit of a selection: the instruction (typed, spoken or a
// recipe's) and the selected text go to the chat model; the answer waits in
// the preview dialog until it is accepted or rejected.
import { $, say } from './shell.js';
import { api, offline } from './api.js';
import { replace } from './pad.js';
import { recipeInstruction } from './recipes.js';
import { recipes } from './tools.js';

let selection = null; // range of the edit shown in the preview dialog

export async function edit(range, instruction) {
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

export function previewClosed() {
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
