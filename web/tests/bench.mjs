// Split rate of the WebAssembly library in headless Chromium (and in Node),
// on the access units of one stream, for the comparison with the native
// library on the same units (`sorvel_web_vectors CODEC time IN ROUNDS`).
//   node bench.mjs WEB_DIR STREAM CODEC ROUNDS
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { Sorvel, cutAnnexB } from '../lib/sorvel.js';
import { serve, launch } from './browser.mjs';

const [webDir, stream, codec, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);

async function rate(SorvelClass, cut, wasm, data, codec, rounds) {
  const s = await SorvelClass.create({ wasm });
  const aus = cut(data, codec);
  let total = 0;
  const t0 = performance.now();
  for (let r = 0; r < rounds; r++) for (const au of aus) { s.split(au, codec); total += au.length; }
  const ms = performance.now() - t0;
  return `${aus.length} access units x ${rounds}: ${(total / ms / 1e3).toFixed(1)} MB/s, ` +
         `${(ms * 1e3 / (aus.length * rounds)).toFixed(2)} us per access unit`;
}

const wasm = await readFile(path.join(webDir, 'lib', 'sorvel.wasm'));
const data = new Uint8Array(await readFile(stream));
console.log(`node:     ${await rate(Sorvel, cutAnnexB, wasm, data, codec, rounds)}`);
const { browser, skip } = await launch();
if (skip) { console.log(`SKIP chromium: ${skip}`); process.exit(0); }
const { server, base } = await serve({ '/stream/': path.dirname(path.resolve(stream)), '/': webDir });
try {
  const page = await browser.newPage();
  await page.goto(`${base}/lib/package.json`);
  const out = await page.evaluate(async ({ name, codec, rounds, rateSrc }) => {
    const { Sorvel, cutAnnexB } = await import('/lib/sorvel.js');
    const wasm = await (await fetch('/lib/sorvel.wasm')).arrayBuffer();
    const data = new Uint8Array(await (await fetch(`/stream/${name}`)).arrayBuffer());
    const rate = eval(`(${rateSrc})`); // eslint-disable-line no-eval
    return rate(Sorvel, cutAnnexB, wasm, data, codec, rounds);
  }, { name: path.basename(stream), codec, rounds, rateSrc: rate.toString() });
  console.log(`chromium: ${out}`);
} finally {
  await browser.close();
  server.close();
}
