// Headless Chromium through playwright-core, and a small static server for
// the pages it opens: 127.0.0.1, a free port, only the roots given.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.json': 'application/json',
  '.wasm': 'application/wasm', '.css': 'text/css', '.bin': 'application/octet-stream',
};

// roots: { '/web/': dir, '/vectors/': dir }
export async function serve(roots) {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    for (const [prefix, dir] of Object.entries(roots)) {
      if (!url.pathname.startsWith(prefix)) continue;
      const file = path.resolve(dir, '.' + decodeURIComponent(url.pathname.slice(prefix.length - 1)));
      if (!file.startsWith(path.resolve(dir) + path.sep)) break;
      try {
        if (!(await stat(file)).isFile()) break;
        res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
        res.end(await readFile(file));
      } catch {
        break;
      }
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

export const CHROMIUM_CANDIDATES = ['/usr/bin/chromium', '/usr/bin/chromium-browser', '/usr/bin/google-chrome'];

// The browser, or a reason why there is none (the caller skips with it).
export async function launch() {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    return { skip: 'playwright-core is not installed (run `npm ci` in web/, as `make deps` does)' };
  }
  const exe = process.env.SORVEL_CHROMIUM ?? CHROMIUM_CANDIDATES.find((p) => existsSync(p));
  if (!exe) return { skip: `no Chromium found (${CHROMIUM_CANDIDATES.join(', ')}; Debian: chromium)` };
  try {
    const browser = await chromium.launch({
      executablePath: exe, headless: true, timeout: 30000,
      args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--disable-gpu'],
    });
    return { browser };
  } catch (e) {
    return { skip: `Chromium (${exe}) does not start: ${String(e.message).split('\n')[0]}` };
  }
}
