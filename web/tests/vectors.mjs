// The WebAssembly library against the native one on every vector of a
// manifest (tests/web/vectors.py writes it): the same records byte for
// byte, in Node and then in Chromium.
//   node vectors.mjs MANIFEST WEB_DIR
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { Sorvel } from '../lib/sorvel.js';
import { checkAll } from './records.js';
import { serve, launch } from './browser.mjs';

const [manifestPath, webDir] = process.argv.slice(2);
const manifest = JSON.parse(await readFile(manifestPath, 'utf8'));
const vectorDir = path.dirname(path.resolve(manifestPath));
const wasm = await readFile(path.join(webDir, 'lib', 'sorvel.wasm'));

function verdict(where, results) {
  const bad = results.filter((r) => !r.same);
  for (const r of bad) {
    console.log(`${where}: ${r.name}: ${r.units} access units, records differ at byte ${r.at} ` +
                `(${r.gotBytes} bytes from WebAssembly, ${r.wantBytes} native)`);
  }
  const units = results.reduce((n, r) => n + r.units, 0);
  console.log(`${where}: ${results.length - bad.length} of ${results.length} vectors the same (${units} access units)`);
  return bad.length === 0 && results.length === manifest.vectors.length;
}

// A fresh instance per vector, as the native side opens one per stream.
let ok = verdict('node', await (async () => {
  const results = [];
  for (const v of manifest.vectors) {
    const s = await Sorvel.create({ wasm });
    results.push(...await checkAll(s, { vectors: [v] }, (f) => readFile(path.join(vectorDir, f))));
    s.close();
  }
  return results;
})());

const { browser, skip } = await launch();
if (skip) {
  console.log(`SKIP chromium: ${skip}`);
  process.exit(ok ? 0 : 1);
}
const { server, base } = await serve({ '/tests/': path.dirname(new URL(import.meta.url).pathname),
                                        '/vectors/': vectorDir, '/': webDir });
try {
  const page = await browser.newPage();
  page.on('pageerror', (e) => console.log(`chromium page error: ${e.message}`));
  await page.goto(`${base}/lib/package.json`);
  const results = await page.evaluate(async ({ manifest }) => {
    const { Sorvel } = await import('/lib/sorvel.js');
    const { checkAll } = await import('/tests/records.js');
    const load = async (f) => new Uint8Array(await (await fetch(`/vectors/${f}`)).arrayBuffer());
    const wasm = await (await fetch('/lib/sorvel.wasm')).arrayBuffer();
    const out = [];
    for (const v of manifest.vectors) {
      const s = await Sorvel.create({ wasm });
      out.push(...await checkAll(s, { vectors: [v] }, load));
      s.close();
    }
    return out;
  }, { manifest });
  ok = verdict('chromium', results) && ok;
} finally {
  await browser.close();
  server.close();
}
process.exit(ok ? 0 : 1);
