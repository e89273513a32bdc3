// Sync benchmark: the time one encrypted folder sync of a 64000-byte
// dictionary takes in the Studio page, in Debian's chromium against the real
// Studio (the folder is one in the page's private file system).
//
//   VOXLET_BINARY=build/voxlet FAKE_CLOUD=build/fake_cloud \
//   BROWSER_PACK=build/browser_pack BROWSER_ARTEFACTS=build/browser-artefacts \
//   node bench/sync_bench.mjs [RUNS]
//
// Each run is timed inside the page with its performance clock, from the call
// of sync() to its end: the folder read, the key derivation (PBKDF2, 600000
// rounds), decryption, merge, encryption, the file write and the save through
// /save. The first run creates the file; the others merge with it. The key
// derivation alone is timed the same way, as the floor the sync cannot go under.
import {
  closeBrowsers, browserFor, openPage, startCloud, startStudio,
} from '../tests/browser/harness.mjs';

const runs = Number(process.argv[2] ?? 7);

// Rules "wordN=PreferredN" up to exactly 64000 bytes.
function dictionary() {
  const lines = [];
  let size = -1;
  for (let i = 0; ; i++) {
    const line = `word${i}x=Preferred${i}`;
    if (size + 1 + line.length > 64000) break;
    lines.push(line);
    size += 1 + line.length;
  }
  const filler = 64000 - size - 1 - 'zz='.length;
  if (filler > 0) lines.push('zz=' + 'z'.repeat(filler));
  return lines.join('\n');
}

const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const cloud = await startCloud();
const studio = await startStudio({ cloud });
const page = await openPage(await browserFor(), studio);
try {
  const text = dictionary();
  const result = await page.evaluate(async ([value, count]) => {
    window.showDirectoryPicker = async () => (await navigator.storage.getDirectory())
      .getDirectoryHandle('bench', { create: true });
    await studio.corrections.saveRules(value);
    const syncs = [];
    for (let i = 0; i < count; i++) {
      document.getElementById('pass').value = 'a passphrase for the bench';
      const t0 = performance.now();
      await studio.corrections.sync();
      syncs.push(performance.now() - t0);
      if (document.getElementById('status').textContent !== 'Merged corrections with the encrypted folder file.') {
        throw new Error(document.getElementById('status').textContent);
      }
    }
    const keys = [];
    for (let i = 0; i < count; i++) {
      const t0 = performance.now();
      await studio.syncCrypto.syncKey('a passphrase for the bench', crypto.getRandomValues(new Uint8Array(16)));
      keys.push(performance.now() - t0);
    }
    return { syncs, keys, bytes: new TextEncoder().encode(studio.corrections.rules).length };
  }, [text, runs]);
  const round = (ms) => Number(ms.toFixed(1));
  console.log(JSON.stringify({
    dictionaryBytes: result.bytes,
    runs,
    syncMedianMs: round(median(result.syncs)),
    syncMs: result.syncs.map(round),
    keyDerivationMedianMs: round(median(result.keys)),
    syncOverKeyDerivation: Number((median(result.syncs) / median(result.keys)).toFixed(2)),
  }, null, 1));
} finally {
  await page.close();
  await studio.close();
  await cloud.close();
  await closeBrowsers();
}
