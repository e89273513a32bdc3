// The project index, imported from the page's own module.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keptPaths, projectTools, spokenTags, symbolIndex, tag } from '../../studio/page/projectIndex.js';

test('kept paths drop the chosen folder, hidden and generated parts, and line breaks', () => {
  const chosen = [
    'proj/go.mod', 'proj/cmd/api/main.go', 'proj/.git/config', 'proj/src/.cache/x.js',
    'proj/node_modules/a/index.js', 'proj/web/node_modules/b.js', 'proj/dist/app.js', 'proj/vendor/x.go',
    'proj/target/debug/app', 'proj/my.vendor/ok.go', 'proj/distance.go', 'proj/line\nbreak.go', 'top-level-file',
    'proj/docs/release notes.md',
  ];
  assert.deepEqual(keptPaths(chosen),
    ['go.mod', 'cmd/api/main.go', 'my.vendor/ok.go', 'distance.go', 'docs/release notes.md']);
});

test('tools are found by their marker file anywhere, in the table order', () => {
  assert.deepEqual(projectTools(['web/tsconfig.json', 'Dockerfile', 'go.mod', 'x/package.json']),
    ['Go', 'Node.js', 'TypeScript', 'Docker']);
  assert.deepEqual(projectTools(['GO.MOD', 'dockerfile', 'go.mod.bak', 'src/go.mods']), []);
});

test('spoken tags name one kept path, whatever the case; otherwise the words stay', () => {
  const paths = ['cmd/api/main.go', 'cmd/worker/main.go', 'src/app.js', 'docs/release notes.md', 'distance.go'];
  const cases = [
    ['see tag file distance dot go now', 'see @distance.go now'],
    ['Tag File APP dot JS', '@src/app.js'],
    ['tag file app.js.', '@src/app.js.'],
    ['tag file main dot go', 'tag file main dot go'],     // two of that name
    ['tag file gone dot go', 'tag file gone dot go'],
    ['stag file app dot js', 'stag file app dot js'],
    ['tag file distance dot go and tag file app dot js', '@distance.go and @src/app.js'],
  ];
  for (const [spoken, want] of cases) assert.equal(spokenTags(spoken, paths), want, spoken);
  assert.equal(spokenTags('tag file distance dot go', []), 'tag file distance dot go');
  assert.equal(tag('docs/release notes.md'), '@"docs/release notes.md"');
  assert.equal(tag('src/app.js'), '@src/app.js');
});

test('the symbol index: manifest packages, declared names, the first source of a name', () => {
  const manifest = JSON.stringify({
    dependencies: { react: '^18', lodash: '4' },
    devDependencies: { vitest: '1', react: '^18' },
    peerDependencies: { ignored: '1' },
  });
  const python = 'def load_cart(x):\n    pass\nclass Cart:\n    async def save(self): pass\n';
  const go = 'func (c *Cart) Total() int {\n}\nfunc main() {}\n';
  const js = 'export async function fetchCart() {}\nconst addItem = async (cart, item) => cart;\n' +
    'let notAFunction = 3;\n  export default class Shop {}\nfunction x() {}\n';
  const rust = 'pub fn render_cart() {}\n';
  const index = symbolIndex([
    { name: 'package.json', text: manifest },
    { name: 'cart.py', text: python },
    { name: 'cart.go', text: go },
    { name: 'shop.ts', text: js },
    { name: 'render.rs', text: rust },
    { name: 'again.py', text: 'def load_cart(): pass\n' },
    { name: 'notes.txt', text: null },
  ]);
  assert.deepEqual(Array.from(index), [
    ['react', 'package'], ['lodash', 'package'], ['vitest', 'package'],
    ['load_cart', 'cart.py'], ['Cart', 'cart.py'], ['save', 'cart.py'],
    ['Total', 'cart.go'], ['main', 'cart.go'],
    ['fetchCart', 'shop.ts'], ['Shop', 'shop.ts'], ['addItem', 'shop.ts'],
    ['render_cart', 'render.rs'],
  ]);
  const lengths = symbolIndex([{ name: 'a.py', text: `def x(): pass\ndef ${'n'.repeat(89)}(): pass\ndef ${'m'.repeat(90)}(): pass\n` }]);
  assert.deepEqual(Array.from(lengths.keys()), ['n'.repeat(89)]);
  assert.throws(() => symbolIndex([{ name: 'package.json', text: '{ not json' }]), SyntaxError);
});
