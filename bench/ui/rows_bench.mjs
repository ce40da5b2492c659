#!/usr/bin/env node
// Frames of the page while it holds 100,000 rows, the service's events pour
// in and the list scrolls without a pause. The page is served by a stand-in
// for the service started here (its files from web/, GET /images with the
// rows, a WebSocket that sends a batch's events at a steady rate), so that
// what is measured is the page alone, at a rate no real batch of tools
// reaches on this machine.
//
//   node bench/ui/rows_bench.mjs [--images 100000] [--rate 4000] [--seconds 10] [--web web] [--step 40]
//                                 [--feed socket|page] [--driver playwright|plain]
//
// --rate: events per second (a start and an end per image); --step: pixels
// scrolled a frame; --web: the folder of the page's files (an older copy of
// web/ measures the page as it was). --feed page hands the same events to
// the page's WebSocket object from within the page, on the same schedule,
// instead of sending them from the stand-in: what is left out is the
// browser's network code and the DevTools protocol's report of every frame
// (which Playwright asks for), both on the page's main thread. --driver
// plain starts chromium on its own, without DevTools: the page measures
// itself (a script the stand-in adds to it) and posts its figures back, and
// the processor time is that of the renderer's main thread from /proc.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import { once } from 'node:events';
import path from 'node:path';
import { parseArgs } from 'node:util';

const here = import.meta.dirname;
// The browser tests' copy (npm ci in tests/browser).
const { chromium } = await import(path.resolve(here, '../../tests/browser/node_modules/playwright-core/index.mjs'));
const { values: options } = parseArgs({
  options: {
    images: { type: 'string', default: '100000' },
    rate: { type: 'string', default: '4000' },
    seconds: { type: 'string', default: '10' },
    step: { type: 'string', default: '40' },
    web: { type: 'string', default: path.resolve(here, '../../web') },
    feed: { type: 'string', default: 'socket' },
    driver: { type: 'string', default: 'playwright' },
    chromium: { type: 'string', default: process.env.CHROMIUM ?? '/usr/bin/chromium' },
  },
});
const count = Number(options.images);
const rate = Number(options.rate);
const seconds = Number(options.seconds);
const webDir = path.resolve(options.web);

// ---- the rows: a few hundred folders of photos of every size

const files = [];
for (let i = 0; i < count; i++) {
  const folder = `/home/someone/Pictures/${String(Math.floor(i / 400)).padStart(4, '0')}`;
  files.push({
    id: String(i + 1),
    path: `${folder}/IMG_${String(i).padStart(6, '0')}.${i % 5 === 0 ? 'jpg' : 'png'}`,
    originalSize: 40000 + ((i * 7919) % 3000000),
    state: 'waiting',
  });
}
const imagesReply = JSON.stringify({ files });

// The batch's events in the order a pool of 16 workers makes them: each
// image starts, and ends 16 events later, mostly smaller, some not, a few failing.
function* batchEvents() {
  const inFlight = [];
  for (const file of files) {
    yield { event: 'COMPRESS_START', id: file.id };
    inFlight.push(file);
    if (inFlight.length < 16) continue;
    const done = inFlight.shift();
    const n = Number(done.id);
    if (n % 23 === 0) yield { error: 'COMPRESS_LARGER', event: 'COMPRESS_FAILED', id: done.id };
    else if (n % 97 === 0) yield { error: 'COMPRESS_FAILED', event: 'COMPRESS_FAILED', id: done.id };
    else yield { compressedSize: Math.floor(done.originalSize * 0.6), event: 'COMPRESS_SUCCESS', id: done.id };
  }
  for (const done of inFlight) yield { compressedSize: Math.floor(done.originalSize * 0.6), event: 'COMPRESS_SUCCESS', id: done.id };
}

