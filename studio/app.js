// The Studio page script. Sections follow the page: request and status line,
// pad, recording, corrections, project, tools, history, settings, start-up.
// Each section keeps its pure helpers (no DOM, no audio) apart from the code
// that touches the page, so tests can call them directly. Elements are found
// only by the ids of index.html.
'use strict';

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Request and status line.

// The token: the address fragment without "#", else what this tab stored.
function readToken(hash, stored) {
  const fromHash = hash.startsWith('#') ? hash.slice(1) : hash;
  return fromHash || stored || '';
}

let token = '';

function say(message) {
  $('status').textContent = message;
}

function offline() {
  return $('engine').value === 'offline';
}

function isBytes(data) {
  return data instanceof Blob || data instanceof ArrayBuffer || ArrayBuffer.isView(data);
}

// One API call. A reply that is not a success throws the server's message.
async function api(path, data, signal) {
  const headers = {
    'X-Mossvale': token,
    'X-Session-Key': offline() ? '' : $('key').value.trim(),
    'X-Offline': offline() ? '1' : '0',
  };
  const body = isBytes(data) ? data : JSON.stringify(data === undefined ? {} : data);
  const reply = await fetch('/' + path.replace(/^\//, ''), { method: 'POST', headers, body, signal });
  if (!reply.ok) throw new Error((await reply.text()).trim());
  return reply.json();
}

// Makes a click on the element run the handler; its errors go to the status line.
function action(id, handler) {
  $(id).addEventListener('click', async () => {
    try {
      await handler();
    } catch (err) {
      say(err.message);
    }
  });
}

async function persist(name, value) {
  await api('save', { name, value });
  say('Saved on this device.');
}

// ---------------------------------------------------------------------------
// Navigation.

function tabButtons() {
  return Array.from(document.querySelectorAll('nav button'));
}

function showPage(page) {
  for (const button of tabButtons()) {
    const on = button.dataset.page === page;
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    $(button.dataset.page).hidden = !on;
  }
  if (page === 'log') journal().catch((err) => say(err.message));
}

// ---------------------------------------------------------------------------
// History (filled in with the history view).

async function journal() {}

// ---------------------------------------------------------------------------
// Start-up.

async function init() {
  const state = await api('state');
  $('connection').textContent = 'Local session';
  $('engine').value = state.engine || 'groq';
  $('keybox').hidden = Boolean(state.ready) || offline();
  $('verifyRow').hidden = !state.linux;
}

function boot() {
  token = readToken(location.hash, sessionStorage.getItem('session'));
  if (token) sessionStorage.setItem('session', token);
  history.replaceState(null, '', '/');
  for (const button of tabButtons()) {
    button.addEventListener('click', () => showPage(button.dataset.page));
  }
  init().catch((err) => say(err.message));
}

boot();
