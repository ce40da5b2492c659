// Adding folders through the page, by typed path and by the folder browser,
// and watching the images compress, fail or stay as they were, live.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { World, fixturePng, human, pct, rowByName, totals, waitForRow, waitForToast, waitUntil } from './harness.mjs';

describe('adding images', () => {
  let world;
  let page;
  let holiday;

  before(async () => {
    world = await World.make();
    holiday = world.folder('holiday', {
      'beach.png': { seed: 1, padding: 3000 },
      'broken.png': { seed: 2, outcome: 'FAIL' },
      'same.png': { seed: 3, outcome: 'SAME' },
      'sunset.png': { seed: 4, padding: 40000 },
    });
    fs.mkdirSync(path.join(world.pictures, 'notes'));
    fs.writeFileSync(path.join(world.pictures, 'notes', 'todo.txt'), 'not an image\n');
    page = await world.page();
    // Gone if the page ever reloads: every change below must arrive live.
    await page.evaluate(() => { window.stillTheSamePage = true; });
  });

  after(async () => {
    await world?.close();
  });

  test('a typed folder path adds its images, which turn compressed with their sizes and totals', async () => {
    await page.fill('#add-paths', holiday.dir);
    await page.press('#add-paths', 'Enter');
    await waitForToast(page, /Added 4 images from .*holiday/);

    for (const name of ['beach.png', 'sunset.png']) {
      const image = holiday.images[name];
      const row = await waitForRow(page, name, (r) => r.state === 'Compressed');
      assert.equal(row.folder, holiday.dir);
      assert.equal(row.original, human(image.originalSize));
      assert.equal(row.compressed, human(image.compressedSize));
      assert.equal(row.saving, pct(image.originalSize - image.compressedSize, image.originalSize));
    }

    const { beach, broken, same, sunset } = Object.fromEntries(
      Object.entries(holiday.images).map(([name, image]) => [name.replace('.png', ''), image]));
    const before = beach.originalSize + broken.originalSize + same.originalSize + sunset.originalSize;
    const afterAll = beach.compressedSize + sunset.compressedSize + broken.originalSize + same.originalSize;
    // The four finish in any order: wait until none is waiting, then check every figure.
    await waitUntil(async () => {
      const now = await totals(page);
      return now.waiting === '0' && now.failed === '1';
    }, { what: 'every image to finish and the failure to be counted' });
    assert.deepEqual(await totals(page), {
      images: '4',
      compressed: '2',
      waiting: '0',
      failed: '1',
      before: human(before),
      after: human(afterAll),
      saved: `${human(before - afterAll)} (${pct(before - afterAll, before)})`,
    });
    assert.equal(await page.evaluate(() => window.stillTheSamePage), true);
  });

  test('a failure and a result that is not smaller say why, in words', async () => {
    const broken = await waitForRow(page, 'broken.png', (r) => r.state === 'Failed');
    assert.match(broken.reason, /could not make a valid smaller image/);
    assert.equal(broken.compressed, '—');
    const same = await waitForRow(page, 'same.png', (r) => r.state === 'Not smaller');
    assert.equal(same.reason, 'original kept');
    assert.equal(same.saving, '—');
  });

  test('a missing path, a folder without images and a folder added twice are explained', async () => {
    const missing = path.join(world.pictures, 'no-such-folder');
    await page.fill('#add-paths', missing);
    await page.click('#add-button');
    await waitForToast(page, new RegExp(`Not found: ${missing}`));
    // What could not be added stays in the field, to be corrected.
    assert.equal(await page.inputValue('#add-paths'), missing);

    await page.fill('#add-paths', path.join(world.pictures, 'notes'));
    await page.press('#add-paths', 'Enter');
    await waitForToast(page, /No PNG or JPEG images found in .*notes/);

    await page.fill('#add-paths', holiday.dir);
    await page.press('#add-paths', 'Enter');
    await waitForToast(page, /No new images found in .*holiday: the ones there are already in the list/);

    await page.fill('#add-paths', 'Pictures/holiday');
    await page.press('#add-paths', 'Enter');
    await waitForToast(page, /is not a full path/);
    assert.equal(await page.evaluate(() => window.stillTheSamePage), true);
  });

  test('the folder browser starts at home, shows image counts, goes in and up, and adds a folder', async () => {
    const garden = world.folder('garden', {
      'rose.png': { seed: 5 },
      'tulip.png': { seed: 6 },
    });
    await page.click('#browse-button');
    const dialog = page.locator('#browser');
    await dialog.waitFor({ state: 'visible' });
    await waitUntil(async () => (await page.textContent('#browser-path')) === world.root, { what: 'the home folder' });

    await page.click('#browser-list button[data-path$="/pictures"]');
    await waitUntil(async () => (await page.textContent('#browser-path')) === world.pictures, { what: 'pictures/' });
    const gardenEntry = page.locator(`#browser-list button[data-path="${garden.dir}"]`);
    assert.match(await gardenEntry.textContent(), /garden\s*2 images/);
    assert.match(await page.locator(`#browser-list button[data-path="${holiday.dir}"]`).textContent(), /4 images/);

    await gardenEntry.click();
    await waitUntil(async () => (await page.textContent('#browser-path')) === garden.dir, { what: 'garden/' });
    await page.click('#browser-up');
    await waitUntil(async () => (await page.textContent('#browser-path')) === world.pictures, { what: 'back up' });
    // Going up leaves the focus on the folder we came from.
    assert.equal(await page.evaluate(() => document.activeElement.dataset.path), garden.dir);
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await page.textContent('#browser-path')) === garden.dir, { what: 'garden/ by keyboard' });

    await page.click('#browser-add');
    await dialog.waitFor({ state: 'hidden' });
    await waitForToast(page, /Added 2 images from .*garden/);
    for (const name of ['rose.png', 'tulip.png']) {
      const row = await waitForRow(page, name, (r) => r.state === 'Compressed');
      assert.equal(row.compressed, human(garden.images[name].compressedSize));
    }
    assert.equal((await totals(page)).images, '6');
    assert.deepEqual(world.problems, []);
  });

  test('a folder whose name is not UTF-8 can be entered and added from the browser', async () => {
    // "café" in Latin-1, as old archives carry it: not UTF-8.
    const dir = Buffer.concat([Buffer.from(`${world.pictures}/caf`), Buffer.from([0xe9])]);
    fs.mkdirSync(dir);
    const { file } = fixturePng({ seed: 9 });
    fs.writeFileSync(Buffer.concat([dir, Buffer.from('/latin.png')]), file);
    await page.click('#browse-button');
    const dialog = page.locator('#browser');
    await dialog.waitFor({ state: 'visible' });
    // It opens where it was left: in garden/, one below.
    await waitUntil(async () => (await page.textContent('#browser-path')).endsWith('/garden'), { what: 'garden/' });
    await page.click('#browser-up');
    await waitUntil(async () => (await page.textContent('#browser-path')) === world.pictures, { what: 'pictures/' });
    const entry = page.locator('#browser-list button[data-path$="/caf%E9"]');
    assert.match(await entry.textContent(), /caf\uFFFD\s*1 image/);
    await entry.click();
    await waitUntil(async () => (await page.textContent('#browser-path')) === `${world.pictures}/caf\uFFFD`,
      { what: 'the Latin-1 folder' });
    await page.click('#browser-add');
    await dialog.waitFor({ state: 'hidden' });
    await waitForToast(page, /Added 1 image from /);
    await waitForRow(page, 'latin.png', (r) => r.state === 'Compressed');
    assert.deepEqual(world.problems, []);
  });

  test('the folder browser counts the images under a folder, and shows hidden folders when asked', async () => {
    const album = world.folder('album', { 'cover.png': { seed: 11 } });
    world.folder('album/2023', { 'x.png': { seed: 12 }, 'y.png': { seed: 13 } });
    world.folder('album/.previews', { 'p.png': { seed: 14 } });
    await page.click('#browse-button');
    const dialog = page.locator('#browser');
    await dialog.waitFor({ state: 'visible' });
    // It opens where it was left: in the Latin-1 folder, one below.
    await waitUntil(async () => (await page.textContent('#browser-path')).endsWith('/caf\uFFFD'),
      { what: 'the Latin-1 folder' });
    await page.click('#browser-up');
    await waitUntil(async () => (await page.textContent('#browser-path')) === world.pictures, { what: 'pictures/' });
    // What adding it would add: its own image and those of 2023/, never the hidden folder's.
    const entry = page.locator(`#browser-list button[data-path="${album.dir}"]`);
    assert.match(await entry.textContent(), /album\s*3 images/);
    await entry.click();
    await waitUntil(async () => (await page.textContent('#browser-path')) === album.dir, { what: 'album/' });
    const previews = page.locator('#browser-list button[data-path$="/.previews"]');
    assert.equal(await previews.count(), 0);
    await page.check('#browser-hidden');
    await previews.waitFor({ state: 'visible' });
    assert.match(await previews.textContent(), /\.previews\s*1 image/);
    await page.uncheck('#browser-hidden');
    await previews.waitFor({ state: 'detached' });
    await page.click('#browser-cancel');
    await dialog.waitFor({ state: 'hidden' });
  });
});

