// The sync file's cryptography, imported from the page's own module (Node's
// WebCrypto is the browser's API).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { kSaltBytes, openRules, sealRules, syncKey } from '../../studio/page/syncCrypto.js';

const kDamaged = { message: 'Wrong passphrase or damaged sync file. Nothing was written.' };
const salt = new Uint8Array(kSaltBytes).fill(7);

test('a sealed dictionary opens with the same passphrase and salt, and with nothing else', async () => {
  const key = await syncKey('correct horse battery', salt);
  const text = 'teh=the\nnaïve=naive';
  const sealed = await sealRules(key, salt, text);
  // Salt, a 12-byte initialisation vector, the ciphertext, a 16-byte tag.
  assert.deepEqual(sealed.slice(0, kSaltBytes), salt);
  assert.equal(sealed.length, kSaltBytes + 12 + new TextEncoder().encode(text).length + 16);
  assert.equal(await openRules(key, sealed), text);
  // Each seal draws a new initialisation vector.
  const again = await sealRules(key, salt, text);
  assert.notDeepEqual(again.slice(kSaltBytes, kSaltBytes + 12), sealed.slice(kSaltBytes, kSaltBytes + 12));
  assert.equal(await openRules(key, again), text);

  const otherPassphrase = await syncKey('correct horse battery!', salt);
  await assert.rejects(openRules(otherPassphrase, sealed), kDamaged);
  const otherSalt = await syncKey('correct horse battery', new Uint8Array(kSaltBytes).fill(8));
  await assert.rejects(openRules(otherSalt, sealed), kDamaged);
});

test('damaged or short files are refused with the same message', async () => {
  const key = await syncKey('correct horse battery', salt);
  const sealed = await sealRules(key, salt, '');
  assert.equal(await openRules(key, sealed), '');
  for (const at of [kSaltBytes, kSaltBytes + 12, sealed.length - 1]) {
    const flipped = sealed.slice();
    flipped[at] ^= 1;
    await assert.rejects(openRules(key, flipped), kDamaged, `byte ${at} flipped`);
  }
  await assert.rejects(openRules(key, sealed.slice(0, sealed.length - 1)), kDamaged);
  await assert.rejects(openRules(key, new Uint8Array(0)), kDamaged);
});
