// Access units out of an Annex B byte stream, cut where the tool's reader
// cuts them, and MP4 (length-prefixed) samples turned into Annex B.

export function codecValue(codec) {
  if (codec === 'h264' || codec === 0) return 0;
  if (codec === 'h265' || codec === 1) return 1;
  throw new TypeError(`unknown codec ${codec} (h264 or h265)`);
}

const headerLen = (c) => (c === 1 ? 2 : 1);
const nalType = (c, b0) => (c === 1 ? (b0 >> 1) & 0x3f : b0 & 0x1f);
const isVcl = (c, t) => (c === 1 ? t <= 31 : (t >= 1 && t <= 5) || t === 20 || t === 21);
const layerId = (c, d, at, size) => (c !== 1 || size === 0 ? 0 : ((d[at] & 1) << 5) | (size > 1 ? d[at + 1] >> 3 : 0));

// Units that may come ahead of a picture's slices: the first of them after a
// picture opens the next access unit (in H.264 only when the next slice
// begins a new picture: they may also sit between slices).
function opensAccessUnit(c, t) {
  if (c === 1) return (t >= 32 && t <= 35) || t === 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55);
  return (t >= 6 && t <= 9) || (t >= 14 && t <= 18);
}

// The 0x01 of the first start code at or after pos whose two zeros lie at or
// after floor, and the first zero of its run (counted back to floor).
function findStartCode(d, pos, size, floor) {
  for (let i = Math.max(floor, pos >= 2 ? pos - 2 : 0) + 2; i < size; i++) {
    if (d[i] > 1) { i += 2; continue; } // no start code ends at i, i+1 or i+2
    if (d[i] === 1 && d[i - 1] === 0 && d[i - 2] === 0) {
      let z = i - 2;
      while (z > floor && d[z - 1] === 0) z--;
      return [i, z];
    }
  }
  return [size, size];
}

// Streaming: push() chunks of any size, each returns the access units it
// completed; end() returns the rest. Bytes ahead of the first start code
// belong to no access unit.
export class AccessUnitCutter {
  constructor(codec) {
    this.codec = codecValue(codec);
    this.buf = new Uint8Array(1 << 16);
    this.size = 0;
    this.auStart = 0;
    this.scanAt = 0;
    this.floor = 0;
    this.started = false;
    this.pending = false;
    this.pendingStart = 0;
    this.pendingHeader = 0;
    this.candidate = false;
    this.candidateStart = 0;
    this.seenVcl = false;
    this.boundaryCandidate = false;
    this.out = [];
  }

  push(chunk) {
    const bytes = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
    this.#append(bytes);
    this.#scan();
    return this.#take();
  }

  end() {
    if (this.started) {
      if (this.pending) this.#classify(this.size);
      if (this.candidate) this.#emit(this.candidateStart);
      this.#emit(this.size);
    }
    this.pending = this.candidate = false;
    return this.#take();
  }

