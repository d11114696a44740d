// The page of `sorvel view` in headless Chromium (tests/web/view.py makes
// the stream and expect.json): on the file, at frames 0, 7 and 24 the boxes'
// edges in a screenshot lie where the frame's rows say (within 1.5 screen
// pixels, half a picture pixel at the page's zoom of 3), the main picture is
// the frame's colour and the embedded one its embedded colour (the nearest of
// all the run's colours, and within 40 per channel), the table holds the
// frame's rows; the arrow keys and the chart land on the right frames. Live
// over UDP: the page's frame count grows and it says how far behind it is.
//   node view.mjs --sorvel TOOL --stream MUXED.264 --expect expect.json [--screenshot PNG]
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createSocket } from 'node:dgram';
import path from 'node:path';
import { launch, serve } from './browser.mjs';

const arg = (name) => { const k = process.argv.indexOf(`--${name}`); return k > 0 ? process.argv[k + 1] : undefined; };
const tool = arg('sorvel');
const stream = arg('stream');
const expect = JSON.parse(readFileSync(arg('expect'), 'utf8'));
const screenshotPath = arg('screenshot');
const TIMEOUT = 30000;
const MAGENTA = [255, 0, 255];

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures++;
  return ok;
}

async function waitFor(fn, what, ms = TIMEOUT) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// `sorvel view INPUT`, and the URL it prints first.
async function startView(input) {
  const p = spawn(tool, ['view', input, '-q'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  p.stdout.on('data', (d) => { out += d; });
  p.stderr.on('data', (d) => { err += d; });
  const url = await waitFor(() => {
    if (p.exitCode !== null) throw new Error(`sorvel view ended (${p.exitCode}): ${err}`);
    const line = out.split('\n')[0];
    return out.includes('\n') && line;
  }, 'the URL of sorvel view', 20000);
  check(/^http:\/\/127\.0\.0\.1:\d+\/$/.test(url), `sorvel view serves on 127.0.0.1 (${url})`);
  return { p, url, stderr: () => err };
}

async function stopView(v) {
  if (v.p.exitCode !== null) return v.p.exitCode;
  v.p.kill('SIGINT');
  return waitFor(() => (v.p.exitCode !== null || v.p.signalCode !== null) && { code: v.p.exitCode }, 'sorvel view to end', 10000);
}

// A screenshot of one element, decoded by the page's own PNG decoder and
// kept there; points are read from it in batches.
async function pixels(page, selector) {
  const png = await page.locator(selector).screenshot();
  const size = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = new OffscreenCanvas(img.width, img.height);
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    window.__shot = { w: img.width, h: img.height, data: g.getImageData(0, 0, img.width, img.height).data };
    return { w: img.width, h: img.height };
  }, png.toString('base64'));
  const read = (points) => page.evaluate((points) => points.map(([x, y]) => {
    const s = window.__shot;
    const k = 4 * (Math.round(y) * s.w + Math.round(x));
    return [s.data[k], s.data[k + 1], s.data[k + 2]];
  }), points);
  return { ...size, read, at: async (x, y) => (await read([[x, y]]))[0] };
}

const dist = (a, b) => Math.max(...a.map((v, k) => Math.abs(v - b[k])));
const nearest = (c, table) => table.reduce((best, t, k) => (dist(c, t) < dist(c, table[best]) ? k : best), 0);
const isBox = (c) => dist(c, MAGENTA) < 70;

// The centre of the run of box pixels along a line of points fn(t), t from
// lo to hi, or null.
async function boxLine(px, fn, lo, hi) {
  const ts = [];
  for (let t = Math.ceil(lo); t <= hi; t++) {
    const [x, y] = fn(t);
    if (x >= 0 && y >= 0 && x < px.w && y < px.h) ts.push(t);
  }
  const colours = await px.read(ts.map(fn));
  const hits = ts.filter((t, k) => isBox(colours[k]));
  return hits.length ? (hits[0] + hits[hits.length - 1]) / 2 : null;
}

async function shownFrame(page) {
  return page.evaluate(() => ({
    frame: document.body.dataset.frame, embedded: document.body.dataset.embeddedFrame,
    seeking: document.getElementById('main').seeking || document.getElementById('embedded').seeking,
  }));
}

