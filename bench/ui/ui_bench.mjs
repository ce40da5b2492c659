#!/usr/bin/env node
// How fast the page is with a long list, in Debian's chromium against the
// real service: 10,000 images held by fake tools so that the list stays
// still, then
//   - navigation to the first rows painted,
//   - 10,000 images' events (COMPRESS_START and COMPRESS_SUCCESS each, so
//     20,000 messages) applied until the totals show them all, and
//   - a scroll from the top to the bottom, frame by frame.
// The events are handed to the page's own WebSocket object as message
// events, so what is measured is the page alone (parsing, the records, the
// frames), not how fast the tools could really compress 10,000 files.
//
//   node bench/ui/ui_bench.mjs [--images N] [--binary build/velk]
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';

const { values: options } = parseArgs({
  options: {
    images: { type: 'string', default: '10000' },
    binary: { type: 'string', default: path.resolve(import.meta.dirname, '../../build/velk') },
    'scroll-step': { type: 'string', default: '1800' },
  },
});
process.env.VELK_BINARY ??= path.resolve(options.binary);
const { World, fixturePng } = await import('../../tests/browser/harness.mjs');

const count = Number(options.images);
const scrollStep = Number(options['scroll-step']);
const rows = [];
const note = (what, value, target = '') => rows.push([what, value, target]);

