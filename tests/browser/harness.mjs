// What every browser test needs: the real velk binary with fake tools in a
// folder of its own, images made on the spot, and Debian's chromium.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

export const velkBinary = process.env.VELK_BINARY ?? path.resolve(import.meta.dirname, '../../build/velk');
export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

// ---- waiting with a deadline

export async function waitUntil(check, { timeout = 10000, interval = 25, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// ---- PNG fixtures

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// A valid RGB PNG whose picture depends on `seed`, with a tEXt chunk of
// `padding` bytes before IEND. The chunk tells the fake tools what to do:
// "keep=N" is the length of the image without it, and the words FAIL, SAME
// and HOLD pick the outcome. The fake tools' output is the same PNG without
// that chunk, so it decodes at the same size and is smaller.
// `pixels(x, y)`, when given, is the [r, g, b] of each pixel instead.
export function fixturePng({ width = 32, height = 24, seed = 1, padding = 3000, outcome = '', pixels = null } = {}) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const at = row + 1 + x * 3;
      const [r, g, b] = pixels ? pixels(x, y)
        : [x * 8 + seed * 40, y * 10 + seed * 90, (x ^ y) * 6 + seed * 20];
      raw[at] = r & 0xff;
      raw[at + 1] = g & 0xff;
      raw[at + 2] = b & 0xff;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const core = Buffer.concat([signature, chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw))]);
  const words = `Comment\0velk-test keep=${core.length} ${outcome} `;
  const text = Buffer.alloc(Math.max(padding, words.length + 1), 'x');
  text.write(words, 0, 'latin1');
  const iend = chunk('IEND', Buffer.alloc(0));
  const file = Buffer.concat([core, chunk('tEXt', text), iend]);
  return { file, compressedSize: core.length + iend.length };
}

// The pixels of an 8-bit RGB or RGBA PNG that is not interlaced (what a
// screenshot is): { width, height, at(x, y) → [r, g, b] }.
export function decodePng(file) {
  assertPng(file.subarray(0, 8).equals(signature), 'not a PNG');
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < file.length) {
    const length = file.readUInt32BE(offset);
    const type = file.toString('latin1', offset + 4, offset + 8);
    const body = file.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assertPng(body[8] === 8 && (body[9] === 2 || body[9] === 6) && body[12] === 0, 'not 8-bit RGB(A), or interlaced');
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = up[i];
      const c = i >= channels ? up[i - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = (line[i] + predicted) & 0xff;
    }
  }
  return {
    width,
    height,
    at: (x, y) => {
      const i = (y * width + x) * channels;
      return [pixels[i], pixels[i + 1], pixels[i + 2]];
    },
  };
}

function assertPng(ok, why) {
  if (!ok) throw new Error(`decodePng: ${why}`);
}

// ---- fake tools

// Shell scripts, as the service runs its tools: each finds its orders in the
// image's own bytes. HOLD waits until the test creates the gate file, as a
// slow tool would; it is the tool's behaviour under test, not the test's
// way of waiting.
export function writeFakeTools(dir, gate) {
  fs.mkdirSync(dir, { recursive: true });
  const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;
  const pngquant = `#!/bin/sh
echo pngquant-mod >> ${quote(path.join(dir, 'runs'))}
in="$1"
out="\${2#--output=}"
if grep -aq ' FAIL ' "$in"; then echo "fake tool: refused" >&2; exit 1; fi
if grep -aq ' HOLD ' "$in"; then while [ ! -e ${quote(gate)} ]; do sleep 0.05; done; fi
if grep -aq ' SAME ' "$in"; then [ "$in" = "$out" ] || cp "$in" "$out"; exit 0; fi
keep=$(grep -ao 'velk-test keep=[0-9]*' "$in" | head -n 1 | cut -d= -f2)
[ -n "$keep" ] || { [ "$in" = "$out" ] || cp "$in" "$out"; exit 0; }
{ head -c "$keep" "$in"; tail -c 12 "$in"; } > "$in.part" && mv "$in.part" "$out"
`;
  const tools = {
    'pngquant-mod.exe': pngquant,
    'advpng.exe': '#!/bin/sh\nexit 0\n',
    'advdef.exe': '#!/bin/sh\nexit 0\n',
    // JPEG is not part of these tests: a JPEG comes back as it was, so "not smaller".
    'cjpeg-mod.exe': '#!/bin/sh\nfor last; do :; done\ncat "$last"\n',
  };
  for (const [name, body] of Object.entries(tools)) {
    fs.writeFileSync(path.join(dir, name), body, { mode: 0o755 });
  }
}

