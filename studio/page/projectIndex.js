// The project index: which paths of a chosen folder are kept, the tools they
// show, spoken file tags, and the names declared in chosen source files.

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
export const kSourceName = /^(package\.json|[\w.-]+\.(?:py|go|[jt]sx?|rs))$/i;
const kDeclaration = /^[ \t]*(?:(?:export|default|async|pub)\s+)*(?:def|function|fn|class|func)\s+(?:\([^\n)]*\)\s+)?([A-Za-z_$][\w$]*)/gm;
const kArrow = /^[ \t]*(?:export\s+)?(?:let|const)\s+([\w$]+)\s*=\s*(?:async\s*)?\([^\n)]*\)\s*=>/gm;

function lastComponent(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

// The paths worth tagging, relative to the chosen folder: no hidden
// component, nothing under node_modules, dist, vendor or target, no line break.
export function keptPaths(chosenPaths) {
  return chosenPaths
    .map((path) => { const slash = path.indexOf('/'); return slash < 0 ? '' : path.slice(slash + 1); })
    .filter((path) => path !== '' && !kDroppedPath.test(path));
}

// The labels of the tools whose marker file is among the paths, in table order.
export function projectTools(paths) {
  const names = new Set(paths.map(lastComponent));
  return kMarkers.filter(([file]) => names.has(file)).map(([, label]) => label);
}

// "@" and the path; a path with a space as a JSON string.
export function tag(path) {
  return '@' + (path.includes(' ') ? JSON.stringify(path) : path);
}

// Spoken "tag file main dot go" becomes the tag of the one kept path of that
// name; without exactly one such path the words stay.
export function spokenTags(text, paths) {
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
export function symbolIndex(sources) {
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
