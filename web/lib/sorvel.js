// libSorvel in the browser (and in Node): the library compiled to
// WebAssembly behind a small API, and the access-unit cutters a web app
// needs to hand it whole access units.
//
//   const s = await Sorvel.create();
//   const { main, embedded, description } = s.split(accessUnit, 'h264');
//
// The module imports one function, the one that prints the library's
// messages; no Emscripten runtime is loaded.

import { cutAnnexB, AccessUnitCutter, lengthPrefixedToAnnexB, codecValue } from './cutter.js';

export { cutAnnexB, AccessUnitCutter, lengthPrefixedToAnnexB };

const WASM_NAME = 'sorvel.wasm';

// Return codes of the C interface.
export const codes = Object.freeze({
  OK: 0, NO_START_CODE: -1, NULL_HANDLE: -2, ALLOC: -3, INVALID_ARG: -4,
});

export class SorvelError extends Error {
  constructor(code, messages) {
    super(`sorvel_parse_process returned ${code}${messages ? `: ${messages.trim()}` : ''}`);
    this.name = 'SorvelError';
    this.code = code;
    this.messages = messages;
  }
}

async function wasmBytes(source) {
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return source;
  const url = source ?? new URL(WASM_NAME, import.meta.url);
  const href = String(url);
  if (href.startsWith('file:') && typeof process !== 'undefined' && process.versions?.node) {
    const { readFile } = await import('node:fs/promises');
    return readFile(new URL(href));
  }
  const response = await fetch(href);
  if (!response.ok) throw new Error(`${href}: HTTP ${response.status}`);
  return response.arrayBuffer();
}

export class Sorvel {
  // options.wasm: the module's bytes, or its URL (default: beside this file).
  static async create(options = {}) {
    const s = new Sorvel();
    const imports = { env: { sorvel_print: (ptr, size) => s.#print(ptr, size) } };
    const { instance } = await WebAssembly.instantiate(await wasmBytes(options.wasm), imports);
    s.#open(instance.exports);
    return s;
  }

  #x = null;
  #heap = null;
  #parser = 0;
  #frame = 0;
  #out = 0;
  #input = 0;
  #inputCap = 0;
  #layout = null;
  #messages = '';
  #decoder = new TextDecoder();

  #open(x) {
    this.#x = x;
    x.__wasm_call_ctors?.();
    this.#refresh();
    const at = (k) => x.sorvel_web_layout(k);
    this.#layout = {
      outSize: at(0), mix: at(1), len: at(2), channels: at(3), valid: at(4), ext: at(5),
      param: at(6), count: at(7), table: at(8), frameSize: at(9), codec: at(10), data: at(11), size: at(12),
    };
    this.#parser = x.sorvel_parse_open();
    this.#frame = x.malloc(this.#layout.frameSize);
    this.#out = x.malloc(this.#layout.outSize);
    if (!this.#parser || !this.#frame || !this.#out) throw new Error(`sorvel_parse_open failed: ${this.takeMessages()}`);
  }

  // Memory growth replaces the buffer: views are made again after each call
  // that may grow it.
  #refresh() {
    if (this.#heap?.buffer !== this.#x.memory.buffer) this.#heap = new DataView(this.#x.memory.buffer);
  }

  #print(ptr, size) {
    this.#messages += this.#decoder.decode(new Uint8Array(this.#x.memory.buffer, ptr, size));
  }

  // What the library has printed since the last call (its warnings and
  // failures, as the native library prints them to standard output).
  takeMessages() {
    const m = this.#messages;
    this.#messages = '';
    return m;
  }

  // One access unit (Annex B, beginning with a start code) of codec 'h264'
  // or 'h265'. The byte arrays returned are copies: they stay valid after
  // the next call. Throws SorvelError on the library's failure codes.
  split(accessUnit, codec = 'h264') {
    const r = this.splitRaw(accessUnit, codec);
    if (r.code !== codes.OK) throw new SorvelError(r.code, r.messages);
    return r;
  }

  // The same without throwing: { code, messages, ... } for every outcome.
  splitRaw(accessUnit, codec = 'h264') {
    if (!this.#parser) throw new Error('this Sorvel instance is closed');
    const x = this.#x;
    const L = this.#layout;
    const bytes = accessUnit instanceof Uint8Array ? accessUnit : new Uint8Array(accessUnit);
    if (bytes.length > this.#inputCap) {
      if (this.#input) x.free(this.#input);
      this.#inputCap = Math.max(bytes.length, 1 << 16);
      this.#input = x.malloc(this.#inputCap);
      this.#refresh();
      if (!this.#input) {
        this.#inputCap = 0;
        throw new Error(`no memory for an access unit of ${bytes.length} bytes`);
      }
    }
    new Uint8Array(x.memory.buffer, this.#input, bytes.length).set(bytes);
    this.#refresh();
    let h = this.#heap;
    h.setUint8(this.#frame + L.codec, codecValue(codec));
    h.setUint32(this.#frame + L.data, this.#input, true);
    h.setInt32(this.#frame + L.size, bytes.length, true);
    const code = x.sorvel_parse_process(this.#parser, this.#frame, this.#out);
    this.#refresh();
    h = this.#heap;
    const messages = this.takeMessages();
    if (code !== codes.OK) return { code, messages, main: null, embedded: null, description: null };
    const o = this.#out;
    const slot = (k) => {
      const ptr = h.getUint32(o + L.mix + 4 * k, true);
      const len = h.getInt32(o + L.len + 4 * k, true);
      return new Uint8Array(h.buffer.slice(ptr, ptr + len));
    };
    const channels = h.getUint8(o + L.channels);
    const count = h.getUint8(o + L.count + 1);
    const rows = [];
    for (let r = 0; r < count; r++) {
      const row = [];
      for (let c = 0; c < 6; c++) row.push(h.getInt32(o + L.table + 4 * ((256 + r) * 6 + c), true));
      rows.push(row);
    }
    const hasDescription = channels !== 0 || count !== 0;
    return {
      code,
      messages,
      main: slot(0),
      embedded: h.getUint8(o + L.valid + 1) ? slot(1) : new Uint8Array(0),
      mainValid: h.getUint8(o + L.valid) === 1,
      embeddedValid: h.getUint8(o + L.valid + 1) === 1,
      description: hasDescription ? {
        channels,
        ext: h.getUint8(o + L.ext + 1),
        param: h.getUint8(o + L.param + 1),
        rows,
      } : null,
    };
  }

  close() {
    if (!this.#parser) return;
    const x = this.#x;
    x.sorvel_parse_close(this.#parser);
    for (const p of [this.#frame, this.#out, this.#input]) if (p) x.free(p);
    this.#parser = this.#frame = this.#out = this.#input = 0;
    this.#inputCap = 0;
  }
}

export default Sorvel;
