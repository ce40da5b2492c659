// What the page shows when it is opened in the middle of a batch, and when
// the service goes away and comes back.
import assert from 'node:assert/strict';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';
import { Service, World, totals, waitUntil } from './harness.mjs';

// Every row the page has drawn, by id: [name, state word]. The list is short
// enough here to be all on screen.
async function rowsShown(page) {
  return page.evaluate(() => Object.fromEntries(
    [...document.querySelectorAll('#viewport .row.item:not([hidden])')]
      .map((row) => [row.dataset.id, [row.querySelector('.name').title, row.querySelector('.state').textContent]])));
}

const words = { waiting: 'Waiting', compressing: 'Compressing…', compressed: 'Compressed' };

// The service runs one compression per logical processor and one more: a
// batch of two beyond that has some images waiting, on any machine.
const batchSize = os.cpus().length + 2;

describe('state across reloads and restarts', () => {
  let world;
  let page;
  let batch;

  before(async () => {
    world = await World.make();
    const held = {};
    for (let i = 1; i <= batchSize; i++) held[`held-${i}.png`] = { seed: i, outcome: 'HOLD' };
    batch = world.folder('batch', held);
    page = await world.page();
    await page.fill('#add-paths', batch.dir);
    await page.press('#add-paths', 'Enter');
  });

  after(async () => {
    await world?.close();
  });

  test('a page opened in the middle of a batch shows which images wait and which are being compressed', async () => {
    // The fake tool holds every image until the gate opens: some are being
    // compressed, the rest wait for a free slot.
    await page.waitForSelector('#viewport .state:text-is("Compressing…")');
    await page.reload();
    const service = await world.service.images();
    assert.equal(service.length, batchSize);
    const expected = Object.fromEntries(service.map((f) => [f.id, [f.path, words[f.state] ?? f.state]]));
    const states = service.map((f) => f.state);
    assert.ok(states.includes('compressing'), states.join());
    assert.ok(states.includes('waiting'), states.join());
    await waitUntil(async () => JSON.stringify(await rowsShown(page)) === JSON.stringify(expected),
      { what: 'rows to match the service after the reload' });
    const shown = await totals(page);
    const compressing = await page.textContent('#t-compressing');
    assert.equal(Number(shown.waiting) + Number(compressing), batchSize);
    await page.waitForSelector('#progress', { state: 'visible' });
    assert.match(await page.textContent('#progress-text'), new RegExp(`^0 of ${batchSize} done`));

    await page.evaluate(() => { window.stillTheSamePage = true; });
    world.openGate();
    await waitUntil(async () => Object.values(await rowsShown(page)).every(([, state]) => state === 'Compressed'),
      { what: 'every image to be compressed' });
    await page.waitForSelector('#progress', { state: 'hidden' });
    assert.deepEqual(await totals(page).then((t) => [t.compressed, t.waiting]), [String(batchSize), '0']);
    assert.equal(await page.evaluate(() => window.stillTheSamePage), true);
  });

  test('when the service restarts, the page says so, reconnects and shows the new service\'s list', async () => {
    const old = world.service;
    await old.stop();
    await page.waitForSelector('#banner:has-text("Connection lost — reconnecting…")');

    const fresh = new Service({ port: old.port, binDir: old.binDir, cacheDir: old.cacheDir, log: old.log, home: old.home });
    world.service = fresh;
    await fresh.start();
    // Another client adds a folder to the new service: the page learns of it
    // whether it reconnected before or after.
    const later = world.folder('later', { 'late-1.png': { seed: 7 }, 'late-2.png': { seed: 8 } });
    await fresh.post('/include', { paths: [later.dir] });

    await page.waitForSelector('#banner', { state: 'hidden', timeout: 15000 });
    let expected;
    await waitUntil(async () => {
      const files = await fresh.images();
      if (files.some((f) => f.state !== 'compressed')) return false;
      expected = Object.fromEntries(files.map((f) => [f.id, [f.path, words[f.state]]]));
      return JSON.stringify(await rowsShown(page)) === JSON.stringify(expected);
    }, { timeout: 15000, what: 'the rows to match the new service' });
    assert.ok(Object.values(expected).some(([file]) => file.endsWith('/late-1.png')));
    assert.equal((await totals(page)).images, String(Object.keys(expected).length));
    assert.deepEqual(world.problems, []);
  });
});
