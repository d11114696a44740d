// The record of one stream split by the WebAssembly library, in the format
// tests/web/web_vectors.cpp writes for the native one: per access unit its
// bytes, the code, the messages, both streams and the description.
import { cutAnnexB } from '../lib/sorvel.js';

class Writer {
  constructor() { this.parts = []; this.size = 0; }
  u32(v) { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, v >>> 0, true); this.raw(b); }
  bytes(b) { this.raw(b); }
  block(b) { this.u32(b.length); this.raw(b); }
  raw(b) { this.parts.push(b); this.size += b.length; }
  done() {
    const out = new Uint8Array(this.size);
    let at = 0;
    for (const p of this.parts) { out.set(p, at); at += p.length; }
    return out;
  }
}

export function records(sorvel, codec, mode, input) {
  const aus = mode === 'whole' ? [input] : cutAnnexB(input, codec);
  const w = new Writer();
  const text = new TextEncoder();
  for (const au of aus) {
    const r = sorvel.splitRaw(au, codec);
    w.block(au);
    w.u32(r.code);
    w.block(text.encode(r.messages));
    if (r.code !== 0) continue;
    w.block(r.main);
    w.block(r.embedded);
    const d = r.description ?? { channels: 0, ext: 0, param: 0, rows: [] };
    w.bytes(Uint8Array.of(r.mainValid ? 1 : 0, r.embeddedValid ? 1 : 0, d.channels, d.ext, d.param, d.rows.length));
    for (const row of d.rows) for (const v of row) w.u32(v);
  }
  return { bytes: w.done(), units: aus.length };
}

// Where two records first differ, for the failure message.
export function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let k = 0; k < n; k++) if (a[k] !== b[k]) return k;
  return a.length === b.length ? -1 : n;
}

// Every vector of a manifest: [{ name, same, units, at }].
export async function checkAll(sorvel, manifest, load) {
  const results = [];
  for (const v of manifest.vectors) {
    const got = records(sorvel, v.codec, v.mode, await load(v.input));
    const want = await load(v.expected);
    const at = firstDifference(got.bytes, want);
    results.push({ name: v.name, same: at < 0, units: got.units, at, gotBytes: got.bytes.length, wantBytes: want.length });
  }
  return results;
}
