// Recipes and style preferences, imported from the page's own module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kMyStyle, parseRecipes, recipeInstruction, styleOf } from '../../studio/page/recipes.js';

const kFormat = 'Use name=instruction, up to 38 and 420 characters respectively.';
const kBuiltins = ['Developer prompt', 'My style', 'Tanglish', 'Meeting notes', 'GitHub issue'];

// The recipe names of a text, or the message it is refused with.
function namesOf(text) {
  try {
    return Array.from(parseRecipes(text, '').keys()).slice(kBuiltins.length);
  } catch (err) {
    return err.message;
  }
}

test('user recipes follow the built-in ones; one bad line refuses the whole text', () => {
  const cases = [
    ['', []],
    ['# a comment\n\n   \nStandup = Summarize.\nTweet=Shorten=a lot', ['Standup', 'Tweet']],
    [`${'n'.repeat(38)}=${'i'.repeat(420)}`, ['n'.repeat(38)]],
    [`${'n'.repeat(39)}=x`, kFormat],
    [`name=${'i'.repeat(421)}`, kFormat],
    ['=no name', kFormat],
    ['no instruction =  ', kFormat],
    ['Standup=Summarize.\njust text', kFormat],
    ['Standup=a\nSTANDUP=b', 'Recipe names must be unique.'],
    ['meeting notes=mine', 'Recipe names must be unique.'],
  ];
  for (const [text, want] of cases) assert.deepEqual(namesOf(text), want, text);
  const list = parseRecipes('Mine=Do it.', '  Plain.  ');
  assert.deepEqual(Array.from(list.keys()), [...kBuiltins, 'Mine']);
  assert.equal(list.get('My style'), kMyStyle + 'Plain.');
  assert.equal(list.get('Mine'), 'Do it.');
});

test('a style sample gives four preferences', () => {
  const short = 'We ship today. It works. Tests pass. Done now. Go home.';
  assert.equal(styleOf(short), 'Use short sentences. Avoid contractions. Avoid exclamations. Keep each thought together.');
  const medium = "We don't ship until the tests pass and the release notes are written and reviewed by the whole " +
    'team on the same day as the build!\nThen we rest.';
  assert.equal(styleOf(medium),
    'Use medium-length sentences. Use natural contractions. Allow an occasional exclamation. Prefer short paragraphs.');
  const long = Array(23).fill('word').join(' ') + '.';
  assert.match(styleOf(long), /^Use longer, connected sentences\./);
  assert.match(styleOf('It’s a curly apostrophe in ten words of text right here'), /Use natural contractions\./);
  assert.throws(() => styleOf('only nine words are here in this sample text'), /at least ten words/);
});

test('an instruction naming a recipe stands for its instruction', () => {
  const list = parseRecipes('Standup=Summarize as a standup.', '');
  const cases = [
    ['standup', 'Summarize as a standup.'],
    ['  STANDUP?!  ', 'Summarize as a standup.'],
    ['standup please', 'standup please'],
    ['Make it shorter.', 'Make it shorter.'],
  ];
  for (const [said, want] of cases) assert.equal(recipeInstruction(said, list), want, said);
  assert.equal(recipeInstruction('my style', list), kMyStyle);
});
