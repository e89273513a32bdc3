// The writing tools in real Chromium against the real Studio: the recipe
// parser and its messages, saving, export as a download, import and its
// refusals, the style analysis, "My style" following the saved style, and
// the macros. Saved settings are read back from the Studio's settings files.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test, before, after, afterEach } from 'node:test';
import { answerPreview, pageWorld, pausedSpeech, noPageErrors } from './harness.mjs';

const kFormat = 'Use name=instruction, up to 38 and 420 characters respectively.';
const kUnique = 'Recipe names must be unique.';
const kMyStyle = 'Rewrite this in my style while preserving my intent and facts. ';
const kBuiltins = ['Developer prompt', 'My style', 'Tanglish', 'Meeting notes', 'GitHub issue'];
const kRefused = 'Request failed. Check the key, connection or local file permissions.';

describe('writing tools', () => {
  afterEach(noPageErrors);
  let world;
  let page;
  let settings;

  before(async () => {
    world = await pageWorld(pausedSpeech(), {
      settings: {
        style: 'Use short sentences.',
        'recipes.txt': '# mine\nStandup=Summarize as a standup update.\n',
        'snippets.txt': 'sign off=Best regards',
      },
    });
    ({ page } = world);
    settings = path.join(world.studio.home, '.config', 'voxlet');
    await page.click('nav button:text-is("Writing tools")');
  });

  after(() => world?.close());

  const stored = (name) => {
    const file = path.join(settings, name);
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
  };
  const status = () => page.textContent('#status');
  // Sets the status line to a marker, so that the next message is known to be new.
  const mark = () => page.evaluate(() => { document.getElementById('status').textContent = '-'; });
  const recipeOptions = () => page.evaluate(() => Array.from(document.getElementById('recipe').options,
    (o) => [o.textContent, o.value]));

  test('start-up fills the tools from the saved settings', async () => {
    assert.equal(await page.inputValue('#style'), 'Use short sentences.');
    assert.equal(await page.inputValue('#recipes'), '# mine\nStandup=Summarize as a standup update.');
    assert.equal(await page.inputValue('#macros'), 'sign off=Best regards');
    assert.deepEqual(await recipeOptions(), [['Edit selection', ''],
      ...[...kBuiltins, 'Standup'].map((name) => [name, name])]);
    await page.click('nav button:text-is("ZarurIre")');
    await page.selectOption('#recipe', 'My style');
    assert.equal(await page.inputValue('#instruction'), kMyStyle + 'Use short sentences.');
    await page.selectOption('#recipe', 'Standup');
    assert.equal(await page.inputValue('#instruction'), 'Summarize as a standup update.');
    // Typing an instruction of one's own leaves the recipe.
    await page.type('#instruction', ' Now');
    assert.equal(await page.inputValue('#recipe'), '');
    await page.selectOption('#recipe', 'Tanglish');
    await page.selectOption('#recipe', '');
    assert.equal(await page.inputValue('#instruction'), '');
    await page.click('nav button:text-is("Writing tools")');
  });

  test('the recipe parser accepts and refuses lines as written', async () => {
    const long = (n) => 'n'.repeat(n);
    const cases = [
      // recipe text, user's names in order or the message
      ['Design review=Turn this into a design review.', ['Design review']],
      ['  # a comment\n\n   \n Notes = Tidy the notes. \n#x=y', ['Notes']],
      ['A=first\nB=second = with equals', ['A', 'B']],
      [`${long(38)}=fits`, [long(38)]],
      [`${long(39)}=too long`, kFormat],
      [`N=${'i'.repeat(420)}`, ['N']],
      [`N=${'i'.repeat(421)}`, kFormat],
      // Characters count as the browser counts them: 19 of these are 38 units.
      [`${'😀'.repeat(19)}=fits`, ['😀'.repeat(19)]],
      [`${'😀'.repeat(20)}=too long`, kFormat],
      ['=no name', kFormat],
      ['   =no name after trimming', kFormat],
      ['no equals sign', kFormat],
      ['Empty=   ', kFormat],
      ['Good=fine\nbad line', kFormat],
      ['tanglish=Another Tanglish', kUnique],
      ['MY STYLE=Mine', kUnique],
      ['Twice=one\ntwice=two', kUnique],
      ['Twice=one\n=bad', kFormat],
    ];
    const got = await page.evaluate((list) => list.map(([text]) => {
      try {
        const names = Array.from(studio.recipes.parseRecipes(text, 'Plain.').keys());
        return names;
      } catch (err) {
        return err.message;
      }
    }), cases);
    assert.deepEqual(got, cases.map(([, want]) => (Array.isArray(want) ? [...kBuiltins, ...want] : want)));
    const parsed = await page.evaluate(() => Object.fromEntries(
      studio.recipes.parseRecipes(' Notes = Tidy the notes. ', 'Plain.')));
    assert.equal(parsed['My style'], kMyStyle + 'Plain.');
    assert.equal(parsed.Notes, 'Tidy the notes.');
    assert.equal(parsed['Developer prompt'].startsWith('Turn this into a clear request for a coding agent.'), true);
  });

  test('saving recipes: refused texts write nothing, accepted ones are saved unchanged', async () => {
    const before = stored('recipes.txt');
    for (const [text, message] of [['Tanglish=mine', kUnique], ['no equals', kFormat]]) {
      await page.fill('#recipes', text);
      await mark();
      await page.click('#saveRecipes');
      await page.waitForFunction((m) => document.getElementById('status').textContent === m, message);
      assert.equal(stored('recipes.txt'), before);
    }
    const text = '# team recipes\nRelease notes = List the changes for users.  \n\nShort=Make it shorter.\n';
    await page.fill('#recipes', text);
    await mark();
    await page.click('#saveRecipes');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved on this device.');
    assert.equal(stored('recipes.txt'), text);
    assert.deepEqual((await recipeOptions()).map(([name]) => name),
      ['Edit selection', ...kBuiltins, 'Release notes', 'Short']);
  });

  test('export offers the text as a download named as written', async () => {
    const text = 'Exported=Keep this exactly.\n# note\n';
    await page.fill('#recipes', text);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#exportRecipes')]);
    assert.equal(download.suggestedFilename(), 'Mossvale-recipes.txt');
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), text);
    // Export does not save.
    assert.notEqual(stored('recipes.txt'), text);

    // A text that does not parse is not offered.
    let offered = false;
    const onDownload = () => { offered = true; };
    page.on('download', onDownload);
    await page.fill('#recipes', 'Exported=one\nexported=two');
    await mark();
    await page.click('#exportRecipes');
    await page.waitForFunction((m) => document.getElementById('status').textContent === m, kUnique);
    // A download would have been reported by now; give it one more turn.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    page.off('download', onDownload);
    assert.equal(offered, false);
  });

  test('import joins a chosen file after the text, and refuses large or clashing files', async () => {
    const choose = async (name, content) => {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#importRecipes')]);
      await mark();
      await chooser.setFiles({ name, mimeType: 'text/plain', buffer: Buffer.from(content) });
      await page.waitForFunction(() => document.getElementById('status').textContent !== '-');
      assert.equal(await page.evaluate(() => document.getElementById('recipeFile').files.length), 0, 'chooser reset');
      return status();
    };
    const saved = stored('recipes.txt');
    await page.fill('#recipes', '  Mine=Keep mine.  \n');
    assert.equal(await choose('big.txt', `Big=${'x'.repeat(16384)}`), 'Recipe file exceeds 16 KB.');
    assert.equal(await page.inputValue('#recipes'), '  Mine=Keep mine.  \n');
    assert.equal(await choose('clash.txt', 'Other=fine\nMINE=Theirs.'), kUnique);
    assert.equal(await choose('builtin.txt', 'GitHub Issue=Theirs.'), kUnique);
    assert.equal(await choose('bad.txt', 'no equals here'), kFormat);
    assert.equal(await page.inputValue('#recipes'), '  Mine=Keep mine.  \n');

    // A file of exactly 16384 bytes passes the size test; its instruction
    // of more than 420 characters is what fails.
    const exact = `Exact=${'y'.repeat(16384 - 'Exact='.length)}`;
    await page.fill('#recipes', '');
    assert.equal(await choose('exact.txt', exact), kFormat);

    await page.fill('#recipes', '  Mine=Keep mine.  \n');
    assert.equal(await choose('theirs.txt', '\n# shared\nTheirs=Use their tone.\n\n'),
      'Review imported instructions before saving.');
    assert.equal(await page.inputValue('#recipes'), 'Mine=Keep mine.\n# shared\nTheirs=Use their tone.');
    // Not saved, and the recipe list is not loaded yet.
    assert.equal(stored('recipes.txt'), saved);
    assert.equal((await recipeOptions()).some(([name]) => name === 'Theirs'), false);

    // Into an empty text area the file's text comes alone.
    await page.fill('#recipes', '   ');
    assert.equal(await choose('alone.txt', 'Alone=Only this.'), 'Review imported instructions before saving.');
    assert.equal(await page.inputValue('#recipes'), 'Alone=Only this.');
  });

  test('style analysis gives the four preferences', async () => {
    const cases = [
      ['one two three four five six seven eight nine', 'Add at least ten words for a style sample.'],
      ['one two three four five six seven eight nine ten',
        'Use short sentences. Avoid contractions. Avoid exclamations. Keep each thought together.'],
      // Surrounding line feeds are trimmed away first.
      ['\n\none two three four five six seven eight nine ten\n',
        'Use short sentences. Avoid contractions. Avoid exclamations. Keep each thought together.'],
      // 28 words in 2 sentences.
      ["We don't ship on Fridays because the build takes far too long to finish there!\n" +
        'The team agreed to move the release to Monday morning after the review.',
      'Use medium-length sentences. Use natural contractions. Allow an occasional exclamation. Prefer short paragraphs.'],
      // 23 words in 2 sentences: 11.5 rounds up to 12.
      ['Alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo. ' +
        'Lima mike november oscar papa quebec romeo sierra tango uniform victor whiskey.',
      'Use medium-length sentences. Avoid contractions. Avoid exclamations. Keep each thought together.'],
      // 22 words in one sentence, a typographic apostrophe.
      ['It’s a long day of work and we keep going through the night until the very last task is done for good',
        'Use longer, connected sentences. Use natural contractions. Avoid exclamations. Keep each thought together.'],
      // An apostrophe after a word is not a contraction.
      ["The dogs' bowls and the cats' toys were all over the floor again today",
        'Use medium-length sentences. Avoid contractions. Avoid exclamations. Keep each thought together.'],
      // Runs of marks end one sentence each: 10 words in 5 sentences.
      ['Why? Really?! Yes... No. Fine, go on then, ok now',
        'Use short sentences. Avoid contractions. Allow an occasional exclamation. Keep each thought together.'],
    ];
    for (const [sample, want] of cases) {
      await page.fill('#style', 'unchanged');
      await page.fill('#sample', sample);
      await mark();
      await page.click('#analyze');
      await page.waitForFunction(() => document.getElementById('status').textContent !== '-');
      if (want.startsWith('Add at least')) {
        assert.equal(await status(), want);
        assert.equal(await page.inputValue('#style'), 'unchanged');
        assert.equal(await page.inputValue('#sample'), sample);
      } else {
        assert.equal(await page.inputValue('#style'), want, JSON.stringify(sample));
        assert.equal(await page.inputValue('#sample'), '');
        assert.equal(await status(), 'Sample cleared. Review the preferences and save.');
      }
    }
  });

  test('"My style" follows the saved style, not the analysed one', async () => {
    const { cloud } = world;
    const savedRecipes = stored('recipes.txt');
    await page.fill('#sample', 'one two three four five six seven eight nine ten');
    await page.click('#analyze');
    const analysed = 'Use short sentences. Avoid contractions. Avoid exclamations. Keep each thought together.';
    assert.equal(stored('style'), 'Use short sentences.');

    // Before saving, a "My style" edit still carries the saved style.
    await cloud.answer('chat/completions', { chat: 'Styled.', finish: 'stop' });
    const editWith = async () => {
      await page.click('nav button:text-is("ZarurIre")');
      await page.evaluate(() => {
        const pad = document.getElementById('pad');
        pad.value = 'some text to restyle';
        pad.setSelectionRange(0, 9);
      });
      await page.selectOption('#recipe', 'My style');
      await cloud.clear();
      await page.click('#apply');
      await page.waitForSelector('#preview[open]');
      await answerPreview(page, 'reject');
      const chats = (await cloud.requests()).filter((r) => r.path.endsWith('chat/completions'));
      assert.equal(chats.length, 1);
      await page.click('nav button:text-is("Writing tools")');
      return JSON.parse(chats[0].json.messages[1].content).edit;
    };
    assert.equal(await editWith(), kMyStyle + 'Use short sentences.');

    // Saving trims the style, stores it and updates the recipe at once,
    // also the instruction shown for it.
    await page.fill('#style', `  ${analysed}  `);
    await mark();
    await page.click('#saveStyle');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved on this device.');
    assert.equal(stored('style'), analysed);
    assert.equal(await page.inputValue('#instruction'), kMyStyle + analysed);
    assert.equal(await editWith(), kMyStyle + analysed);
    assert.equal(stored('recipes.txt'), savedRecipes);

    // A style the server refuses leaves the recipe as it was.
    await page.evaluate(() => { document.getElementById('style').value = 'x'.repeat(221); });
    await mark();
    await page.click('#saveStyle');
    await page.waitForFunction((m) => document.getElementById('status').textContent === m, kRefused);
    assert.equal(stored('style'), analysed);
    assert.equal(await editWith(), kMyStyle + analysed);
  });

  test('macros are saved unchanged; a bad line is refused by the server', async () => {
    const text = 'daily note=Notes for {{date}}\n# comment\n\nsign off = Best regards \n';
    await page.fill('#macros', text);
    await mark();
    await page.click('#saveMacros');
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved on this device.');
    assert.equal(stored('snippets.txt'), text);
    await page.fill('#macros', 'no equals');
    await mark();
    await page.click('#saveMacros');
    await page.waitForFunction((m) => document.getElementById('status').textContent === m, kRefused);
    assert.equal(stored('snippets.txt'), text);
  });
});
