// The figures of a batch: totals that add up to the images in the list, in
// the middle of a batch and after a reload; the batch's own count of done
// and to do, the same after a reload; the time left, which waits for something to measure; and the
// event stream applied once a frame, touching only what changed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';
import { World, waitUntil } from './harness.mjs';

// The totals as the page shows them, by their words, as numbers. A total
// that is hidden counts as 0; one the page does not show at all is missing.
async function shownTotals(page) {
  return page.evaluate(() => {
    const out = {};
    for (const dt of document.querySelectorAll('.totals dt')) {
      const box = dt.parentElement;
      const value = dt.nextElementSibling.textContent.replaceAll(',', '');
      out[dt.textContent] = box.hidden ? 0 : Number(value);
    }
    return out;
  });
}

const counted = ['Compressed', 'Not smaller', 'Failed', 'Waiting', 'Compressing', 'Not compressed'];
const stateWord = {
  compressed: 'Compressed', larger: 'Not smaller', failed: 'Failed', waiting: 'Waiting', compressing: 'Compressing',
  idle: 'Not compressed',
};

// What the service says, counted the way the page should count it.
async function serviceTotals(service) {
  const files = await service.images();
  const out = Object.fromEntries(counted.map((word) => [word, 0]));
  out.Images = files.length;
  for (const file of files) out[stateWord[file.state]]++;
  return out;
}

// The page's totals once they match the service's, which must not change meanwhile.
async function totalsMatchingService(page, service) {
  let last;
  await waitUntil(async () => {
    const want = await serviceTotals(service);
    last = { want, shown: await shownTotals(page) };
    return [...counted, 'Images'].every((word) => last.shown[word] === want[word]);
  }, { what: 'the page\'s totals to match the service\'s' }).catch((error) => {
    error.message += `; last: ${JSON.stringify(last)}`;
    throw error;
  });
  return last.shown;
}

// A page whose clock the test moves (Date, timers, frames, performance.now).
// page.ended: the ids whose COMPRESS_SUCCESS reached the page's socket.
async function pageWithClock(world) {
  const context = await world.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  page.ended = new Set();
  page.on('websocket', (socket) => socket.on('framereceived', ({ payload }) => {
    const event = JSON.parse(payload);
    if (event.event === 'COMPRESS_SUCCESS') page.ended.add(event.id);
  }));
  await page.clock.install();
  await page.goto(world.service.origin + '/');
  const known = (await world.service.images()).length;
  await page.waitForFunction((n) => document.getElementById('list').getAttribute('aria-rowcount') === String(n + 1),
    known, { polling: 50 });
  return page;
}

// Each test's batch is its own: what an earlier one held ends first, and
// the images held from now on wait until the gate opens again.
async function freshBatch(world) {
  world.openGate();
  await waitUntil(async () => (await world.service.images()).every((f) => f.state !== 'waiting' && f.state !== 'compressing'),
    { what: 'the held images to end' });
  fs.rmSync(world.gate, { force: true });
}

// Adds a folder the way the form does, without Playwright's own waits for
// frames, which a paused clock holds back.
async function submitFolder(page, dir) {
  await page.evaluate((path) => {
    document.getElementById('add-paths').value = path;
    document.getElementById('add-form').requestSubmit();
  }, dir);
}

const held = os.cpus().length + 2; // one compression per processor and one more: some wait

