// The project context in real Chromium against the real Studio: a project
// folder chosen through the folder chooser (a real directory on disk), tool
// detection and its summary, file tags typed and spoken, and the local index
// of symbol and package names read from chosen source files.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test, before, after, afterEach } from 'node:test';
import { dictateOnce, eventually, pageWorld, pausedSpeech, noPageErrors } from './harness.mjs';

// A directory tree: path → content.
function tree(root, entries) {
  fs.rmSync(root, { recursive: true, force: true });
  for (const [name, content] of Object.entries(entries)) {
    const file = path.join(root, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
  return root;
}

const source = (name, text) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(text) });

describe('project context', () => {
  afterEach(noPageErrors);
  let world;
  let page;
  let scratch;

  before(async () => {
    world = await pageWorld(pausedSpeech());
    ({ page } = world);
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'voxlet-project-'));
  });

  after(async () => {
    fs.rmSync(scratch, { recursive: true, force: true });
    await world?.close();
  });

  const status = () => page.textContent('#status');
  const padValue = () => page.inputValue('#pad');
  const setPad = (text) => page.evaluate((t) => {
    const pad = document.getElementById('pad');
    pad.value = t;
    pad.setSelectionRange(t.length, t.length);
  }, text);
  const options = (list) => page.$$eval(`#${list} option`, (all) => all.map((o) => [o.value, o.textContent]));
  let chosenPaths = [];
  // Chooses a folder; `chosenPaths` are the paths the browser handed over.
  const choose = async (root) => {
    await page.evaluate(() => {
      document.getElementById('folder').addEventListener('change', (event) => {
        window.chosenPaths = Array.from(event.target.files, (file) => file.webkitRelativePath);
      }, { once: true, capture: true });
    });
    await page.setInputFiles('#folder', root);
    chosenPaths = await page.evaluate(() => window.chosenPaths);
  };
  // Chooses files to index and waits for the page's answer.
  const index = async (list) => {
    await page.evaluate(() => { document.getElementById('status').textContent = ''; });
    await page.setInputFiles('#source', list);
    await eventually(async () => (await status()) !== '', 'the index');
    return status();
  };

  test('which paths are kept', async () => {
    const cases = [
      // chosen path, kept as
      ['p/src/main.go', 'src/main.go'],
      ['p/top.txt', 'top.txt'],
      ['p', null],
      ['p/.env', null],
      ['p/src/.hidden/x.go', null],
      ['p/a/node_modules/b.js', null],
      ['p/dist/a.js', null],
      ['p/vendor/a.go', null],
      ['p/target/a.rs', null],
      ['p/a/target/b.rs', null],
      ['p/distance/a.go', 'distance/a.go'],
      ['p/my_vendor/a.go', 'my_vendor/a.go'],
      ['p/dist', 'dist'],
      ['p/odd\nname.go', null],
      ['p/odd\rname.go', null],
      ['p/file.with.dots.go', 'file.with.dots.go'],
    ];
    const got = await page.evaluate(
      (list) => list.map(([chosen]) => studio.projectIndex.keptPaths([chosen])[0] ?? null), cases);
    assert.deepEqual(got, cases.map((c) => c[1]));
    assert.deepEqual(await page.evaluate(() => [
      studio.projectIndex.projectTools(['build.gradle', 'a/Cargo.toml', 'tsconfig.json', 'x/pyproject.toml', 'go.mod']),
      studio.projectIndex.projectTools(['GO.MOD', 'dockerfile', 'package.json.bak']),
    ]), [['Go', 'Python', 'Rust', 'TypeScript', 'Gradle'], []]);
  });

  test('a chosen folder: kept paths, tools, summary and file tags', async () => {
    await choose(tree(path.join(scratch, 'shop'), {
      'go.mod': 'module shop\n',
      'package.json': '{}',
      'Dockerfile': 'FROM scratch\n',
      'CMakeLists.txt': '',
      'cmd/api/main.go': 'package main\n',
      'cmd/worker/main.go': 'package main\n',
      'src/app.js': '',
      'docs/release notes.md': '',
      'web/dist/bundle.js': '',
      'dist/out.js': '',
      'node_modules/left-pad/index.js': '',
      'lib/node_modules/x/y.js': '',
      'vendor/dep/dep.go': '',
      'target/debug/app.rs': '',
      '.git/config': '',
      'src/.env': '',
      'src/.cache/app.js': '',
      'distance.go': '',
      'my.vendor/ok.go': '',
    }));
    assert.ok(chosenPaths.includes('shop/.git/config') && chosenPaths.includes('shop/node_modules/left-pad/index.js'));
    const kept = ['CMakeLists.txt', 'Dockerfile', 'cmd/api/main.go', 'cmd/worker/main.go', 'distance.go',
      'docs/release notes.md', 'go.mod', 'my.vendor/ok.go', 'package.json', 'src/app.js'];
    assert.deepEqual((await page.evaluate(() => studio.project.files)).sort(), kept);
    assert.equal(await page.textContent('#fileNote'),
      '10 project paths available locally. Say “tag file main dot go”.');
    assert.equal(await page.textContent('#projectSummary'), 'Detected project tools: Go, Node.js, Docker, CMake');
    assert.equal(await page.isVisible('#projectSummary'), true);
    assert.equal(await page.isVisible('#contextLine'), true);
    assert.equal(await page.isChecked('#includeProject'), false);
    assert.equal(await page.inputValue('#folder'), '');

    // Suggestions: the paths holding the typed text, any case.
    await page.fill('#filename', 'MAIN');
    assert.deepEqual((await options('files')).map(([p]) => p).sort(), ['cmd/api/main.go', 'cmd/worker/main.go']);

    // Typed tags: a known path, with a space in double quotes; others refused.
    await setPad('see ');
    await page.fill('#filename', 'docs/release notes.md');
    await page.click('#tag');
    assert.equal(await padValue(), 'see @"docs/release notes.md"');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pad');
    await page.fill('#filename', 'src/app.j');
    await page.click('#tag');
    assert.equal(await status(), 'Choose a project file first.');
    await page.fill('#filename', 'src/app.js');
    await page.click('#tag');
    assert.equal(await padValue(), 'see @"docs/release notes.md" @src/app.js');

    // Spoken tags: a unique name becomes its tag, two main.go files stay as spoken.
    const spoken = await page.evaluate(() => [
      studio.project.tags('open tag file main dot go now'),
      studio.project.tags('Tag File APP dot JS and tag file app.js.'),
      studio.project.tags('tag file distance dot go'),
      studio.project.tags('tag file ok dot go, tag file missing dot go'),
      studio.project.tags('stag file app dot js'),
    ]);
    assert.deepEqual(spoken, [
      'open tag file main dot go now',
      '@src/app.js and @src/app.js.',
      '@distance.go',
      '@my.vendor/ok.go, tag file missing dot go',
      'stag file app dot js',
    ]);
  });

  test('a spoken tag in a dictation, and a folder without tools', async () => {
    await choose(tree(path.join(scratch, 'tool'), {
      'cmd/api/main.go': 'package main\n',
      'README.md': '',
      'go.mod.txt': '',
    }));
    assert.equal(await page.textContent('#fileNote'), '3 project paths available locally. Say “tag file main dot go”.');
    assert.equal(await page.textContent('#projectSummary'), '');
    assert.equal(await page.isHidden('#projectSummary'), true);
    assert.equal(await page.isHidden('#contextLine'), true);

    const dictated = await dictateOnce(world, 'Please review tag file main dot go today');
    assert.match(dictated, /^Please review @cmd\/api\/main\.go today/);
  });

  test('the symbol index: limits, sources, manifests and insertion', async () => {
    const long = 'n'.repeat(89);
    const tooLong = 'm'.repeat(90);
    const good = [
      source('package.json', JSON.stringify({
        dependencies: { react: '18', zod: '3', x: '1' },
        devDependencies: { vitest: '1', react: '18' },
      })),
      source('app.ts', [
        'export default async function loadCart() {}',
        '  function f() {}',
        `function ${long}() {}`,
        `function ${tooLong}() {}`,
        'export const saveCart = async (cart) => cart;',
        'const total=(a, b)=>a + b;',
        'let notArrow = compute(1);',
        'class Widget {}',
        'export class react {}',
      ].join('\n')),
      source('jobs.py', 'class Job:\n    def run_job(self):\n        pass\n'),
      source('server.go', 'func (s *Server) Serve(addr string) error {\nfunc helper() {}\n'),
      source('lib.rs', 'pub fn parse_line(s: &str) {}\npub async fn fetch_all() {}\n'),
      source('README.md', 'function readmeOnly() {}\n'),
      source('Widget.JSX', 'function fromUpperCase() {}\n'),
    ];
    assert.equal(await index(good), '15 local symbols and packages. Choose a name to insert.');
    assert.deepEqual(await page.evaluate(() => Array.from(studio.project.symbols)), [
      ['react', 'package'], ['zod', 'package'], ['vitest', 'package'],
      ['loadCart', 'app.ts'], [long, 'app.ts'], ['Widget', 'app.ts'], ['saveCart', 'app.ts'], ['total', 'app.ts'],
      ['Job', 'jobs.py'], ['run_job', 'jobs.py'],
      ['Serve', 'server.go'], ['helper', 'server.go'],
      ['parse_line', 'lib.rs'], ['fetch_all', 'lib.rs'],
      ['fromUpperCase', 'Widget.JSX'],
    ]);
    assert.equal(await page.inputValue('#source'), '');

    await page.click('details summary');
    await page.fill('#symbol', 'CART');
    assert.deepEqual(await options('symbols'), [['loadCart', 'app.ts'], ['saveCart', 'app.ts']]);
    await setPad('call');
    await page.fill('#symbol', 'saveCar');
    await page.click('#addSymbol');
    assert.equal(await status(), 'Choose a symbol from the local index.');
    await page.fill('#symbol', 'saveCart');
    await page.click('#addSymbol');
    assert.equal(await padValue(), 'call saveCart');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pad');

    // Refusals keep the index.
    const many = Array.from({ length: 61 }, (_, i) => source(`m${i}.py`, `def f${i}x(): pass\n`));
    assert.equal(await index(many), 'Select up to 60 files and 3 MB at a time.');
    assert.equal(await index([source('big.py', 'x'.repeat(3000001))]), 'Select up to 60 files and 3 MB at a time.');
    assert.equal(await index([source('ok.py', 'def kept_name(): pass\n'), source('package.json', '{"dependencies": {')]), 'Could not read those files. Check the package manifest.');
    assert.equal(await page.evaluate(() => studio.project.symbols.has('saveCart') &&
      !studio.project.symbols.has('kept_name')), true);

    // Sixty files are accepted.
    assert.equal(await index(many.slice(0, 60)), '60 local symbols and packages. Choose a name to insert.');
    await page.fill('#symbol', '');
    assert.equal((await options('symbols')).length, 50);

    // A new project folder empties the index.
    await choose(tree(path.join(scratch, 'empty'), { 'a.txt': '' }));
    assert.equal(await page.evaluate(() => studio.project.symbols.size), 0);
    assert.equal(await page.inputValue('#symbol'), '');
    assert.deepEqual(await options('symbols'), []);
  });
});