const world = await World.make();
try {
  const folder = path.join(world.pictures, 'many');
  fs.mkdirSync(folder);
  const digits = String(count).length;
  for (let i = 0; i < count; i++) {
    const { file } = fixturePng({ width: 8, height: 8, seed: i % 7, padding: 200, outcome: 'HOLD' });
    fs.writeFileSync(path.join(folder, `img-${String(i).padStart(digits, '0')}.png`), file);
  }
  let started = performance.now();
  await world.service.post('/include', { paths: [folder] });
  note('include of the folder (service)', `${(performance.now() - started).toFixed(0)} ms`);
  started = performance.now();
  const files = await world.service.images();
  note('GET /images (service, from node)', `${(performance.now() - started).toFixed(0)} ms`);
  if (files.length !== count) throw new Error(`the service has ${files.length} images, not ${count}`);

  const context = await world.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(60000);
  await page.addInitScript(() => {
    // Keeps the page's WebSocket at hand, and notes when rows first exist
    // and the frame after them was drawn.
    const Native = window.WebSocket;
    window.benchSockets = [];
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.benchSockets.push(this);
        this.addEventListener('open', () => { window.benchSocketOpen ??= performance.now(); });
      }
    };
    const watch = () => {
      if (document.querySelector('#viewport .row.item:not([hidden])')) {
        requestAnimationFrame(() => setTimeout(() => { window.benchFirstRows = performance.now(); }, 0));
        return;
      }
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  });
  // The first navigation also starts the browser's renderer and network
  // service on this 2-core machine; the second is a page opened in a
  // browser that is already running, which is how people open it.
  await page.goto(world.service.origin + '/');
  await page.waitForFunction(() => window.benchFirstRows !== undefined);
  note('first navigation to first rows painted (cold browser)', `${(await page.evaluate(() => window.benchFirstRows)).toFixed(0)} ms`);
  await page.waitForFunction((n) => document.getElementById('list').getAttribute('aria-rowcount') === String(n + 1), count);
  await page.goto('about:blank');
  await page.goto(world.service.origin + '/');
  await page.waitForFunction(() => window.benchFirstRows !== undefined);
  const firstRows = await page.evaluate(() => window.benchFirstRows);
  const steps = await page.evaluate(() => {
    const entry = (name) => performance.getEntriesByType('resource').find((e) => e.name.endsWith(name));
    return {
      script: entry('/assets/app.js')?.responseEnd,
      socket: window.benchSocketOpen,
      images: entry('/images')?.responseEnd,
    };
  });
  note('… page script loaded', `${steps.script?.toFixed(0)} ms`);
  note('… event stream open', `${steps.socket?.toFixed(0)} ms`);
  note('… GET /images answered', `${steps.images?.toFixed(0)} ms`);
  note('navigation to first rows painted', `${firstRows.toFixed(0)} ms`, '< 1000 ms');
  await page.waitForFunction((n) => document.getElementById('list').getAttribute('aria-rowcount') === String(n + 1), count);
  await page.waitForFunction(() => window.benchSockets.some((s) => s.readyState === 1));

  // 10,000 images' events, 500 messages per task as a busy socket brings them.
  const ids = files.map((f) => f.id);
  const sizes = Object.fromEntries(files.map((f) => [f.id, Math.floor(f.originalSize / 3)]));
  const applied = await page.evaluate(async ({ ids, sizes, expected }) => {
    const socket = window.benchSockets.find((s) => s.readyState === 1);
    const messages = [];
    for (const id of ids) messages.push(JSON.stringify({ event: 'COMPRESS_START', id }));
    for (const id of ids) messages.push(JSON.stringify({ compressedSize: sizes[id], event: 'COMPRESS_SUCCESS', id }));
    const channel = new MessageChannel();
    const start = performance.now();
    let next = 0;
    await new Promise((resolve) => {
      channel.port1.onmessage = () => {
        const end = Math.min(messages.length, next + 500);
        for (; next < end; next++) socket.dispatchEvent(new MessageEvent('message', { data: messages[next] }));
        if (next < messages.length) channel.port2.postMessage(0);
        else resolve();
      };
      channel.port2.postMessage(0);
    });
    const dispatched = performance.now() - start;
    await new Promise((resolve) => {
      const check = () => {
        if (document.getElementById('t-compressed').textContent === expected) requestAnimationFrame(() => resolve());
        else requestAnimationFrame(check);
      };
      check();
    });
    return { dispatched, shown: performance.now() - start };
  }, { ids, sizes, expected: count.toLocaleString('en-US') });
  note(`${count.toLocaleString('en-US')} images' events handed over (${(2 * count).toLocaleString('en-US')} messages)`,
    `${applied.dispatched.toFixed(0)} ms`);
  note('… until the totals show them all, painted', `${applied.shown.toFixed(0)} ms`, '< 2000 ms');

  // Top to bottom, a fixed distance a frame, with each frame's length noted.
  const scroll = await page.evaluate(async (step) => {
    const viewport = document.getElementById('viewport');
    viewport.scrollTop = 0;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const gaps = [];
    let last = performance.now();
    const start = last;
    await new Promise((resolve) => {
      const tick = (now) => {
        gaps.push(now - last);
        last = now;
        if (viewport.scrollTop + viewport.clientHeight >= viewport.scrollHeight - 1) {
          resolve();
          return;
        }
        viewport.scrollTop += step;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    gaps.shift();
    const sorted = [...gaps].sort((a, b) => a - b);
    const shownRows = document.querySelectorAll('#viewport .row.item').length;
    return {
      frames: gaps.length,
      total: performance.now() - start,
      long: gaps.filter((g) => g > 50).length,
      max: sorted[sorted.length - 1],
      p95: sorted[Math.floor(sorted.length * 0.95)],
      median: sorted[Math.floor(sorted.length / 2)],
      shownRows,
    };
  }, scrollStep);
  note(`scroll top to bottom, ${scrollStep} px a frame`, `${scroll.frames} frames in ${scroll.total.toFixed(0)} ms`);
  note('… frames over 50 ms', String(scroll.long), '0');
  note('… longest frame / 95th percentile / median',
    `${scroll.max.toFixed(1)} / ${scroll.p95.toFixed(1)} / ${scroll.median.toFixed(1)} ms`);
  note('… row elements in the page', String(scroll.shownRows));
  const bottom = await page.evaluate(() => {
    const shown = [...document.querySelectorAll('#viewport .row.item:not([hidden])')];
    return shown.map((r) => Number(r.getAttribute('aria-rowindex'))).sort((a, b) => b - a)[0];
  });
  if (bottom !== count + 1) throw new Error(`the last row shown is ${bottom}, not ${count + 1}`);
} finally {
  await world.close();
}

const width = [0, 1, 2].map((c) => Math.max(...rows.map((r) => r[c].length), ['measure', 'result', 'target'][c].length));
const line = (r) => `| ${r.map((cell, c) => cell.padEnd(width[c])).join(' | ')} |`;
console.log(line(['measure', 'result', 'target']));
console.log(`|${width.map((w) => '-'.repeat(w + 2)).join('|')}|`);
for (const r of rows) console.log(line(r));