describe('batch figures', () => {
  let world;

  before(async () => {
    world = await World.make();
  });

  after(async () => {
    await world?.close();
  });

  test('totals add up to the images while a batch runs, and again after a reload', async () => {
    await freshBatch(world);
    // Queued by path: the quick ones first, then the held ones fill every slot.
    const images = {
      'a-fine-1.png': { seed: 1 }, 'a-fine-2.png': { seed: 2 }, 'a-fine-3.png': { seed: 3 },
      'a-same.png': { seed: 4, outcome: 'SAME' }, 'a-broken.png': { seed: 5, outcome: 'FAIL' },
    };
    for (let i = 1; i <= held; i++) images[`z-held-${i}.png`] = { seed: 10 + i, outcome: 'HOLD' };
    const batch = world.folder('totals', images);
    const context = await world.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(world.service.origin + '/');
    await world.service.post('/include', { paths: [batch.dir] });
    // The quick ones end; the held ones stay compressing or waiting.
    await waitUntil(async () => (await world.service.images())
      .filter((f) => !f.path.includes('/z-held-')).every((f) => ['compressed', 'larger', 'failed'].includes(f.state)),
    { what: 'the images that are not held to end' });
    const fine = (await world.service.images()).find((f) => f.path.endsWith('/a-fine-1.png'));
    await world.service.post('/restore', { ids: [fine.id] });

    for (const moment of ['during the batch', 'after a reload']) {
      if (moment === 'after a reload') await page.reload();
      const shown = await totalsMatchingService(page, world.service);
      assert.equal(shown.Images, counted.reduce((sum, word) => sum + shown[word], 0), `${moment}: ${JSON.stringify(shown)}`);
      assert.deepEqual([shown.Compressed, shown['Not smaller'], shown.Failed, shown['Not compressed']], [2, 1, 1, 1],
        moment);
      assert.equal(shown.Waiting + shown.Compressing, held, moment);
      assert.ok(shown.Compressing > 0 && shown.Waiting > 0, `${moment}: ${JSON.stringify(shown)}`);
    }
    await context.close();
  });

  test('the batch counts the images that ended before the page drew a frame after the include', async () => {
    await freshBatch(world);
    const images = { 'quick-1.png': { seed: 1 }, 'quick-2.png': { seed: 2 }, 'quick-3.png': { seed: 3 } };
    for (let i = 1; i <= held; i++) images[`slow-${i}.png`] = { seed: 20 + i, outcome: 'HOLD' };
    const batch = world.folder('include', images);
    const page = await pageWithClock(world);
    // Every event of the include and its reply arrive while the page draws
    // no frame, as when a long include keeps it busy.
    await page.clock.pauseAt(Date.now() + 1000);
    const reply = page.waitForResponse((response) => response.url().endsWith('/include'));
    await submitFolder(page, batch.dir);
    await reply;
    await waitUntil(() => page.ended.size === 3, { what: 'the three quick images\' ends to reach the page' });
    await page.clock.resume();
    const total = 3 + held;
    await waitUntil(async () => (await page.textContent('#progress-text')).startsWith(`3 of ${total} done`),
      { what: `"3 of ${total} done"; shown: ${await page.textContent('#progress-text')}` }).catch(async (error) => {
      error.message += `; shown at last: ${await page.textContent('#progress-text')}`;
      throw error;
    });
    await page.context().close();
  });

  test('a reload in the middle of a batch shows the same "N of M done" as before it', async () => {
    await freshBatch(world);
    const images = { 'before-1.png': { seed: 1 }, 'before-2.png': { seed: 2 }, 'before-3.png': { seed: 3 } };
    for (let i = 1; i <= held; i++) images[`during-${i}.png`] = { seed: 60 + i, outcome: 'HOLD' };
    const batch = world.folder('reload', images);
    const context = await world.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(world.service.origin + '/');
    await world.service.post('/include', { paths: [batch.dir] });
    const doneText = async () => {
      const progress = await page.$('#progress:not([hidden]) #progress-text');
      return progress ? (await progress.textContent()).split(' · ')[0] : '';
    };
    const want = `3 of ${3 + held} done`;
    for (const moment of ['before the reload', 'after it']) {
      if (moment === 'after it') await page.reload();
      let shown = '';
      await waitUntil(async () => (shown = await doneText()) === want, { what: `"${want}" ${moment}` })
        .catch((error) => {
          error.message += `; shown: "${shown}"`;
          throw error;
        });
    }
    await context.close();
  });

  test('the time left is not told in the first seconds of a batch, and is told later', async () => {
    // The quick images end within the first second; the held ones are left.
    await freshBatch(world);
    const page = await pageWithClock(world);
    const images = { 'early-1.png': { seed: 1 }, 'early-2.png': { seed: 2 }, 'early-3.png': { seed: 3 },
      'early-4.png': { seed: 4 } };
    for (let i = 1; i <= held; i++) images[`late-${i}.png`] = { seed: 40 + i, outcome: 'HOLD' };
    const batch = world.folder('time', images);
    await submitFolder(page, batch.dir);
    await waitUntil(async () => (await page.textContent('#progress-text')).startsWith(`4 of ${4 + held} done`),
      { what: 'the early images to be done' });
    assert.match(await page.textContent('#progress-text'), /estimating time left…$/);
    await page.clock.fastForward(6000);
    await waitUntil(async () => /(about .+|a few seconds) left$/.test(await page.textContent('#progress-text')),
      { what: 'the time left' }).catch(async (error) => {
      error.message += `; shown: ${await page.textContent('#progress-text')}`;
      throw error;
    });
    await page.context().close();
  });

  test('a burst of 1,000 events changes the list in one frame, and only the cells that show something new', async () => {
    await freshBatch(world);
    const images = {};
    for (let i = 1; i <= 25; i++) images[`burst-${String(i).padStart(2, '0')}.png`] = { seed: i, outcome: 'HOLD' };
    const batch = world.folder('burst', images);
    const context = await world.browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(() => {
      const Native = window.WebSocket;
      window.testSockets = [];
      window.WebSocket = class extends Native {
        constructor(...args) {
          super(...args);
          window.testSockets.push(this);
        }
      };
    });
    await page.goto(world.service.origin + '/');
    await world.service.post('/include', { paths: [batch.dir] });
    // The held images stay as they are: the service sends nothing more of them.
    const files = await waitUntil(async () => {
      const now = (await world.service.images()).filter((f) => f.path.includes('/burst/'));
      return now.length === 25 && now.every((f) => f.state === 'compressing' || f.state === 'waiting') ? now : null;
    }, { what: 'the burst images to be held' });
    await waitUntil(async () => (await page.$$('#viewport .row.item:not([hidden]) .state')).length > 10,
      { what: 'rows to show' });
    await waitUntil(() => page.evaluate(() => window.testSockets.some((s) => s.readyState === 1)), { what: 'the stream' });

    const seen = await page.evaluate(async (ids) => {
      const socket = window.testSockets.find((s) => s.readyState === 1);
      const viewport = document.getElementById('viewport');
      // Which part of a row a change is in.
      const cellOf = (node) => {
        const element = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
        const cell = element.closest('.cell');
        const part = element.closest('.name, .folder, .state, .reason, button') ?? cell;
        return part ? `${part.className || part.dataset.act}` : element.className;
      };
      let frame = 0;
      let counting = true;
      const tick = () => {
        frame++;
        if (counting) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      const frames = new Set();
      const touched = {};
      const observer = new MutationObserver((records) => {
        for (const record of records) {
          if (record.target.nodeName === 'IMG') continue; // thumbnails load on their own
          const row = (record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement)
            .closest('.row.item');
          const where = `${row?.dataset.id}:${cellOf(record.target)}:${record.type}`;
          touched[where] = (touched[where] ?? 0) + 1;
          frames.add(frame);
        }
      });
      observer.observe(viewport, { subtree: true, childList: true, attributes: true, characterData: true });
      // 1,000 events in one go: each image starts and ends twenty times over,
      // the last time compressed to 1,000 bytes.
      for (let round = 0; round < 20; round++) {
        for (const id of ids) {
          socket.dispatchEvent(new MessageEvent('message', { data: JSON.stringify({ event: 'COMPRESS_START', id }) }));
          const size = round === 19 ? 1000 : 1100 + round;
          socket.dispatchEvent(new MessageEvent('message',
            { data: JSON.stringify({ compressedSize: size, event: 'COMPRESS_SUCCESS', id }) }));
        }
      }
      const sent = frame;
      await new Promise((resolve) => {
        const check = () => {
          const wanted = new Set(ids);
          const shown = [...viewport.querySelectorAll('.row.item:not([hidden])')].filter((r) => wanted.has(r.dataset.id));
          if (frame > sent && shown.every((r) => r.querySelector('.state').textContent === 'Compressed')) resolve();
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      });
      counting = false;
      observer.disconnect();
      const wanted = new Set(ids);
      const rows = [...viewport.querySelectorAll('.row.item:not([hidden])')].map((r) => r.dataset.id)
        .filter((id) => wanted.has(id));
      return { frames: [...frames], touched, rows };
    }, files.map((f) => f.id));

    assert.equal(seen.frames.length, 1, `the list changed in frames ${seen.frames.join(', ')}`);
    for (const id of seen.rows) {
      const of = (part) => seen.touched[`${id}:${part}`] ?? 0;
      assert.equal(of('state:childList'), 1, `row ${id}: ${JSON.stringify(seen.touched)}`);
      for (const still of ['name:childList', 'folder:childList', 'cell c-orig num:childList']) {
        assert.equal(of(still), 0, `row ${id}'s ${still}, which did not change, was written`);
      }
    }
    await context.close();
  });
});