// In the page: scrolls down and back up, a fixed distance a frame, noting
// each frame's length and the long tasks meanwhile.
async function scrollAndMeasure({ step, seconds }) {
  const viewport = document.getElementById('viewport');
  const firstLong = window.benchLongTasks.length;
  const gaps = [];
  const start = performance.now();
  let last = start;
  let direction = 1;
  await new Promise((resolve) => {
    const tick = (now) => {
      gaps.push(now - last);
      last = now;
      if (now - start > seconds * 1000) {
        resolve();
        return;
      }
      if (direction > 0 && viewport.scrollTop + viewport.clientHeight >= viewport.scrollHeight - 1) direction = -1;
      if (direction < 0 && viewport.scrollTop <= 0) direction = 1;
      viewport.scrollTop += direction * step;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  gaps.shift();
  const long = window.benchLongTasks.slice(firstLong);
  clearInterval(window.benchFeed);
  return {
    gaps,
    long: long.map((t) => ({ ...t, start: t.start - start })),
    pageSent: window.benchSent,
    compressed: document.getElementById('t-compressed').textContent,
    progress: document.getElementById('progress-text').textContent,
  };
}

// In the page, before its own script: keeps its WebSocket at hand and notes the long tasks.
function watchPage() {
  const Native = window.WebSocket;
  window.benchSockets = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      window.benchSockets.push(this);
    }
  };
  window.benchLongTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.benchLongTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: 'longtask', buffered: true });
}

// ---- the stand-in service

const types = { '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.html': 'text/html' };
function send(response, status, type, body) {
  response.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
  response.end(body);
}

const server = http.createServer((request, response) => {
  const url = new URL(request.url, 'http://localhost');
  if (url.pathname === '/') {
    let page = fs.readFileSync(path.join(webDir, 'index.html'), 'utf8');
    if (options.driver === 'plain') page = page.replace('<script type="module"', '<script src="/bench-probe.js"></script>\n<script type="module"');
    return send(response, 200, 'text/html', page);
  }
  if (url.pathname === '/bench-probe.js') return send(response, 200, 'text/javascript', probeScript());
  if (url.pathname === '/bench-start' && plain) {
    plain.cpuBefore = rendererMainCpu(plain.child.pid);
    plain.stop = stream();
    return send(response, 200, 'text/plain', '');
  }
  if (url.pathname === '/bench-result' && plain) {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      plain.finished = !streaming;
      plain.stop();
      plain.cpuAfter = rendererMainCpu(plain.child.pid);
      send(response, 200, 'text/plain', '');
      plain.done(JSON.parse(Buffer.concat(chunks).toString()));
    });
    return undefined;
  }
  if (url.pathname.startsWith('/assets/')) {
    const name = path.basename(url.pathname);
    const file = path.join(webDir, name);
    if (!fs.existsSync(file)) return send(response, 404, 'text/plain', '');
    return send(response, 200, types[path.extname(name)] ?? 'application/octet-stream', fs.readFileSync(file));
  }
  if (url.pathname === '/images') return send(response, 200, 'application/json', imagesReply);
  if (url.pathname === '/added') return send(response, 200, 'application/json', '{"encodedPaths":[]}');
  if (url.pathname === '/cache') return send(response, 200, 'application/json', '{"originals":{"bytes":0}}');
  return send(response, 404, 'text/plain', '');
});

// One text frame, as a server sends it (unmasked).
function frame(text) {
  const payload = Buffer.from(text);
  const length = payload.length;
  const head = length < 126 ? Buffer.from([0x81, length])
    : length < 65536 ? Buffer.from([0x81, 126, length >> 8, length & 0xff])
      : Buffer.concat([Buffer.from([0x81, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(length)); return b; })()]);
  return Buffer.concat([head, payload]);
}

