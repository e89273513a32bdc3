// The project panel: a chosen folder's paths to tag, spoken tags applied to
// dictation, and a local index of symbols to insert.
import { $, action, say } from './shell.js';
import { insert } from './pad.js';
import { keptPaths, kSourceName, projectTools, spokenTags, symbolIndex, tag } from './projectIndex.js';

const kMaxFileSuggestions = 40;
const kMaxSymbolSuggestions = 50;
const kMaxSourceFiles = 60;
const kMaxSourceBytes = 3000000;
const kManifestMessage = 'Could not read those files. Check the package manifest.';

export let files = [];          // kept paths of the chosen project folder
export let symbols = new Map(); // symbol index: name → file name or "package"

// The spoken file-tag rule applied to every transcribed segment.
export function tags(text) {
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
export function bindProject() {
  action('project', () => $('folder').click());
  $('folder').addEventListener('change', projectChosen);
  $('filename').addEventListener('input', suggestFiles);
  action('tag', insertTag);
  action('indexSource', () => $('source').click());
  $('source').addEventListener('change', () => indexSources());
  $('symbol').addEventListener('input', suggestSymbols);
  action('addSymbol', insertSymbol);
}