async function settleOn(page, k) {
  await waitFor(async () => {
    const s = await shownFrame(page);
    return s.frame === String(k) && s.embedded === String(k) && !s.seeking;
  }, `the page to show frame ${k}`);
  // Two animation frames: the boxes' canvas and the video are composited.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function checkFrame(page, k) {
  const want = expect.frames[k];
  await page.evaluate((k) => window.sorvelView.seekFrame(k), k);
  await settleOn(page, k);
  const px = await pixels(page, '#player');
  const zoom = px.w / expect.size[0];
  const colour = await px.at(150 * zoom, 110 * zoom);
  check(nearest(colour, expect.colours) === want.picture && dist(colour, want.colour) <= 40,
        `frame ${k}: main picture ${colour} is picture ${want.picture}'s colour ${want.colour}`);
  const TOL = 1.5;
  for (const [x, y, w, h] of want.rows.map((r) => r.slice(0, 4))) {
    const midY = (y + h / 2) * zoom, midX = (x + w / 2) * zoom;
    const edges = {
      left: [await boxLine(px, (t) => [t, midY], x * zoom - 8, x * zoom + 6), x * zoom - 1],
      right: [await boxLine(px, (t) => [t, midY], (x + w) * zoom - 6, (x + w) * zoom + 8), (x + w) * zoom + 1],
      top: [await boxLine(px, (t) => [midX, t], y * zoom - 8, y * zoom + 6), y * zoom - 1],
      bottom: [await boxLine(px, (t) => [midX, t], (y + h) * zoom - 6, (y + h) * zoom + 8), (y + h) * zoom + 1],
    };
    for (const [side, [got, where]] of Object.entries(edges)) {
      check(got !== null && Math.abs(got - where) <= TOL,
            `frame ${k}: box ${[x, y, w, h]} ${side} edge at ${got} (want ${where} +- ${TOL})`);
    }
    const inside = await px.at(midX, midY);
    check(!isBox(inside) && nearest(inside, expect.colours) === want.picture,
          `frame ${k}: inside box ${[x, y, w, h]} the picture shows`);
  }
  const epx = await pixels(page, '#embedded');
  const ec = await epx.at(epx.w / 2, epx.h / 2);
  check(nearest(ec, expect.embedded_colours) === want.picture && dist(ec, want.embedded) <= 40,
        `frame ${k}: embedded picture ${ec} is its colour ${want.embedded}`);
  const table = await page.$$eval('#desc-table tbody tr', (trs) => trs.map((tr) =>
    Array.from(tr.children).slice(1).map((td) => td.textContent).filter((t) => t !== '').map(Number)));
  check(JSON.stringify(table) === JSON.stringify(want.rows), `frame ${k}: table ${JSON.stringify(table)}`);
  return px;
}

const byPicture = new Map(expect.frames.map((f) => [f.picture, f.frame]));

async function fileCase(browser) {
  const v = await startView(stream);
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.on('pageerror', (e) => check(false, `page error: ${e.message}`));
    await page.goto(v.url);
    await waitFor(() => page.evaluate(() => document.body.dataset.done === 'true' &&
      window.sorvelView.state.mainOffset !== null && window.sorvelView.state.embOffset !== null),
    'the page to load the run');
    check(await page.evaluate(() => document.body.dataset.frames) === String(expect.frames.length),
          `the page lists ${expect.frames.length} frames`);
    for (const k of [0, 7, 24]) await checkFrame(page, k);
    // Stepping goes by presentation order.
    await checkFrame(page, 7);
    const p7 = expect.frames[7].picture;
    await page.keyboard.press('ArrowRight');
    await settleOn(page, byPicture.get(p7 + 1));
    check(true, `→ from frame 7 lands on frame ${byPicture.get(p7 + 1)} (picture ${p7 + 1})`);
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await settleOn(page, byPicture.get(p7 - 1));
    check(true, `← ← lands on frame ${byPicture.get(p7 - 1)} (picture ${p7 - 1})`);
    // A click on the chart seeks to the frame under it.
    const box = await page.locator('#chart').boundingBox();
    const n = expect.frames.length;
    await page.mouse.click(box.x + (24.5 / n) * box.width, box.y + box.height / 2);
    await settleOn(page, 24);
    check(true, 'a click on the chart at frame 24 lands on it');
    if (screenshotPath) {
      await checkFrame(page, 7);
      writeFileSync(screenshotPath, await page.screenshot({ fullPage: true }));
    }
    await page.close();
  } finally {
    const end = await stopView(v);
    check(end.code === 0, `sorvel view ends on SIGINT with 0 (${end.code})`);
  }
}

// H.265: where the browser has no decoder for it (Chromium here), the page
// says so and still steps through the descriptions and the chart.
async function hevcCase(browser) {
  const v = await startView(arg('stream265'));
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.on('pageerror', (e) => check(false, `H.265 page error: ${e.message}`));
    await page.goto(v.url);
    const playable = await waitFor(() => page.evaluate(() => document.body.dataset.playable), 'the H.265 verdict');
    const canPlay = await page.evaluate(() => MediaSource.isTypeSupported('video/mp4; codecs="hvc1.1.6.L93.B0"'));
    check(playable === (canPlay ? 'yes' : 'no'), `H.265: the page plays it exactly where the browser can (${playable})`);
    await waitFor(() => page.evaluate(() => document.body.dataset.done === 'true'), 'the H.265 run');
    if (playable === 'no') {
      const text = await page.locator('#status').textContent();
      check(/cannot play H\.265/.test(text), `H.265: the page says so: "${text}"`);
    }
    // The same description file: access unit k's rows, as in the H.264 stream.
    for (const k of [0, 7, 24]) {
      await page.evaluate((k) => window.sorvelView.seekFrame(k), k);
      await waitFor(() => page.evaluate((k) => document.body.dataset.frame === String(k), k), `H.265 frame ${k}`);
      const table = await page.$$eval('#desc-table tbody tr', (trs) => trs.map((tr) =>
        Array.from(tr.children).slice(1).map((td) => td.textContent).filter((t) => t !== '').map(Number)));
      const want = expect.frames[k].rows;
      check(JSON.stringify(table) === JSON.stringify(want), `H.265 frame ${k}: table ${JSON.stringify(table)}`);
    }
    await page.close();
  } finally {
    await stopView(v);
  }
}

