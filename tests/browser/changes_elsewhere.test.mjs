// What `velk compress` does on the service's cache shows on the open page,
// without reloading it: a restore elsewhere, a compression elsewhere.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { World, human, totals, velkBinary, waitForRow } from './harness.mjs';

const run = promisify(execFile);

describe('changes made elsewhere', () => {
  let world;
  let page;
  let set;
  let original;

  // The command on the service's own cache and tools, as a user runs it.
  const command = (...words) =>
    run(velkBinary, ['-binDir', world.binDir, '-cacheDir', world.cacheDir, 'compress', ...words], { timeout: 30000 });
  const rowButton = (name, act) =>
    page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${name}")) button[data-act="${act}"]`);

  before(async () => {
    world = await World.make();
    set = world.folder('elsewhere', { 'photo.png': { seed: 7, padding: 5000 } });
    original = fs.readFileSync(set.images['photo.png'].path);
    page = await world.page();
    await page.fill('#add-paths', set.dir);
    await page.press('#add-paths', 'Enter');
    await waitForRow(page, 'photo.png', (r) => r.state === 'Compressed');
  });

  after(async () => {
    await world?.close();
  });

  test('a restore by the command turns the row back to its original, and Compress works again', async () => {
    await command('-restore', set.images['photo.png'].path);
    assert.deepEqual(fs.readFileSync(set.images['photo.png'].path), original);
    const row = await waitForRow(page, 'photo.png', (r) => r.state === 'Not compressed');
    assert.equal(row.original, human(original.length));
    assert.equal(row.compressed, '—');
    assert.equal((await totals(page)).compressed, '0');

    await rowButton('photo.png', 'again').click();
    const again = await waitForRow(page, 'photo.png', (r) => r.state === 'Compressed');
    assert.equal(again.compressed, human(set.images['photo.png'].compressedSize));
    await rowButton('photo.png', 'restore').click();
    await waitForRow(page, 'photo.png', (r) => r.state === 'Restored');
    assert.deepEqual(fs.readFileSync(set.images['photo.png'].path), original);
  });

  test('a compression by the command shows the row compressed', async () => {
    await command(set.images['photo.png'].path);
    const row = await waitForRow(page, 'photo.png', (r) => r.state === 'Compressed');
    assert.equal(row.compressed, human(set.images['photo.png'].compressedSize));
    assert.equal(row.original, human(original.length));
    assert.deepEqual(world.problems, []);
  });
});
