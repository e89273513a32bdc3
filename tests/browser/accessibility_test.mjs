// The Studio page for a keyboard and a screen reader: an automated audit
// (axe-core) of every tab, in the state the page loads in and with the
// elements it hides until needed shown; every control reached and used with
// the keyboard alone; the status line announced as a live region.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { describe, test, before, after } from 'node:test';
import { browserFor, openPage, startCloud, startStudio } from './harness.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const kTabs = [['ZarurIre', 'write'], ['Dictionary', 'learn'], ['Writing tools', 'tools'],
  ['History & usage', 'log'], ['Settings', 'options']];

// Elements the page keeps hidden until they have something to say.
const kHiddenUntilNeeded = ['keybox', 'draft', 'suggestion', 'retryBox', 'contextLine', 'projectSummary', 'report'];

// Each violation as "rule: target, target, ...", so that a failure names them.
async function audit(page) {
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  return violations;
}

async function showTab(page, label) {
  await page.click(`nav button:text-is("${label}")`);
}

// The controls of the visible part of the page that a keyboard user must
// reach, in document order, each named by its id or its text.
function visibleControls(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('main button, main input, main select, main textarea, main summary'))
    .filter((el) => !el.disabled && el.checkVisibility({ visibilityProperty: true }))
    .map((el) => el.id || el.textContent.trim()));
}

// Presses Tab until focus has gone once round the page (bounded), and
// returns the controls it visited.
async function tabThrough(page) {
  const visited = [];
  for (let i = 0; i < 100; i++) {
    await page.keyboard.press('Tab');
    const id = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      return el.id || el.textContent.trim();
    });
    if (id !== null && visited.includes(id)) break;
    if (id !== null) visited.push(id);
  }
  return visited;
}

describe('accessibility', () => {
  let cloud;
  let studio;
  let page;

  before(async () => {
    cloud = await startCloud();
    studio = await startStudio({ cloud });
    const browser = await browserFor();
    page = await openPage(browser, studio);
    await page.evaluate(axeSource);
  });

  after(async () => {
    if (page) assert.deepEqual(page.errors, []);
    await page?.close();
    await studio?.close();
    await cloud?.close();
  });

  test('the audit finds no violation on any tab, as loaded and with the hidden elements shown', async () => {
    const found = {};
    for (const [label, section] of kTabs) {
      await showTab(page, label);
      found[section] = await audit(page);
    }
    await page.evaluate((ids) => ids.forEach((id) => { document.getElementById(id).hidden = false; }),
      kHiddenUntilNeeded);
    await page.evaluate(() => { document.querySelector('details').open = true; });
    try {
      for (const [label, section] of kTabs) {
        await showTab(page, label);
        found[`${section} with hidden elements shown`] = await audit(page);
      }
      await page.evaluate(() => document.getElementById('preview').showModal());
      found['preview dialog'] = await audit(page);
      await page.evaluate(() => document.getElementById('preview').close());
    } finally {
      await page.evaluate((ids) => ids.forEach((id) => { document.getElementById(id).hidden = true; }),
        kHiddenUntilNeeded);
      await page.evaluate(() => { document.querySelector('details').open = false; });
      await showTab(page, 'ZarurIre');
    }
    const expected = Object.fromEntries(Object.keys(found).map((k) => [k, []]));
    assert.deepEqual(found, expected);
  });

  test('the page has one level-one heading, the window title', async () => {
    const headings = await page.$$eval('h1', (list) => list.map((h) => h.textContent.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(headings, ['Mossvale XP — Speech Studio']);
  });

  test('Tab reaches every control of each tab, and the keyboard switches tabs and opens the project symbols', async () => {
    for (const [label, section] of kTabs) {
      // To the tab's button by Tab alone, then Enter.
      await page.evaluate(() => { document.activeElement?.blur(); window.focus(); });
      let reached = false;
      for (let i = 0; i < 20 && !reached; i++) {
        await page.keyboard.press('Tab');
        reached = await page.evaluate((text) => document.activeElement?.textContent === text, label);
      }
      assert.ok(reached, `the ${label} tab is reached by Tab`);
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate((id) => !document.getElementById(id).hidden, section), true, label);

      const controls = await visibleControls(page);
      const visited = await tabThrough(page);
      const missed = controls.filter((c) => !visited.includes(c));
      assert.deepEqual(missed, [], `${label}: controls Tab never reached`);
    }

    // The project symbols open with Space on their summary, and Tab then
    // reaches what they hold.
    await showTab(page, 'ZarurIre');
    await page.focus('details summary');
    await page.keyboard.press('Space');
    assert.equal(await page.evaluate(() => document.querySelector('details').open), true);
    const visited = await tabThrough(page);
    for (const id of ['indexSource', 'symbol', 'addSymbol']) assert.ok(visited.includes(id), id);
    await page.evaluate(() => { document.querySelector('details').open = false; });
  });

  test('a checkbox and a select are used from the keyboard', async () => {
    await showTab(page, 'Settings');
    await page.focus('#live');
    const before = await page.isChecked('#live');
    await page.keyboard.press('Space');
    assert.equal(await page.isChecked('#live'), !before);
    await page.keyboard.press('Space');
    assert.equal(await page.isChecked('#live'), before);
    await page.focus('#language');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.inputValue('#language'), 'mix');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.inputValue('#language'), 'auto');
    await showTab(page, 'ZarurIre');
  });

  test('the status line is a live region the browser announces, with no role its element forbids', async () => {
    const cdp = await page.context().newCDPSession(page);
    try {
      const { root } = await cdp.send('DOM.getDocument');
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#status' });
      const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
      const property = (name) => nodes[0].properties?.find((p) => p.name === name)?.value.value;
      assert.equal(property('live'), 'polite');
      assert.equal(property('atomic'), true);
    } finally {
      await cdp.detach();
    }
    assert.equal(await page.$eval('#status', (el) => el.localName), 'footer');
  });
});
