// The page of `sorvel view`: both streams through Media Source Extensions
// from the fragmented MP4 files the tool writes (read again from where they
// were as they grow), the descriptions from frames.jsonl, each picture paired
// with its frame by presentation time.

const $ = (id) => document.getElementById(id);
const BOX_COLOUR = '#ff00ff'; // drawn 2 px wide, outside the box's pixels
const POLL_MS = 200;
// A picture's media time is its frame's pts (less the stream's start) to
// well within a millisecond; frames are at least a few ms apart.
const SAME_TIME = 0.0015;

const state = {
  status: null,
  frames: [],     // by decode order (the frame index)
  byPts: [],      // the frames with a time, in presentation order
  shown: null,    // the frame whose picture is on screen
  target: null,   // the frame a seek asked for, until it is shown
  mainOffset: null, embOffset: null, // media time minus pts
  done: false,
  playable: true,
};

// ---- following a growing file ----
async function readFrom(url, from) {
  const r = await fetch(url, { headers: { Range: `bytes=${from}-` }, cache: 'no-store' });
  if (r.status === 416 || r.status === 404) return new Uint8Array(0);
  if (!r.ok) throw new Error(`${url}: HTTP ${r.status}`);
  const bytes = new Uint8Array(await r.arrayBuffer());
  return r.status === 206 || from === 0 ? bytes : bytes.subarray(from);
}

class Follower {
  constructor(url) { this.url = url; this.offset = 0; }
  async next() {
    const b = await readFrom(this.url, this.offset);
    this.offset += b.length;
    return b;
  }
}

// ---- descriptions ----
const lines = new Follower('run/frames.jsonl');
let pendingText = '';
const decoder = new TextDecoder();

async function readFrames() {
  const b = await lines.next();
  if (b.length === 0) return false;
  pendingText += decoder.decode(b, { stream: true });
  const parts = pendingText.split('\n');
  pendingText = parts.pop();
  for (const p of parts) {
    if (!p) continue;
    const f = JSON.parse(p);
    state.frames[f.frame] = f;
    if (f.pts !== null && f.pts !== undefined) state.byPts.push(f);
  }
  state.byPts.sort((a, b) => a.pts - b.pts);
  state.byPts.forEach((f, k) => { f.slot = k; });
  document.body.dataset.frames = String(state.frames.length);
  drawChart();
  return true;
}

function minPts() { return state.byPts.length ? state.byPts[0].pts : 0; }

// The frame whose picture is shown at `mediaTime`: the last one presented
// at or before it.
function frameAt(mediaTime, offset) {
  const pts = mediaTime - offset;
  let lo = 0, hi = state.byPts.length - 1, found = null;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (state.byPts[mid].pts <= pts + SAME_TIME) { found = state.byPts[mid]; lo = mid + 1; } else hi = mid - 1;
  }
  return found;
}

// ---- video through MSE ----
class Stream {
  constructor(video, url, mime) {
    this.video = video;
    this.file = new Follower(url);
    this.mime = mime;
    this.queue = [];
    this.ended = false;
    this.source = new MediaSource();
    this.opened = new Promise((ok) => this.source.addEventListener('sourceopen', ok, { once: true }));
    video.src = URL.createObjectURL(this.source);
  }
  async start() {
    await this.opened;
    this.buffer = this.source.addSourceBuffer(this.mime);
    this.buffer.mode = 'segments';
    this.buffer.addEventListener('updateend', () => this.#pump());
  }
  async poll(done) {
    if (!this.buffer || this.ended) return;
    const b = await this.file.next();
    if (b.length > 0) this.queue.push(b);
    else if (done && this.queue.length === 0 && !this.buffer.updating) {
      if (this.source.readyState === 'open') this.source.endOfStream();
      this.ended = true;
    }
    this.#pump();
  }
  #pump() {
    if (!this.buffer || this.buffer.updating || this.queue.length === 0) return;
    const chunk = this.queue.shift();
    try {
      this.buffer.appendBuffer(chunk);
    } catch (e) {
      say(`cannot append to the ${this.video.id} stream: ${e.message}`);
    }
  }
  start0() { const b = this.video.buffered; return b.length ? b.start(0) : null; }
  end() { const b = this.video.buffered; return b.length ? b.end(b.length - 1) : null; }
}

let main = null, emb = null;
const video = $('main');
const embVideo = $('embedded');

function say(text) { $('status').textContent = text; }

// ---- what is on screen ----
function show(frame) {
  if (!frame || frame === state.shown) return;
  state.shown = frame;
  if (state.target === frame) state.target = null;
  document.body.dataset.frame = String(frame.frame);
  $('frame-label').textContent = `frame ${frame.frame} · pts ${frame.pts?.toFixed(3) ?? '–'} s`;
  drawBoxes(frame);
  fillTable(frame);
  drawChart();
  followEmbedded(frame);
}

