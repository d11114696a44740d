// The example of web/lib: a muxed stream split in the page, its embedded
// stream decoded by WebCodecs' VideoDecoder (Annex B, so no avcC is needed).
import { Sorvel, cutAnnexB } from '../lib/sorvel.js';

const status = document.getElementById('status');
const canvas = document.getElementById('picture');

// avc1.PPCCLL from the first SPS (type 7) of an access unit.
function avcCodec(au) {
  for (let i = 0; i + 4 < au.length; i++) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1 && (au[i + 3] & 0x1f) === 7) {
      const hex = (b) => b.toString(16).padStart(2, '0');
      return `avc1.${hex(au[i + 4])}${hex(au[i + 5])}${hex(au[i + 6])}`;
    }
  }
  return null;
}

// An IDR slice (type 5) makes the access unit a key chunk.
function isKey(au) {
  for (let i = 0; i + 3 < au.length; i++) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1 && (au[i + 3] & 0x1f) === 5) return true;
  }
  return false;
}

async function play(bytes, codec) {
  const s = await Sorvel.create();
  const embedded = [];
  for (const au of cutAnnexB(bytes, codec)) {
    const { embedded: e } = s.split(au, codec);
    if (e.length > 0) embedded.push(e);
  }
  s.close();
  const decoded = []; // per picture, in output order: its centre colour
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const decoder = new VideoDecoder({
    output: (frame) => {
      canvas.width = frame.displayWidth;
      canvas.height = frame.displayHeight;
      g.drawImage(frame, 0, 0);
      const p = g.getImageData(frame.displayWidth >> 1, frame.displayHeight >> 1, 1, 1).data;
      decoded.push([p[0], p[1], p[2]]);
      frame.close();
    },
    error: (e) => { status.textContent = `decoder: ${e.message}`; },
  });
  const config = { codec: avcCodec(embedded[0] ?? new Uint8Array(0)) ?? 'avc1.42001e', optimizeForLatency: true };
  const { supported } = await VideoDecoder.isConfigSupported(config);
  if (!supported) {
    status.textContent = `this browser cannot decode ${config.codec}`;
    document.body.dataset.done = 'unsupported';
    return;
  }
  decoder.configure(config);
  embedded.forEach((data, k) => {
    decoder.decode(new EncodedVideoChunk({ type: k === 0 || isKey(data) ? 'key' : 'delta', timestamp: k * 40000, data }));
  });
  await decoder.flush();
  decoder.close();
  status.textContent = `${embedded.length} embedded access units split, ${decoded.length} pictures decoded`;
  window.sorvelExample = { embedded: embedded.length, decoded };
  document.body.dataset.done = 'true';
}

document.getElementById('file').addEventListener('change', async (e) => {
  const f = e.target.files[0];
  if (f) await play(new Uint8Array(await f.arrayBuffer()), /\.(265|h265|hevc)$/i.test(f.name) ? 'h265' : 'h264');
});

const params = new URLSearchParams(location.search);
if (params.get('src')) {
  fetch(params.get('src'))
    .then((r) => r.arrayBuffer())
    .then((b) => play(new Uint8Array(b), params.get('codec') ?? 'h264'))
    .catch((e) => { status.textContent = String(e); });
}