// The example page: the stream split in the page, the embedded access units
// decoded by WebCodecs, each picture its embedded colour, in order.
async function exampleCase(browser) {
  const webDir = arg('web');
  const { server, base } = await serve({ '/stream/': path.dirname(stream), '/': webDir });
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => check(false, `example page error: ${e.message}`));
    await page.goto(`${base}/examples/webcodecs.html?src=/stream/${path.basename(stream)}&codec=h264`);
    const done = await waitFor(() => page.evaluate(() => document.body.dataset.done), 'the example to decode');
    if (done === 'unsupported') {
      console.log(`SKIP example: ${await page.locator('#status').textContent()}`);
      return;
    }
    const { embedded, decoded } = await page.evaluate(() => window.sorvelExample);
    check(embedded === expect.frames.length && decoded.length === embedded,
          `example: ${embedded} embedded access units split in the page, ${decoded.length} pictures decoded`);
    const wrong = decoded.map((c, p) => nearest(c, expect.embedded_colours) === p && dist(c, expect.embedded_colours[p]) <= 40)
      .filter((ok) => !ok).length;
    check(wrong === 0, `example: every decoded picture is its embedded colour (${wrong} are not)`);
    await page.close();
  } finally {
    server.close();
  }
}

function udpBound(port) {
  const want = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return readFileSync('/proc/net/udp', 'utf8').split('\n').slice(1).some((l) => l.trim().split(/\s+/)[1] === want);
}

async function freeUdpPort() {
  const s = createSocket('udp4');
  await new Promise((r) => s.bind(0, '127.0.0.1', r));
  const port = s.address().port;
  s.close();
  return port;
}

async function liveCase(browser) {
  const port = await freeUdpPort();
  const v = await startView(`udp://127.0.0.1:${port}?localaddr=127.0.0.1`);
  // Long enough for the whole check; the sender is stopped at the end.
  const repeated = `${arg('expect')}.repeated.264`;
  const one = readFileSync(stream);
  writeFileSync(repeated, Buffer.concat(Array(20).fill(one)));
  let sender = null;
  try {
    await waitFor(() => udpBound(port), 'sorvel view to bind its UDP port', 20000);
    sender = spawn('ffmpeg', ['-v', 'error', '-nostdin', '-re', '-f', 'h264', '-framerate', '25', '-i', repeated,
      '-c', 'copy', '-bsf:v', 'setts=pts=DTS', '-f', 'mpegts', `udp://127.0.0.1:${port}?pkt_size=1316`],
    { stdio: 'ignore' });
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.on('pageerror', (e) => check(false, `live page error: ${e.message}`));
    await page.goto(v.url);
    const frames = () => page.evaluate(() => Number(document.body.dataset.frames ?? 0));
    const first = await waitFor(async () => { const n = await frames(); return n > 0 && n; }, 'a first live frame');
    const later = await waitFor(async () => { const n = await frames(); return n >= first + 25 && n; },
      'the live frame count to grow');
    check(later > first, `live: the page's frame count grows (${first} -> ${later})`);
    const shown = await waitFor(() => page.evaluate(() => document.body.dataset.frame), 'a live picture');
    const behind = await waitFor(() => page.evaluate(() => document.body.dataset.behind), 'how far behind it is');
    const text = await page.locator('#status').textContent();
    check(/behind the live edge/.test(text) && Number(behind) >= 0 && Number(behind) < 5,
          `live: shows frame ${shown}, says "${text}"`);
    await page.close();
  } finally {
    if (sender) sender.kill('SIGTERM');
    await stopView(v);
  }
}

const { browser, skip } = await launch();
if (skip) {
  console.log(`SKIP: ${skip}`);
  process.exit(0);
}
try {
  await fileCase(browser);
  await hevcCase(browser);
  if (arg('web')) await exampleCase(browser);
  if (spawnSync('ffmpeg', ['-version']).status === 0) await liveCase(browser);
  else console.log('SKIP live case: no ffmpeg');
} catch (e) {
  check(false, String(e.stack ?? e));
} finally {
  await browser.close();
}
console.log(failures === 0 ? 'all checks passed' : `${failures} checks failed`);
process.exit(failures === 0 ? 0 : 1);