test('a service that cannot be reached is said on the page', async () => {
  const world = await World.make();
  try {
    const page = await world.page();
    await page.waitForSelector('#banner', { state: 'hidden' });
    await world.service.stop();
    await page.waitForSelector('#banner:has-text("Connection lost")');
    await page.fill('#add-paths', world.pictures);
    await page.press('#add-paths', 'Enter');
    await waitForToast(page, /cannot be reached/);
    assert.equal(await rowByName(page, 'anything.png'), null);
  } finally {
    await world.close();
  }
});

test('a folder velk may not read is named on the page, and the folders after it are added', async () => {
  const world = await World.make({ withoutCapabilities: true });
  let locked;
  try {
    world.folder('trip/a', { 'one.png': { seed: 5 } });
    locked = world.folder('trip/locked', { 'two.png': { seed: 6 } });
    world.folder('trip/z', { 'three.png': { seed: 7 } });
    fs.chmodSync(locked.dir, 0o000);
    const page = await world.page();
    await page.fill('#add-paths', path.join(world.pictures, 'trip'));
    await page.press('#add-paths', 'Enter');
    await waitForToast(page, /Added 2 images from .*trip/);
    await waitForToast(page, new RegExp(`Skipped 1 folder or file velk could not read: ${locked.dir} \\(permission denied\\)`));
    await waitForRow(page, 'three.png', (r) => r.state === 'Compressed');
    assert.equal(await rowByName(page, 'two.png'), null);
    assert.deepEqual(world.problems ?? [], []);
  } finally {
    if (locked) fs.chmodSync(locked.dir, 0o755);
    await world.close();
  }
});