function drawBoxes(frame) {
  const c = $('boxes');
  const w = video.clientWidth, h = video.clientHeight;
  if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
  const g = c.getContext('2d');
  g.clearRect(0, 0, w, h);
  if (!frame.rows || !video.videoWidth) return;
  const sx = w / video.videoWidth, sy = h / video.videoHeight;
  g.strokeStyle = BOX_COLOUR;
  g.lineWidth = 2;
  for (const [x, y, bw, bh] of frame.rows) {
    // The line lies just outside the box: its pixels stay the picture's.
    g.strokeRect(x * sx - 1, y * sy - 1, bw * sx + 2, bh * sy + 2);
  }
}

function fillTable(frame) {
  const body = $('desc-table').querySelector('tbody');
  body.replaceChildren();
  const rows = frame.rows ?? [];
  $('desc-summary').textContent = frame.rows
    ? `frame ${frame.frame}: ${rows.length} rows, channel_num ${frame.channel_num}, desc_ext ${frame.desc_ext}, desc_param ${frame.desc_param}`
    : `frame ${frame.frame}: no description`;
  rows.forEach((r, k) => {
    const tr = document.createElement('tr');
    for (const v of [k, ...r, ...(r.length === 4 ? ['', ''] : [])]) {
      const td = document.createElement('td');
      td.textContent = String(v);
      tr.append(td);
    }
    body.append(tr);
  });
}

// The embedded picture presented with the main one: the same pts.
function followEmbedded(frame) {
  if (!emb || state.embOffset === null || frame.pts === null) return;
  const target = frame.pts + state.embOffset;
  if (video.paused) {
    embVideo.pause();
    if (Math.abs(embVideo.currentTime - target - 0.001) > SAME_TIME / 2) embVideo.currentTime = target + 0.001;
  } else {
    if (embVideo.paused) embVideo.play().catch(() => {});
    if (Math.abs(embVideo.currentTime - target) > 0.1) embVideo.currentTime = target;
  }
}

function onMainFrame(now, meta) {
  if (state.mainOffset !== null) {
    document.body.dataset.mediaTime = String(meta.mediaTime);
    show(frameAt(meta.mediaTime, state.mainOffset));
  }
  video.requestVideoFrameCallback(onMainFrame);
}

function onEmbeddedFrame(now, meta) {
  if (state.embOffset !== null) {
    const f = frameAt(meta.mediaTime, state.embOffset);
    if (f) document.body.dataset.embeddedFrame = String(f.frame);
  }
  embVideo.requestVideoFrameCallback(onEmbeddedFrame);
}

// ---- seeking and stepping ----
function seekFrame(index) {
  const f = state.frames[index];
  if (!f || f.pts === null) return false;
  state.target = f;
  if (!main || !state.playable) { show(f); return true; }
  video.pause();
  // A millisecond into the frame's time: rounding never lands on the one before.
  video.currentTime = f.pts + state.mainOffset + 0.001;
  return true;
}

function step(by) {
  // Keys pressed faster than pictures arrive step on from the one asked for.
  const cur = state.target ?? state.shown ?? state.byPts[0];
  if (!cur) return;
  const next = state.byPts[Math.min(Math.max(cur.slot + by, 0), state.byPts.length - 1)];
  seekFrame(next.frame);
}

document.addEventListener('keydown', (e) => {
  if (e.key === 'ArrowRight') { step(1); e.preventDefault(); }
  else if (e.key === 'ArrowLeft') { step(-1); e.preventDefault(); }
  else if (e.key === ' ') { togglePlay(); e.preventDefault(); }
});

function togglePlay() {
  if (!main) return;
  if (video.paused) { video.play().catch(() => {}); } else { video.pause(); embVideo.pause(); }
}
$('play').addEventListener('click', togglePlay);
video.addEventListener('play', () => { $('play').textContent = 'pause'; });
video.addEventListener('pause', () => { $('play').textContent = 'play'; });

