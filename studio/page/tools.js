// The writing tools: the recipes the edit of a selection offers, the style
// sample and its preferences, snippets, and the recipe file's export and
// import.
import { $, action, say } from './shell.js';
import { persist } from './api.js';
import { kMyStyle, parseRecipes, styleOf } from './recipes.js';

const kMaxRecipeFile = 16384;

let savedStyle = ''; // the style as last loaded or saved; "My style" follows it
let recipeList = parseRecipes('', '');

// The recipe list read by the edit of a selection.
export function recipes() {
  return recipeList;
}

function loadRecipes() {
  recipeList = parseRecipes($('recipes').value, savedStyle);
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
  parseRecipes(text, savedStyle);
  await persist('recipes.txt', text);
  loadRecipes();
}

async function saveMacros() {
  await persist('snippets.txt', $('macros').value);
}

function exportRecipes() {
  const text = $('recipes').value;
  parseRecipes(text, savedStyle);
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
    parseRecipes(joined, savedStyle);
    $('recipes').value = joined;
    say('Review imported instructions before saving.');
  } catch (err) {
    say(err.message);
  } finally {
    chooser.value = '';
  }
}

export function bindTools() {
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

// Fills the tools from the server's state.
export function loadTools(state) {
  $('macros').value = state.macros;
  $('recipes').value = state.recipes;
  $('style').value = state.style;
  savedStyle = state.style;
  loadRecipes();
}
