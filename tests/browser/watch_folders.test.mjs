// Watched folders on the page: Watch beside Add and on a folder's rows, the
// badge on watched folders, the list of them kept live, Unwatch, and images
// that arrive in a watched folder showing up by themselves.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { World, fixturePng, rowByName, waitForToast, waitUntil } from './harness.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// An image is taken once it has stayed the same for the settle time (two
// seconds), then compressed: more than the harness's usual ten seconds on a
// busy machine.
const arrival = 30000;

// What a row shows of its folder's watch: the badge ('' when none), its
// tooltip, and the folder's Watch or Unwatch button ('' when not offered).
function watchOfRow(page, name) {
  return page.evaluate((wanted) => {
    for (const row of document.querySelectorAll('#viewport .row.item:not([hidden])')) {
      if (row.querySelector('.name').textContent !== wanted) continue;
      const badge = row.querySelector('.watch-badge');
      const button = row.querySelector('button[data-watch]');
      const shown = (node) => node && !node.hidden && node.getClientRects().length > 0;
      return {
        badge: shown(badge) ? badge.textContent : '',
        title: shown(badge) ? badge.title : '',
        button: shown(button) ? button.textContent : '',
        label: shown(button) ? button.getAttribute('aria-label') : '',
      };
    }
    return null;
  }, name);
}

// The list of watched folders as shown: one entry a folder.
function watchList(page) {
  return page.evaluate(() => {
    const section = document.getElementById('watches');
    if (section.hidden) return [];
    return [...section.querySelectorAll('li')].map((item) => {
      const text = (selector) => {
        const node = item.querySelector(selector);
        return node && !node.hidden ? node.textContent : '';
      };
      return {
        path: text('.watch-path'),
        state: text('.watch-state'),
        images: text('.watch-images'),
        since: text('.watch-since'),
        reason: text('.watch-reason'),
        unwatch: item.querySelector('button')?.getAttribute('aria-label') ?? '',
      };
    });
  });
}

async function waitFor(read, predicate, what, timeout = 10000) {
  let last;
  try {
    return await waitUntil(async () => {
      last = await read();
      return predicate(last) ? last : null;
    }, { timeout, what });
  } catch (error) {
    error.message += `; last seen: ${JSON.stringify(last)}`;
    throw error;
  }
}

const badgeOf = (page, name, predicate, what, timeout) =>
  waitFor(() => watchOfRow(page, name), (watch) => watch && predicate(watch), what ?? `the watch of ${name}'s row`, timeout);