// ---- the chart over the run (bytes per frame, rows per frame) ----
function drawChart() {
  const c = $('chart');
  const w = c.clientWidth || 800;
  if (c.width !== w) c.width = w;
  const h = c.height;
  const g = c.getContext('2d');
  g.clearRect(0, 0, w, h);
  const n = state.frames.length;
  if (n === 0) return;
  let maxBytes = 1, maxRows = 1;
  for (const f of state.frames) {
    if (!f) continue;
    maxBytes = Math.max(maxBytes, f.main, f.embedded);
    maxRows = Math.max(maxRows, f.rows?.length ?? 0);
  }
  const x = (k) => (k + 0.5) * w / n;
  const line = (colour, value, max) => {
    g.strokeStyle = colour;
    g.lineWidth = 1.5;
    g.beginPath();
    state.frames.forEach((f, k) => {
      if (!f) return;
      const y = h - 4 - (value(f) / max) * (h - 12);
      if (k === 0) g.moveTo(x(k), y); else g.lineTo(x(k), y);
    });
    g.stroke();
  };
  line('#5fa8ff', (f) => f.main, maxBytes);
  line('#ff9f43', (f) => f.embedded, maxBytes);
  line('#6ddc8b', (f) => f.rows?.length ?? 0, maxRows);
  if (state.shown) {
    g.fillStyle = '#ffffff';
    g.fillRect(Math.round(x(state.shown.frame)) - 1, 0, 2, h);
  }
}

$('chart').addEventListener('click', (e) => {
  const n = state.frames.length;
  if (n === 0) return;
  const r = e.currentTarget.getBoundingClientRect();
  const k = Math.min(n - 1, Math.max(0, Math.floor((e.clientX - r.left) / r.width * n)));
  seekFrame(k);
});

// ---- the run ----
async function status() {
  const r = await fetch('run/status.json', { cache: 'no-store' });
  return r.ok ? r.json() : null;
}

function sizeVideo(v, width) {
  // Small pictures shown larger, by whole steps so that pixels stay square.
  const zoom = Math.max(1, Math.floor(width / Math.max(v.videoWidth, 1)));
  v.style.width = `${v.videoWidth * zoom}px`;
  v.style.height = `${v.videoHeight * zoom}px`;
}

async function openStreams(s) {
  if (!window.MediaSource || !MediaSource.isTypeSupported(s.main_mime)) {
    state.playable = false;
    say(`this browser cannot play ${s.codec === 'h265' ? 'H.265' : s.codec} (${s.main_mime}): ` +
        'the descriptions and the chart are shown, ← → step through them');
    document.body.dataset.playable = 'no';
    return;
  }
  document.body.dataset.playable = 'yes';
  main = new Stream(video, 'run/main.mp4', s.main_mime);
  await main.start();
  if (s.embedded_mime && MediaSource.isTypeSupported(s.embedded_mime)) {
    emb = new Stream(embVideo, 'run/embedded.mp4', s.embedded_mime);
    await emb.start();
    embVideo.addEventListener('loadedmetadata', () => sizeVideo(embVideo, 240));
    embVideo.requestVideoFrameCallback(onEmbeddedFrame);
  }
  video.addEventListener('loadedmetadata', () => sizeVideo(video, 480));
  video.addEventListener('seeked', () => {
    if (state.mainOffset !== null) show(frameAt(video.currentTime, state.mainOffset));
  });
  video.requestVideoFrameCallback(onMainFrame);
}

async function tick() {
  const s = await status();
  if (s) {
    state.status = s;
    $('input').textContent = `${s.input} (${s.codec}${s.live ? ', live' : ''})`;
  }
  await readFrames();
  if (s && s.main_mime && !main && state.playable) await openStreams(s);
  const done = !!(s && s.done) && lines.offset > 0;
  if (main) {
    await main.poll(done && s.done);
    if (emb) await emb.poll(done && s.done);
    if (state.mainOffset === null && main.start0() !== null && state.byPts.length) {
      state.mainOffset = main.start0() - minPts();
      if (s && s.live) video.play().catch(() => {});
      else seekFrame(state.byPts[0].frame);
    }
    if (emb && state.embOffset === null && emb.start0() !== null && state.byPts.length) {
      state.embOffset = emb.start0() - minPts();
      if (state.shown) followEmbedded(state.shown);
    }
    if (s && s.live && !s.done && main.end() !== null) {
      const behind = main.end() - video.currentTime;
      if (!video.paused && behind > 2) video.currentTime = main.end() - 0.5; // back to the live edge
      say(`live: ${state.frames.length} frames, ${behind.toFixed(2)} s behind the live edge`);
      document.body.dataset.behind = behind.toFixed(3);
    } else if (s && s.done) {
      say(`${state.frames.length} frames${s.live ? ' (the live input ended)' : ''}`);
    }
  } else if (!state.playable && state.byPts.length && !state.shown) {
    show(state.byPts[0]);
  }
  state.done = !!(s && s.done);
  document.body.dataset.done = String(state.done);
  setTimeout(() => tick().catch((e) => say(String(e))), POLL_MS);
}

window.sorvelView = { state, seekFrame, step, frameAt };
tick().catch((e) => say(String(e)));
