// What the kept originals cost, beside what compression saved; keeping
// images compressed for good and removing them with their originals.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { World, human, waitForRow, waitForToast, waitUntil } from './harness.mjs';

// The originals in the cache folder, as the file system sizes them.
function originalsBytes(cacheDir) {
  const folder = path.join(cacheDir, 'originals');
  if (!fs.existsSync(folder)) return 0;
  return fs.readdirSync(folder).reduce((sum, name) => sum + fs.statSync(path.join(folder, name)).size, 0);
}

describe('originals kept', () => {
  let world;
  let page;
  let set;

  before(async () => {
    world = await World.make();
    set = world.folder('kept', {
      'one.png': { seed: 11, padding: 5000 },
      'two.png': { seed: 12, padding: 9000 },
    });
    page = await world.page();
    await page.fill('#add-paths', set.dir);
    await page.press('#add-paths', 'Enter');
    for (const name of ['one.png', 'two.png']) await waitForRow(page, name, (r) => r.state === 'Compressed');
  });

  after(async () => {
    await world?.close();
  });

  const kept = () => page.textContent('#t-kept');
  const waitForKept = (text) => waitUntil(async () => (await kept()) === text, { what: `"${text}"` })
    .catch(async (error) => {
      error.message += `; shown: ${await kept()}`;
      throw error;
    });
  const row = (name) => page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${name}"))`);

  test('beside the saving, the page shows what the kept originals take in the cache', async () => {
    const both = set.images['one.png'].originalSize + set.images['two.png'].originalSize;
    assert.equal(originalsBytes(world.cacheDir), both);
    await waitForKept(`originals kept: ${human(both)}`);
  });

  test('keep compressed asks first, naming the size, then lets the original go', async () => {
    const one = set.images['one.png'];
    await row('one.png').click();
    await page.click('#act-keep');
    await page.locator('#confirm').waitFor({ state: 'visible' });
    assert.match(await page.textContent('#confirm-text'), new RegExp(`\\(${human(one.originalSize)}\\)`));
    assert.match(await page.textContent('#confirm-ok'), new RegExp(human(one.originalSize)));
    // Cancelled, nothing happens.
    await page.click('#confirm-cancel');
    await page.locator('#confirm').waitFor({ state: 'hidden' });
    assert.equal(originalsBytes(world.cacheDir), one.originalSize + set.images['two.png'].originalSize);

    await page.click('#act-keep');
    await page.click('#confirm-ok');
    await waitForToast(page, /Kept 1 image compressed; its original was let go/);
    await waitForKept(`originals kept: ${human(set.images['two.png'].originalSize)}`);
    const shown = await waitForRow(page, 'one.png', (r) => r.reason === 'kept compressed, original let go');
    assert.equal(shown.state, 'Compressed');
    assert.equal(fs.statSync(one.path).size, one.compressedSize);
    assert.equal(await page.isEnabled('#act-restore'), false);
    assert.equal(await row('one.png').locator('button[data-act="restore"]').isDisabled(), true);
  });

  test('removing a compressed image offers to forget its original, keeping it by default', async () => {
    await row('two.png').locator('button[data-act="remove"]').click();
    await page.locator('#confirm').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#confirm-keep'), 'keep its original in the cache');
    assert.equal(await page.textContent('#confirm-forget'), 'forget it');
    assert.equal(await page.isChecked('#confirm input[value="keep"]'), true);
    await page.check('#confirm input[value="forget"]');
    await page.click('#confirm-ok');
    await waitForToast(page, /Removed 1 image from the list; the files stay as they are, their originals were let go/);
    await waitForKept('originals kept: 0 B');
    assert.equal(originalsBytes(world.cacheDir), 0);
    assert.equal(fs.statSync(set.images['two.png'].path).size, set.images['two.png'].compressedSize);
  });
});