// The same local minute the page shows for an instant.
function minuteOf(iso) {
  const when = new Date(iso);
  const two = (n) => String(n).padStart(2, '0');
  return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())} ${two(when.getHours())}:${two(when.getMinutes())}`;
}

describe('watched folders', () => {
  let world;
  let page;

  before(async () => {
    world = await World.make();
    page = await world.page({ bypassCSP: true });
    // The page knows whether the service watches before it offers a watch.
    await page.locator('#watch-button').waitFor({ state: 'visible' });
  });

  after(async () => {
    await world?.close();
  });

  const unwatchAll = async () => {
    const watches = await world.service.get('/watches');
    if (watches.length) await world.service.post('/unwatch', { paths: watches.map((w) => w.path) });
    await waitFor(() => watchList(page), (list) => list.length === 0, 'no folder to be watched');
  };

  test('Watch with a typed folder watches it: its images show with a badge, and the list shows it', async () => {
    const shots = world.folder('shots', { 'one.png': { seed: 1 }, 'two.png': { seed: 2 } });
    await page.fill('#add-paths', shots.dir);
    await page.click('#watch-button');
    await waitForToast(page, new RegExp(`^Watching ${shots.dir}: added 2 images`));
    assert.equal(await page.inputValue('#add-paths'), '');
    for (const name of ['one.png', 'two.png']) {
      await waitFor(() => rowByName(page, name), (row) => row?.state === 'Compressed', `${name} compressed`);
    }
    // The folder's first row offers Unwatch; every row of it shows the badge.
    const first = await badgeOf(page, 'one.png', (w) => w.badge === 'Watching');
    assert.equal(first.button, 'Unwatch');
    assert.equal(first.label, `Unwatch ${shots.dir}`);
    assert.deepEqual(await watchOfRow(page, 'two.png'), { badge: 'Watching', title: 'This folder is watched', button: '', label: '' });
    // A screen reader hears it with the row.
    await page.getByRole('row', { name: 'two.png, Compressed, watched folder', exact: true }).waitFor();

    const [entry] = await world.service.get('/watches');
    assert.equal(entry.path, shots.dir);
    const [shown] = await waitFor(() => watchList(page), (list) => list[0]?.state === 'Watching', 'the list to show the watch');
    assert.deepEqual(shown, {
      path: shots.dir, state: 'Watching', images: `${entry.images} images`, since: `since ${minuteOf(entry.since)}`,
      reason: '', unwatch: `Unwatch ${shots.dir}`,
    });
    assert.equal(entry.images, 2);
  });

  test('an image written into the watched folder later shows in the list by itself and is compressed', async () => {
    await page.evaluate(() => { window.stillTheSamePage = true; });
    const later = fixturePng({ seed: 3 });
    fs.writeFileSync(path.join(world.pictures, 'shots', 'three.png'), later.file);
    const row = await waitFor(() => rowByName(page, 'three.png'), (r) => r?.state === 'Compressed',
      'three.png to arrive and be compressed', arrival);
    assert.equal(row.folder, path.join(world.pictures, 'shots'));
    assert.equal(fs.statSync(path.join(world.pictures, 'shots', 'three.png')).size, later.compressedSize);
    assert.equal((await watchOfRow(page, 'three.png')).badge, 'Watching');
    // The list's count follows, as the service counts.
    await waitFor(() => watchList(page), (list) => list[0]?.images === '3 images', 'the watch to count three images');
    assert.equal((await world.service.get('/watches'))[0].images, 3);
    assert.equal(await page.evaluate(() => window.stillTheSamePage), true);
  });

  test('the page with a watched folder has no serious accessibility faults', async () => {
    await page.addScriptTag({ content: axeSource });
    const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    const serious = result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')})`);
    assert.deepEqual(serious, []);
    assert.equal(await page.getByRole('button', { name: `Unwatch ${world.pictures}/shots`, exact: true }).count(), 2);
  });

  test('Unwatch in the list ends the watch in one click: the badge goes, the images stay', async () => {
    const dir = path.join(world.pictures, 'shots');
    await page.locator('#watch-list').getByRole('button', { name: `Unwatch ${dir}` }).click();
    await waitForToast(page, new RegExp(`^Stopped watching ${dir}; its images stay in the list`));
    await waitFor(() => watchList(page), (list) => list.length === 0, 'the list of watches to empty');
    assert.equal(await page.locator('#watches').isVisible(), false);
    const after = await badgeOf(page, 'one.png', (w) => w.badge === '');
    assert.equal(after.button, 'Watch');
    assert.equal(after.label, `Watch the folder ${dir}`);
    for (const name of ['one.png', 'two.png', 'three.png']) assert.equal((await rowByName(page, name))?.state, 'Compressed');
    assert.deepEqual(await world.service.get('/watches'), []);
    assert.equal((await world.service.images()).length, 3);
  });

  test("a folder's Watch on its rows watches it, its subfolders show as watched, and its Unwatch ends it", async () => {
    const trip = world.folder('trip', { 'beach.png': { seed: 4 } });
    const day = world.folder(path.join('trip', 'day two'), { 'dunes.png': { seed: 5 } });
    await world.service.post('/include', { paths: [trip.dir] });
    await badgeOf(page, 'dunes.png', (w) => w.button === 'Watch');
    await page.locator('#viewport .row.item:not([hidden]):has(.name:text-is("beach.png")) button[data-watch]').click();
    await badgeOf(page, 'beach.png', (w) => w.badge === 'Watching' && w.button === 'Unwatch');
    const inner = await badgeOf(page, 'dunes.png', (w) => w.badge === 'Watched');
    assert.deepEqual(inner, {
      badge: 'Watched', title: `Watched as part of ${trip.dir}`, button: 'Unwatch', label: `Unwatch ${trip.dir}`,
    });
    assert.deepEqual((await world.service.get('/watches')).map((w) => w.path), [trip.dir]);
    await page.getByRole('row', { name: 'dunes.png, Compressed, in a watched folder', exact: true }).waitFor();
    // The click was on the folder's button, not a choice of rows.
    assert.equal((await rowByName(page, 'beach.png')).selected, false);

    // Unwatch on the subfolder's rows ends the watch that holds it.
    await page.locator('#viewport .row.item:not([hidden]):has(.name:text-is("dunes.png")) button[data-watch]').click();
    await badgeOf(page, 'beach.png', (w) => w.badge === '' && w.button === 'Watch');
    await badgeOf(page, 'dunes.png', (w) => w.badge === '' && w.button === 'Watch');
    assert.deepEqual(await world.service.get('/watches'), []);
    assert.ok(day.dir.startsWith(trip.dir));
  });

  test('a watch started or ended by another client shows on the page and is told', async () => {
    const other = world.folder('camera', { 'dsc1.png': { seed: 6 } });
    await world.service.post('/watch', { paths: [other.dir] });
    await waitForToast(page, new RegExp(`^Now watching ${other.dir}\\.`));
    await waitFor(() => watchList(page), (list) => list.some((w) => w.path === other.dir), 'the list to show the watch');
    await badgeOf(page, 'dsc1.png', (w) => w.badge === 'Watching');

    await world.service.post('/unwatch', { paths: [other.dir] });
    await waitForToast(page, new RegExp(`^No longer watching ${other.dir}; its images stay in the list`));
    await waitFor(() => watchList(page), (list) => !list.some((w) => w.path === other.dir), 'the watch to leave the list');
    await badgeOf(page, 'dsc1.png', (w) => w.badge === '' && w.button === 'Watch');
  });

  test('Watch with an empty field picks the folder in the folder browser, a name that is not UTF-8 too', async () => {
    const parent = path.join(world.pictures, 'odd');
    fs.mkdirSync(parent);
    const oddName = Buffer.concat([Buffer.from(`${parent}/caf`), Buffer.from([0xe9])]);
    fs.mkdirSync(oddName);
    fs.writeFileSync(Buffer.concat([oddName, Buffer.from('/menu.png')]), fixturePng({ seed: 7 }).file);
    await page.fill('#add-paths', '');
    await page.click('#watch-button');
    const dialog = page.locator('#browser');
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#browser-title'), 'Watch a folder');
    for (const name of ['pictures', 'odd', 'caf\ufffd']) {
      await dialog.locator('#browser-list button', { has: page.locator(`.folder-name:text-is("${name}")`) }).click();
      await waitUntil(async () => (await page.textContent('#browser-path')).endsWith(`/${name}`), { what: `the browser in ${name}` });
    }
    await dialog.getByRole('button', { name: 'Watch this folder' }).click();
    await dialog.waitFor({ state: 'hidden' });
    const shown = `${parent}/caf\ufffd`;
    await waitForToast(page, new RegExp(`^Watching ${shown}: added 1 image;`));
    await badgeOf(page, 'menu.png', (w) => w.badge === 'Watching' && w.button === 'Unwatch');
    const watched = await world.service.get('/watches');
    assert.ok(watched.some((w) => w.encodedPath === `${parent}/caf%E9`), JSON.stringify(watched));
    // The same bytes go back to end the watch.
    await page.locator('#watch-list').getByRole('button', { name: `Unwatch ${shown}` }).click();
    await waitFor(() => watchList(page), (list) => !list.some((w) => w.path === shown), 'the watch to leave the list');
    assert.deepEqual((await world.service.get('/watches')).filter((w) => w.encodedPath), []);
    // Add, opened afterwards, is Add again.
    await page.click('#browse-button');
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#browser-title'), 'Add a folder');
    assert.equal(await page.textContent('#browser-add'), 'Add this folder');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
  });

  test('a path that is not a folder is not watched: the service\'s words show and the line stays', async () => {
    const file = path.join(world.pictures, 'shots', 'one.png');
    await page.fill('#add-paths', file);
    await page.click('#watch-button');
    await waitForToast(page, new RegExp(`^Could not watch ${file}: .+`));
    assert.equal(await page.inputValue('#add-paths'), file);
    assert.deepEqual((await world.service.get('/watches')).filter((w) => w.path === file), []);
    await page.fill('#add-paths', '');
  });

  test('a watched folder that goes away shows as unavailable with its reason, and is told', async () => {
    const gone = world.folder('card', { 'img1.png': { seed: 8 } });
    await world.service.post('/watch', { paths: [gone.dir] });
    await badgeOf(page, 'img1.png', (w) => w.badge === 'Watching');
    fs.rmSync(gone.dir, { recursive: true });
    const card = async () => (await watchList(page)).filter((w) => w.path === gone.dir);
    const [entry] = await waitFor(card, (list) => list[0]?.state === 'Unavailable', 'the watch to be unavailable', arrival);
    assert.notEqual(entry.reason, '');
    await waitForToast(page, new RegExp(`^${gone.dir} is unavailable: `));
    // The reason may change as the watcher learns more: badge and list show the same one.
    await waitFor(async () => ({ row: await watchOfRow(page, 'img1.png'), list: await card() }),
      ({ row, list }) => row?.badge === `Watch unavailable: ${list[0]?.reason}` &&
        row.title === `This folder is watched: ${list[0].reason}`, 'the badge to tell the reason');
    // Back again: watched again, and told.
    world.folder('card', { 'img2.png': { seed: 9 } });
    await waitFor(card, (list) => list[0]?.state === 'Watching' && list[0].reason === '', 'the watch to be back', arrival);
    await waitForToast(page, new RegExp(`^${gone.dir} is back: velk watches it again\\.`));
    await badgeOf(page, 'img1.png', (w) => w.badge === 'Watching');
    await unwatchAll();
    assert.deepEqual(world.problems, []);
  });
});
