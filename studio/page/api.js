// The Studio's API: the session token and one POST per call.
import { $, say } from './shell.js';

// The token: the address fragment without "#", else what this tab stored.
export function readToken(hash, stored) {
  const fromHash = hash.startsWith('#') ? hash.slice(1) : hash;
  return fromHash || stored || '';
}

let token = '';

// Takes the token from the address (or this tab's storage) and keeps it for
// the tab; the token leaves the address bar and the history.
export function openSession() {
  token = readToken(location.hash, sessionStorage.getItem('session'));
  if (token) sessionStorage.setItem('session', token);
  history.replaceState(null, '', '/');
}

export function offline() {
  return $('engine').value === 'offline';
}

function isBytes(data) {
  return data instanceof Blob || data instanceof ArrayBuffer || ArrayBuffer.isView(data);
}

// One API call: POST to "/" + path (which may carry a query). Bytes go as they
// are, anything else as JSON. A reply that is not a success throws the
// server's message.
export async function api(path, data, signal) {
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

export async function persist(name, value) {
  await api('save', { name, value });
  say('Saved on this device.');
}