let sent = 0;
let streaming = false;
const sockets = new Set();
server.on('upgrade', (request, socket) => {
  const accept = crypto.createHash('sha1')
    .update(`${request.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write(['HTTP/1.1 101 Switching Protocols', 'Upgrade: websocket', 'Connection: Upgrade',
    `Sec-WebSocket-Accept: ${accept}`, '', ''].join('\r\n'));
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
  socket.on('error', () => sockets.delete(socket));
});

// Every 10 ms the events due since the stream began, in one write: a busy
// service's events reach the page in bursts like these.
function stream() {
  const events = batchEvents();
  const started = performance.now();
  streaming = true;
  const timer = setInterval(() => {
    const due = Math.floor(((performance.now() - started) / 1000) * rate);
    const chunk = [];
    while (sent < due) {
      const next = events.next();
      if (next.done) {
        clearInterval(timer);
        streaming = false;
        break;
      }
      chunk.push(frame(JSON.stringify(next.value)));
      sent++;
    }
    if (chunk.length) {
      const data = Buffer.concat(chunk);
      for (const socket of sockets) socket.write(data);
    }
  }, 10);
  return () => { clearInterval(timer); streaming = false; };
}

// ---- without DevTools: the page measures itself

let plain = null;

function probeScript() {
  return `(${watchPage})();
(async () => {
  const scrollAndMeasure = ${scrollAndMeasure};
  await new Promise((resolve) => {
    const check = () => {
      const rows = document.getElementById('list')?.getAttribute('aria-rowcount') === '${count + 1}';
      if (rows && document.querySelector('#viewport .row.item:not([hidden])') && window.benchSockets.some((s) => s.readyState === 1)) resolve();
      else setTimeout(check, 50);
    };
    check();
  });
  await fetch('/bench-start');
  const result = await scrollAndMeasure({ step: ${Number(options.step)}, seconds: ${seconds} });
  await fetch('/bench-result', { method: 'POST', body: JSON.stringify(result) });
})();
`;
}

// Processor seconds of the main thread of each renderer under the browser started as pid.
function rendererMainCpu(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const out = {};
  const walk = (at) => {
    for (const child of children.get(at) ?? []) {
      try {
        // A renderer's main thread is the one whose id is the process's.
        if (fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('--type=renderer')) {
          const stat = fs.readFileSync(`/proc/${child}/task/${child}/stat`, 'utf8');
          const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
          out[child] = (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime, in ticks of 1/100 s
        }
      } catch {
        // gone meanwhile
      }
      walk(child);
    }
  };
  walk(pid);
  return out;
}

async function measurePlain(origin) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-rows-bench-'));
  const child = spawn(options.chromium, ['--headless=new', '--no-sandbox', '--no-first-run', '--window-size=1280,800',
    `--user-data-dir=${profile}`, `${origin}/`], { stdio: 'ignore' });
  try {
    const started = performance.now();
    const result = await new Promise((resolve, reject) => {
      plain = { child, done: resolve };
      child.once('exit', (code) => reject(new Error(`chromium exited (${code})`)));
      setTimeout(() => reject(new Error('no result from the page in 180 s')), 180000).unref();
    });
    const cpu = Math.max(...Object.keys(plain.cpuAfter).map((id) => plain.cpuAfter[id] - (plain.cpuBefore[id] ?? 0)));
    return { result, finished: plain.finished, spent: { ThreadTime: cpu, wall: seconds, started } };
  } finally {
    child.kill('SIGTERM');
    await once(child, 'exit').catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

server.listen(0, '127.0.0.1');
await once(server, 'listening');
const origin = `http://127.0.0.1:${server.address().port}`;

let result;
let finished = false;
let spent;
if (options.driver === 'plain') {
  try {
    ({ result, finished, spent } = await measurePlain(origin));
  } finally {
    for (const socket of sockets) socket.destroy();
    server.close();
  }
} else {
const browser = await chromium.launch({ executablePath: options.chromium, headless: true, args: ['--no-sandbox'] });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  await page.addInitScript(watchPage);
  await page.goto(`${origin}/`);
  await page.waitForFunction((n) => document.getElementById('list').getAttribute('aria-rowcount') === String(n + 1), count);
  await page.waitForFunction(() => document.querySelector('#viewport .row.item:not([hidden])') !== null);
  // The renderer's own accounts: its main thread's processor time, which a
  // machine busy with other work disturbs less than frame lengths, and the
  // time of script, style and layout within it.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  let stop;
  if (options.feed === 'page') {
    await page.evaluate((texts) => { window.benchEvents = texts; }, [...batchEvents()].map((e) => JSON.stringify(e)));
    await page.waitForFunction(() => window.benchSockets.some((s) => s.readyState === 1));
  }
  const before = await metrics();
  if (options.feed === 'page') {
    await page.evaluate((perSecond) => {
      const socket = window.benchSockets.find((s) => s.readyState === 1);
      const started = performance.now();
      window.benchSent = 0;
      window.benchFeed = setInterval(() => {
        const due = Math.min(window.benchEvents.length, Math.floor(((performance.now() - started) / 1000) * perSecond));
        for (; window.benchSent < due; window.benchSent++) {
          socket.dispatchEvent(new MessageEvent('message', { data: window.benchEvents[window.benchSent] }));
        }
      }, 10);
    }, rate);
    stop = () => {};
  } else {
    stop = stream();
  }
  result = await page.evaluate(scrollAndMeasure, { step: Number(options.step), seconds });
  if (options.feed === 'page') sent = result.pageSent;
  finished = options.feed === 'page' ? sent === 2 * count : !streaming;
  stop();
  const end = await metrics();
  spent = Object.fromEntries(['ThreadTime', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration', 'TaskDuration']
    .map((name) => [name, end[name] - before[name]]));
  spent.wall = end.Timestamp - before.Timestamp;
} finally {
  await browser.close();
  for (const socket of sockets) socket.destroy();
  server.close();
}
}

const sorted = [...result.gaps].sort((a, b) => a - b);
const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
const longest = result.long.reduce((m, t) => Math.max(m, t.duration), 0);
const rows = [
  ['page files', path.relative(process.cwd(), webDir) || '.'],
  ['events from', options.feed === 'page' ? 'the page itself' : 'the stand-in\'s WebSocket'],
  ['driver', options.driver === 'plain' ? 'chromium on its own, no DevTools' : 'playwright-core'],
  ['rows', count.toLocaleString('en-US')],
  ['events sent while scrolling', `${sent.toLocaleString('en-US')} (${rate.toLocaleString('en-US')}/s${finished ? ', all of them' : ''})`],
  ['frames', String(sorted.length)],
  ['frame p50 / p99 / max', `${at(0.5).toFixed(1)} / ${at(0.99).toFixed(1)} / ${sorted[sorted.length - 1].toFixed(1)} ms`],
  ['frames over 50 ms', String(sorted.filter((g) => g > 50).length)],
  ['long tasks (> 50 ms): count / longest / total', `${result.long.length} / ${longest.toFixed(0)} ms / ${result.long.reduce((s, t) => s + t.duration, 0).toFixed(0)} ms`],
  ['… the long tasks began at', result.long.map((t) => `${(t.start / 1000).toFixed(1)} s`).join(', ') || '—'],
  ['main thread processor time / wall time', `${spent.ThreadTime.toFixed(2)} s / ${spent.wall.toFixed(2)} s`],
  ['… script / style / layout', spent.ScriptDuration === undefined ? '— (no DevTools)'
    : `${spent.ScriptDuration.toFixed(2)} / ${spent.RecalcStyleDuration.toFixed(2)} / ${spent.LayoutDuration.toFixed(2)} s`],
  ['compressed shown at the end', result.compressed],
  ['progress shown at the end', result.progress],
];
const width = Math.max(...rows.map((r) => r[0].length));
for (const [what, value] of rows) console.log(`${what.padEnd(width)}  ${value}`);
