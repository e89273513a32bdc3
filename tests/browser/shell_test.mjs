// The page shell in real Chromium against the real Studio: what shows at
// load, the tabs, hidden elements, the narrow layout, and the page's own
// requests.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test, before, after, afterEach } from 'node:test';
import { artefacts, browserFor, openPage, pausedSpeech, startCloud, startStudio, noPageErrors, watchErrors } from './harness.mjs';

const kSections = ['write', 'learn', 'tools', 'log', 'options'];

// Which sections and elements are displayed, and which tab is pressed.
function shown(page, ids) {
  return page.evaluate((list) => Object.fromEntries(list.map((id) => {
    const el = document.getElementById(id);
    return [id, getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0];
  })), ids);
}

function pressed(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('nav button'))
    .map((b) => [b.textContent, b.getAttribute('aria-pressed')]));
}

describe('page shell', () => {
  afterEach(noPageErrors);
  let cloud;
  let studio;
  let browser;
  let page;
  const stateRequests = [];

  before(async () => {
    cloud = await startCloud();
    studio = await startStudio({ cloud });
    browser = await browserFor(pausedSpeech());
    page = watchErrors(await browser.context.newPage());
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/state') stateRequests.push(request);
    });
    await page.goto(studio.address);
    await page.waitForFunction(() => document.getElementById('connection').textContent !== 'Connecting…');
  });

  after(async () => {
    await page?.close();
    await studio?.close();
    await cloud?.close();
  });

  test('at load only the write section shows and its tab is pressed', async () => {
    const visible = await shown(page, [...kSections, 'keybox', 'draft', 'suggestion', 'retryBox',
      'contextLine', 'projectSummary', 'report', 'folder', 'source', 'recipeFile']);
    assert.deepEqual(visible, {
      write: true, learn: false, tools: false, log: false, options: false,
      keybox: false, draft: false, suggestion: false, retryBox: false,
      contextLine: false, projectSummary: false, report: false,
      folder: false, source: false, recipeFile: false,
    });
    assert.deepEqual(await pressed(page), [
      ['ZarurIre', 'true'], ['Dictionary', 'false'], ['Writing tools', 'false'],
      ['History & usage', 'false'], ['Settings', 'false'],
    ]);
    assert.equal(await page.title(), 'Mossvale XP · Studio');
    // The start-up ends by naming where the audio goes.
    assert.equal(await page.textContent('#status'), 'Audio goes to Groq. Live mode sends audio as you pause.');
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById('record').disabled, document.getElementById('cancel').disabled,
      document.getElementById('undo').disabled, document.getElementById('live').checked,
      document.getElementById('count').textContent, document.getElementById('mode').textContent,
      document.getElementById('clock').textContent]),
    [false, true, true, true, '0 words', 'Ready', '00:00']);
  });

  test('every tab shows only its section and is the only one pressed', async () => {
    const tabs = [['Dictionary', 'learn'], ['Writing tools', 'tools'], ['History & usage', 'log'],
      ['Settings', 'options'], ['ZarurIre', 'write']];
    for (const [label, section] of tabs) {
      await page.click(`nav button:text-is("${label}")`);
      const visible = await shown(page, kSections);
      assert.deepEqual(visible, Object.fromEntries(kSections.map((id) => [id, id === section])), label);
      const states = await pressed(page);
      assert.deepEqual(states.map(([text, value]) => [text, value === 'true']),
        states.map(([text]) => [text, text === label]), label);
    }
  });

  test('a hidden element stays hidden where another rule gives it a display', async () => {
    for (const id of ['contextLine', 'projectSummary', 'draft', 'retryBox']) {
      const display = await page.evaluate((which) => {
        const el = document.getElementById(which);
        const hiddenDisplay = getComputedStyle(el).display;
        el.hidden = false;
        const openDisplay = getComputedStyle(el).display;
        el.hidden = true;
        return [hiddenDisplay, openDisplay];
      }, id);
      assert.equal(display[0], 'none', id);
      assert.notEqual(display[1], 'none', id);
    }
    // The label of the project line is a block of its own when shown.
    assert.equal(await page.evaluate(() => {
      const el = document.getElementById('contextLine');
      el.hidden = false;
      const display = getComputedStyle(el).display;
      el.hidden = true;
      return display;
    }), 'block');
  });

  test('the page calls the API with its token, reaches /state and leaves the address bar', async () => {
    assert.equal(stateRequests.length, 1);
    const request = stateRequests[0];
    assert.equal(request.method(), 'POST');
    const headers = await request.allHeaders();
    assert.equal(headers['x-mossvale'], studio.token);
    assert.equal(headers.origin, studio.origin);
    assert.equal(headers['x-offline'], '0');
    const response = await request.response();
    assert.equal(response.status(), 200);
    const state = await response.json();
    assert.equal(state.linux, true);
    assert.equal(await page.textContent('#connection'), 'Local session');
    // The fragment left the address bar; the tab keeps the token.
    assert.equal(page.url(), `${studio.origin}/`);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('session')), studio.token);
  });

  test('wide and narrow layouts', async () => {
    const layout = () => page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const bar = document.getElementById('wave').parentElement;
      const others = Array.from(bar.children).filter((el) => el.id !== 'wave');
      const wave = box(document.getElementById('wave'));
      return {
        subtitle: getComputedStyle(document.querySelector('header span')).display !== 'none',
        // After every other item in reading order: on an earlier line, or
        // to its left on the same line.
        waveLast: others.every((el) => {
          const b = box(el);
          const sameLine = Math.abs((b.top + b.bottom) / 2 - (wave.top + wave.bottom) / 2) < 12;
          return sameLine ? b.right <= wave.left : b.bottom <= wave.top + 1;
        }),
        waveBetween: box(document.getElementById('cancel')).right <= wave.left &&
          wave.right <= box(document.getElementById('clock')).left,
        waveShare: wave.width / box(bar).width,
        mainRadius: getComputedStyle(document.querySelector('main')).borderTopLeftRadius,
      };
    });
    await page.setViewportSize({ width: 1280, height: 900 });
    const wide = await layout();
    assert.equal(wide.subtitle, true);
    assert.equal(wide.waveBetween, true);
    assert.equal(wide.waveLast, false);
    assert.equal(wide.mainRadius, '10px');
    await page.screenshot({ path: path.join(artefacts, 'studio-1280.png'), fullPage: true });

    await page.setViewportSize({ width: 400, height: 860 });
    const narrow = await layout();
    assert.equal(narrow.subtitle, false);
    assert.equal(narrow.waveLast, true);
    assert.ok(narrow.waveShare > 0.5 && narrow.waveShare < 0.6, `canvas share ${narrow.waveShare}`);
    assert.equal(narrow.mainRadius, '0px');
    await page.screenshot({ path: path.join(artefacts, 'studio-400.png'), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test('a second tab without the fragment fails every call with "Reopen Studio"', async () => {
    const other = await openPage(browser, { address: `${studio.origin}/` });
    try {
      assert.equal(await other.textContent('#status'), 'Reopen Studio');
      assert.equal(await other.textContent('#connection'), 'Connecting…');
      const failures = await other.evaluate(async () => Promise.all(['ping', 'state', 'journal'].map(
        (path) => studio.api.api(path).then(() => 'answered', (err) => err.message))));
      assert.deepEqual(failures, ['Reopen Studio', 'Reopen Studio', 'Reopen Studio']);
    } finally {
      await other.close();
    }
    // The first tab, reloaded without its fragment, still has its token.
    await page.reload();
    await page.waitForFunction(() => document.getElementById('connection').textContent === 'Local session');
  });
});
