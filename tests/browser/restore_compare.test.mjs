// Restoring originals, compressing again, and comparing before with after.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { World, human, pct, totals, waitForRow, waitForToast, waitUntil } from './harness.mjs';

function filesUnder(dir) {
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name));
}

describe('restore and compare', () => {
  let world;
  let page;
  let set;
  const originals = {};

  before(async () => {
    world = await World.make();
    set = world.folder('set', {
      'one.png': { seed: 1, padding: 5000 },
      'two.png': { seed: 2, padding: 6000 },
      'three.png': { seed: 3, padding: 7000, width: 120, height: 80 },
      'four.png': { seed: 4, outcome: 'SAME' },
    });
    for (const [name, image] of Object.entries(set.images)) originals[name] = fs.readFileSync(image.path);
    page = await world.page();
    await page.fill('#add-paths', set.dir);
    await page.press('#add-paths', 'Enter');
    for (const name of ['one.png', 'two.png', 'three.png']) {
      await waitForRow(page, name, (r) => r.state === 'Compressed');
    }
    await waitForRow(page, 'four.png', (r) => r.state === 'Not smaller');
  });

  after(async () => {
    await world?.close();
  });

  const rowButton = (name, act) =>
    page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${name}")) button[data-act="${act}"]`);
  const row = (name) => page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${name}"))`);

  test('restoring an image puts its original back and the row says so', async () => {
    assert.notDeepEqual(fs.readFileSync(set.images['one.png'].path), originals['one.png']);
    await rowButton('one.png', 'restore').click();
    const restored = await waitForRow(page, 'one.png', (r) => r.state === 'Restored');
    assert.equal(restored.compressed, '—');
    assert.equal(restored.saving, '—');
    await waitForToast(page, /Restored 1 original/);
    assert.deepEqual(fs.readFileSync(set.images['one.png'].path), originals['one.png']);
    assert.equal((await totals(page)).compressed, '2');
  });

  test('a restore that fails is reported, and the image stays compressed', async () => {
    // The kept original is gone (a cleaned cache): the service cannot put it
    // back, and the toast says why.
    const backup = filesUnder(world.cacheDir).find((file) => fs.readFileSync(file).equals(originals['two.png']));
    assert.ok(backup, 'the backup of two.png is in the cache');
    fs.rmSync(backup);
    await row('two.png').click();
    await page.click('#act-restore');
    await waitForToast(page, /Not restored: two\.png \(.*no such file/);
    const failed = await waitForRow(page, 'two.png', (r) => r.state === 'Restore failed');
    assert.equal(failed.compressed, human(set.images['two.png'].compressedSize));
    assert.equal((await totals(page)).compressed, '2');
  });

  test('a restored image can be compressed again', async () => {
    await row('one.png').click();
    await page.click('#act-compress');
    const again = await waitForRow(page, 'one.png', (r) => r.state === 'Compressed');
    assert.equal(again.compressed, human(set.images['one.png'].compressedSize));
    assert.equal((await totals(page)).compressed, '3');
  });

  test('the compare view shows the original and the compressed file, both loaded, with the sizes', async () => {
    await row('three.png').dblclick();
    const dialog = page.locator('#compare');
    await dialog.waitFor({ state: 'visible' });
    await page.waitForFunction(() => {
      if (document.getElementById('stage').getAttribute('aria-busy') !== 'false') return false;
      const orig = document.getElementById('img-orig');
      const comp = document.getElementById('img-comp');
      return orig.complete && comp.complete && orig.naturalWidth > 0 && comp.naturalWidth > 0 &&
        document.getElementById('compare-note').hidden;
    });
    const sizes = await page.evaluate(() => ({
      orig: [document.getElementById('img-orig').naturalWidth, document.getElementById('img-orig').naturalHeight],
      comp: [document.getElementById('img-comp').naturalWidth, document.getElementById('img-comp').naturalHeight],
      text: document.getElementById('compare-sizes').textContent,
      title: document.getElementById('compare-title').textContent,
    }));
    assert.deepEqual(sizes.orig, [120, 80]);
    assert.deepEqual(sizes.comp, [120, 80]);
    const image = set.images['three.png'];
    assert.equal(sizes.title, image.path);
    assert.ok(sizes.text.includes(`Original ${human(image.originalSize)}`), sizes.text);
    assert.ok(sizes.text.includes(`compressed ${human(image.compressedSize)}`), sizes.text);
    assert.ok(sizes.text.includes(pct(image.originalSize - image.compressedSize, image.originalSize)), sizes.text);
  });

  test('the divider moves by keyboard and by dragging; 1:1 and fit switch', async () => {
    const divider = page.locator('#divider');
    await divider.focus();
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await divider.getAttribute('aria-valuenow'), '46');
    await page.keyboard.press('End');
    assert.equal(await divider.getAttribute('aria-valuenow'), '100');
    const stage = await page.locator('#stage').boundingBox();
    await page.mouse.move(stage.x + stage.width * 0.5, stage.y + stage.height / 2);
    await page.mouse.down();
    await page.mouse.move(stage.x + stage.width * 0.25, stage.y + stage.height / 2, { steps: 4 });
    await page.mouse.up();
    assert.equal(await divider.getAttribute('aria-valuenow'), '25');
    const clip = await page.evaluate(() => document.getElementById('layer-comp').style.clipPath);
    assert.equal(clip, 'inset(0px 0px 0px 25%)');

    await page.click('#zoom-1');
    assert.equal(await page.getAttribute('#zoom-1', 'aria-pressed'), 'true');
    assert.equal(await page.textContent('#zoom-level'), '100%');
    await page.click('#zoom-fit');
    assert.equal(await page.getAttribute('#zoom-fit', 'aria-pressed'), 'true');
  });

  test('arrow keys go to the next image; one that is not smaller shows the original alone, with a note', async () => {
    // List order is by path: four, one, three, two. The next after three is two.
    await page.focus('#zoom-fit');
    await page.keyboard.press('ArrowLeft');
    await waitUntil(async () => (await page.textContent('#compare-title')) === set.images['one.png'].path,
      { what: 'the previous image' });
    await page.keyboard.press('ArrowLeft');
    await waitUntil(async () => (await page.textContent('#compare-title')) === set.images['four.png'].path,
      { what: 'four.png' });
    await page.waitForFunction(() => document.getElementById('stage').getAttribute('aria-busy') === 'false' &&
      document.getElementById('img-orig').naturalWidth > 0);
    assert.match(await page.textContent('#compare-note'), /No smaller version was found, so the original is kept/);
    assert.equal(await page.isVisible('#layer-comp'), false);
    assert.equal(await page.isVisible('#divider'), false);
    await page.keyboard.press('Escape');
    await page.locator('#compare').waitFor({ state: 'hidden' });
    assert.deepEqual(world.problems, []);
  });
});