// ---- the service

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export class Service {
  constructor({ port, binDir, cacheDir, log, home, withoutCapabilities = false }) {
    this.home = home;
    this.withoutCapabilities = withoutCapabilities;
    this.port = port;
    this.binDir = binDir;
    this.cacheDir = cacheDir;
    this.log = log;
    this.child = null;
    this.origin = `http://127.0.0.1:${port}`;
  }

  async start() {
    const out = fs.openSync(this.log, 'a');
    const velk = [velkBinary,
      '-port', String(this.port), '-host', '127.0.0.1', '-binDir', this.binDir, '-cacheDir', this.cacheDir];
    // As root without its capabilities, velk meets file modes as an ordinary
    // account does (a folder of mode 000 cannot be read), under the same uid.
    const argv = this.withoutCapabilities
      ? ['/usr/bin/setpriv', '--bounding-set=-all', '--inh-caps=-all', ...velk]
      : velk;
    this.child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', out, out], env: { ...process.env, HOME: this.home } });
    fs.closeSync(out);
    const child = this.child;
    let exited = false;
    child.once('exit', () => { exited = true; });
    await waitUntil(async () => {
      if (exited) throw new Error(`velk exited at start; see ${this.log}:\n${fs.readFileSync(this.log, 'utf8').slice(-2000)}`);
      const reply = await fetch(`${this.origin}/info`);
      return reply.ok;
    }, { timeout: 15000, what: 'velk to answer /info' });
  }

  async stop() {
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    this.child = null;
    const gone = once(child, 'exit');
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(timer);
  }

  async get(route) {
    const reply = await fetch(`${this.origin}${route}`);
    if (!reply.ok) throw new Error(`GET ${route}: ${reply.status}`);
    return reply.json();
  }

  async post(route, body) {
    const reply = await fetch(`${this.origin}${route}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    if (!reply.ok) throw new Error(`POST ${route}: ${reply.status}`);
    return reply.json();
  }

  async images() {
    return (await this.get('/images')).files;
  }
}

// ---- one test file's world: folders, service, browser; all gone at the end

export class World {
  // withoutCapabilities: the service runs without root's capabilities (see Service).
  static async make({ withoutCapabilities = false } = {}) {
    const world = new World();
    world.root = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-browser-'));
    world.binDir = path.join(world.root, 'tools');
    world.cacheDir = path.join(world.root, 'cache');
    world.pictures = path.join(world.root, 'pictures');
    world.gate = path.join(world.root, 'gate');
    fs.mkdirSync(world.cacheDir);
    fs.mkdirSync(world.pictures);
    writeFakeTools(world.binDir, world.gate);
    try {
      // The free port may be taken by someone else before velk binds it: try another.
      for (let attempt = 1; ; attempt++) {
        world.service = new Service({
          port: await freePort(), binDir: world.binDir, cacheDir: world.cacheDir, log: path.join(world.root, 'velk.log'),
          home: world.root, withoutCapabilities,
        });
        try {
          await world.service.start();
          break;
        } catch (error) {
          await world.service.stop();
          if (attempt === 3) throw error;
        }
      }
      world.browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
    } catch (error) {
      await world.close();
      throw error;
    }
    return world;
  }

  // Writes images into a folder under pictures/; `images` maps a name to fixturePng options.
  folder(name, images) {
    const dir = path.join(this.pictures, name);
    fs.mkdirSync(dir, { recursive: true });
    const made = {};
    for (const [file, options] of Object.entries(images)) {
      const { file: bytes, compressedSize } = fixturePng(options);
      fs.writeFileSync(path.join(dir, file), bytes);
      made[file] = { path: path.join(dir, file), originalSize: bytes.length, compressedSize };
    }
    return { dir, images: made };
  }

  // How many times a tool was given an image.
  toolRuns() {
    const runs = path.join(this.binDir, 'runs');
    return fs.existsSync(runs) ? fs.readFileSync(runs, 'utf8').split('\n').filter(Boolean).length : 0;
  }

  // Stops the service and starts another on the same port, tools and cache.
  async restartService() {
    const old = this.service;
    await old.stop();
    this.service = new Service({ port: old.port, binDir: old.binDir, cacheDir: old.cacheDir, log: old.log, home: old.home });
    await this.service.start();
  }

  openGate() {
    fs.writeFileSync(this.gate, '');
  }

  async page({ width = 1280, height = 800, bypassCSP = false, deviceScaleFactor = 1 } = {}) {
    const context = await this.browser.newContext({ viewport: { width, height }, bypassCSP, deviceScaleFactor });
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    this.problems = this.problems ?? [];
    page.on('pageerror', (error) => this.problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error' && !/Failed to load resource|WebSocket connection/.test(message.text())) {
        this.problems.push(`console error: ${message.text()}`);
      }
    });
    await page.goto(this.service.origin + '/');
    return page;
  }

  async close() {
    this.openGate(); // held tools finish instead of waiting for their group to be killed
    await this.browser?.close().catch(() => {});
    await this.service?.stop().catch(() => {});
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// ---- reading the page as a user sees it

// The text of each cell of the row showing `file`, found by its name.
export async function rowByName(page, name) {
  return page.evaluate((wanted) => {
    for (const row of document.querySelectorAll('#viewport .row.item:not([hidden])')) {
      if (row.querySelector('.name').textContent === wanted) {
        const text = (selector) => row.querySelector(selector).textContent;
        return {
          id: row.dataset.id,
          folder: text('.folder'),
          original: text('.c-orig'),
          compressed: text('.c-comp'),
          saving: text('.c-save'),
          state: text('.state'),
          reason: text('.reason'),
          // The compress or restore button, as offered: '' when it is not there.
          offers: (() => {
            const button = row.querySelector('button[data-act="again"], button[data-act="restore"]');
            return button && !button.hidden && button.offsetParent !== null ? button.textContent : '';
          })(),
          selected: row.getAttribute('aria-selected') === 'true',
        };
      }
    }
    return null;
  }, name);
}

export async function waitForRow(page, name, predicate, what) {
  let last = null;
  try {
    return await waitUntil(async () => {
      last = await rowByName(page, name);
      return last && predicate(last) ? last : null;
    }, { timeout: 10000, what: what ?? `row ${name}` });
  } catch (error) {
    error.message += `; last seen: ${JSON.stringify(last)}`;
    throw error;
  }
}

export async function totals(page) {
  return page.evaluate(() => Object.fromEntries(
    ['images', 'compressed', 'waiting', 'failed', 'before', 'after', 'saved']
      .map((name) => [name, document.getElementById(`t-${name}`).textContent])));
}

export async function toastTexts(page) {
  return page.evaluate(() => [...document.querySelectorAll('#status .toast p')].map((p) => p.textContent));
}

export async function waitForToast(page, pattern) {
  return waitUntil(async () => (await toastTexts(page)).find((text) => pattern.test(text)),
    { timeout: 10000, what: `a message matching ${pattern}` });
}

// Sizes as the page should show them, worked out here on their own: powers
// of 1000, one decimal from a kB up, rounded half up.
export function human(n) {
  if (n < 1000) return `${n} B`;
  const units = ['kB', 'MB', 'GB', 'TB'];
  let unit = 0;
  let scale = 1000;
  const tenths = () => Math.floor((n * 10 + scale / 2) / scale);
  while (tenths() >= 10000 && unit < units.length - 1) {
    scale *= 1000;
    unit++;
  }
  return `${Math.floor(tenths() / 10)}.${tenths() % 10} ${units[unit]}`;
}

export function pct(part, whole) {
  return `${((part / whole) * 100).toFixed(1)}%`;
}
