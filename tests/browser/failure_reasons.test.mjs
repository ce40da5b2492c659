// Why an image failed, on the page: each row and the compare view show the
// service's words, and a file that cannot be compressed as it is (not an
// image, read-only) is offered no "Compress" again, while one whose tools
// failed is.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { World, rowByName, waitForRow, waitForToast, waitUntil } from './harness.mjs';

describe('failure reasons', () => {
  let world;
  let page;
  let set;

  before(async () => {
    world = await World.make();
    set = world.folder('mixed', {
      'broken.png': { seed: 2, outcome: 'FAIL' },
      'kept.png': { seed: 5 },
    });
    fs.writeFileSync(path.join(set.dir, 'notes.png'), 'a shopping list, not a picture\n');
    // Its owner made it read-only: even a service run as root leaves it so.
    fs.chmodSync(set.images['kept.png'].path, 0o444);
    page = await world.page();
    await page.fill('#add-paths', set.dir);
    await page.press('#add-paths', 'Enter');
    await waitForToast(page, /Added 3 images/);
  });

  after(async () => {
    await world?.close();
  });

  test('a failure for good shows its reason and offers no compress; one of the tools offers it', async () => {
    const notes = await waitForRow(page, 'notes.png', (r) => r.state === 'Failed');
    assert.equal(notes.reason, 'not a PNG or JPEG image');
    assert.equal(notes.offers, '');
    const kept = await waitForRow(page, 'kept.png', (r) => r.state === 'Failed');
    assert.equal(kept.reason, 'read-only');
    assert.equal(kept.offers, '');
    const broken = await waitForRow(page, 'broken.png', (r) => r.state === 'Failed');
    assert.equal(broken.reason, 'the tools could not make a valid smaller image');
    assert.equal(broken.offers, 'Compress');
    // Nor does the toolbar, for a selection of such files alone.
    const row = (name) => page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${name}"))`);
    await row('kept.png').click();
    await waitUntil(async () => (await rowByName(page, 'kept.png'))?.selected, { what: 'kept.png selected' });
    assert.equal(await page.isDisabled('#act-compress'), true);
    await row('broken.png').click({ modifiers: ['Control'] });
    await waitUntil(async () => !(await page.isDisabled('#act-compress')), { what: 'the compress button' });
  });

  test('a page opened afterwards reads the same from the image list', async () => {
    const fresh = await world.page();
    const kept = await waitForRow(fresh, 'kept.png', (r) => r.state === 'Failed');
    assert.equal(kept.reason, 'read-only');
    assert.equal(kept.offers, '');
    const broken = await waitForRow(fresh, 'broken.png', (r) => r.state === 'Failed');
    assert.equal(broken.offers, 'Compress');
    await fresh.close();
  });

  test('the compare view says why the original is shown', async () => {
    await page.locator('#viewport .row.item:not([hidden]):has(.name:text-is("kept.png"))').dblclick();
    await page.locator('#compare').waitFor({ state: 'visible' });
    await waitUntil(async () => /read-only/.test(await page.textContent('#compare-note')),
      { what: 'the compare note' });
    assert.equal(await page.textContent('#compare-note'), 'Compression failed: read-only. Showing the original.');
    await page.keyboard.press('Escape');
    await page.locator('#compare').waitFor({ state: 'hidden' });
    assert.deepEqual(world.problems, []);
  });
});
