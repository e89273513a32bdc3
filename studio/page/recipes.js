// Recipes: the built-in ones, the user's "name=instruction" lines, the style
// preferences of a writing sample, and the recipe an instruction names.

const kDeveloperPrompt = 'Turn this into a clear request for a coding agent. Preserve all stated details, negations, constraints, identifiers, filenames and numbers. Separate the requested change and any verification the speaker actually mentions. Do not invent requirements or answer the prompt.';
export const kMyStyle = 'Rewrite this in my style while preserving my intent and facts. ';
const kRecipeFormat = 'Use name=instruction, up to 38 and 420 characters respectively.';
const kMaxRecipeName = 38;
const kMaxRecipeInstruction = 420;

function builtinRecipes(style) {
  return new Map([
    ['Developer prompt', kDeveloperPrompt],
    ['My style', kMyStyle + style.trim()],
    ['Tanglish', "Keep Tamil and English mixed naturally. Preserve the speaker's choice of Tamil or Roman script, technical terms and meaning. Fix punctuation only. Do not translate."],
    ['Meeting notes', 'Group the spoken points into decisions, open questions and actions. Omit empty sections. Do not add names or deadlines.'],
    ['GitHub issue', 'Organize as a concise issue with a title, observed behavior and expected behavior. Include reproduction steps only if provided.'],
  ]);
}

// The built-in recipes, then the user's lines of `text` in order. Blank and
// "#" lines are skipped; any other bad line fails the whole text.
export function parseRecipes(text, style) {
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
export function styleOf(sample) {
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

// A spoken or typed instruction that names a recipe (any case, trailing
// ".", "!" or "?" ignored) stands for that recipe's instruction.
export function recipeInstruction(instruction, list) {
  const name = instruction.trim().replace(/[.!?]+$/u, '').toLowerCase();
  for (const [recipe, text] of list) {
    if (recipe.toLowerCase() === name) return text;
  }
  return instruction;
}
