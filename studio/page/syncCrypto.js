// The sync file's cryptography: a key from the passphrase, and the sealed
// dictionary as salt, initialisation vector and AES-GCM ciphertext.

const kSyncIterations = 600000;
export const kSaltBytes = 16;
const kIvBytes = 12;
const kDamagedMessage = 'Wrong passphrase or damaged sync file. Nothing was written.';

// An AES-256-GCM key from the passphrase: PBKDF2 with SHA-256.
export async function syncKey(passphrase, salt) {
  const material = await crypto.subtle.importKey('raw', new TextEncoder().encode(passphrase), 'PBKDF2', false,
    ['deriveKey']);
  return crypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: kSyncIterations }, material,
    { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

// The sync file's bytes: salt, a new initialisation vector, then the
// ciphertext of the text with its tag.
export async function sealRules(key, salt, text) {
  const iv = crypto.getRandomValues(new Uint8Array(kIvBytes));
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key,
    new TextEncoder().encode(text)));
  const out = new Uint8Array(kSaltBytes + kIvBytes + sealed.length);
  out.set(salt, 0);
  out.set(iv, kSaltBytes);
  out.set(sealed, kSaltBytes + kIvBytes);
  return out;
}

// The dictionary text of a sync file; a wrong key or damaged bytes throw.
export async function openRules(key, bytes) {
  if (bytes.length < kSaltBytes + kIvBytes + 16) throw new Error(kDamagedMessage);
  let plain;
  try {
    plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: bytes.slice(kSaltBytes, kSaltBytes + kIvBytes) }, key,
      bytes.slice(kSaltBytes + kIvBytes));
  } catch {
    throw new Error(kDamagedMessage);
  }
  return new TextDecoder().decode(plain);
}