  #append(bytes) {
    // Drop what was handed out, then grow as needed.
    if (this.auStart > 0) {
      const from = this.auStart;
      this.buf.copyWithin(0, from, this.size);
      this.size -= from;
      this.scanAt -= from;
      this.floor -= from;
      this.pendingStart -= from;
      this.pendingHeader -= from;
      this.candidateStart -= from;
      this.auStart = 0;
    }
    if (this.size + bytes.length > this.buf.length) {
      let cap = this.buf.length * 2;
      while (cap < this.size + bytes.length) cap *= 2;
      const grown = new Uint8Array(cap);
      grown.set(this.buf.subarray(0, this.size));
      this.buf = grown;
    }
    this.buf.set(bytes, this.size);
    this.size += bytes.length;
  }

  #scan() {
    const d = this.buf;
    const size = this.size;
    for (;;) {
      const [one, zeros] = findStartCode(d, this.scanAt, size, this.floor);
      if (one >= size) break;
      this.scanAt = this.floor = one + 1;
      if (!this.started) {
        this.started = true;
        this.auStart = zeros;
      } else {
        this.#classify(zeros);
      }
      this.pending = true;
      this.pendingStart = zeros;
      this.pendingHeader = one + 1;
    }
    // The search looks back two bytes, so a start code that straddles the
    // chunk's end is found with the next chunk.
    this.scanAt = size;
    if (!this.started) {
      // Only a trailing zero run may still become part of the first start code.
      let keep = 0;
      while (keep < size && d[size - keep - 1] === 0) keep++;
      d.copyWithin(0, size - keep, size);
      this.size = keep;
      this.scanAt = this.floor = 0;
    }
  }

  // The boundary step of the unit whose header is at `at`, `len` bytes long.
  #feedBoundary(at, len) {
    if (len === 0) return 'none';
    const c = this.codec;
    const d = this.buf;
    const type = nalType(c, d[at]);
    const vcl = isVcl(c, type);
    if (layerId(c, d, at, len) > 0) {
      this.seenVcl = this.seenVcl || vcl;
      return 'none';
    }
    if (vcl) {
      const h = headerLen(c);
      const extension = c === 0 && type >= 20;
      const firstSlice = !extension && len > h && (d[at + h] & 0x80) !== 0;
      const starts = this.seenVcl && firstSlice;
      const had = this.boundaryCandidate;
      this.seenVcl = true;
      this.boundaryCandidate = false;
      if (starts) return 'begins';
      return had ? 'stays' : 'none';
    }
    if (!opensAccessUnit(c, type) || !this.seenVcl) return 'none';
    if (c === 1) {
      this.seenVcl = false;
      return 'begins';
    }
    if (this.boundaryCandidate) return 'none';
    this.boundaryCandidate = true;
    return 'may_begin';
  }

  #classify(unitEnd) {
    if (!this.pending) return;
    switch (this.#feedBoundary(this.pendingHeader, unitEnd - this.pendingHeader)) {
      case 'may_begin':
        this.candidate = true;
        this.candidateStart = this.pendingStart;
        break;
      case 'begins':
        this.#emit(this.candidate ? this.candidateStart : this.pendingStart);
        this.candidate = false;
        break;
      case 'stays':
        this.candidate = false;
        break;
      default:
        break;
    }
    this.pending = false;
  }

  #emit(end) {
    if (end > this.auStart) this.out.push(this.buf.slice(this.auStart, end));
    this.auStart = end;
  }

  #take() {
    const aus = this.out;
    this.out = [];
    return aus;
  }
}

// Every access unit of a whole Annex B buffer.
export function cutAnnexB(bytes, codec) {
  const cutter = new AccessUnitCutter(codec);
  return [...cutter.push(bytes), ...cutter.end()];
}

// One MP4 sample (NAL units behind big-endian lengths of lengthSize bytes, as
// avcC/hvcC give it) as an Annex B access unit, each unit behind 00 00 00 01.
export function lengthPrefixedToAnnexB(sample, lengthSize = 4) {
  const d = sample instanceof Uint8Array ? sample : new Uint8Array(sample);
  const parts = [];
  let total = 0;
  for (let at = 0; at < d.length;) {
    if (at + lengthSize > d.length) throw new RangeError(`sample ends inside a length at byte ${at}`);
    let len = 0;
    for (let k = 0; k < lengthSize; k++) len = len * 256 + d[at + k];
    at += lengthSize;
    if (at + len > d.length) throw new RangeError(`a unit of ${len} bytes runs past the sample's end`);
    parts.push(d.subarray(at, at + len));
    total += 4 + len;
    at += len;
  }
  const out = new Uint8Array(total);
  let w = 0;
  for (const p of parts) {
    out.set([0, 0, 0, 1], w);
    out.set(p, w + 4);
    w += 4 + p.length;
  }
  return out;
}
