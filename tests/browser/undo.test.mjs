// Taking back the last action: a removal from the list, and a restore,
// whose images come back as they were without the tools running again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { World, fixturePng, rowByName, waitForRow, waitForToast, waitUntil } from './harness.mjs';

describe('undo', () => {
  let world;
  let page;
  let set;

  before(async () => {
    world = await World.make();
    set = world.folder('set', {
      'a.png': { seed: 1, padding: 4000 },
      'b.png': { seed: 2, outcome: 'SAME' },
      'c.png': { seed: 3, padding: 5000 },
      'd.png': { seed: 4, padding: 6000 },
      'e.png': { seed: 5, padding: 7000 },
      'f.png': { seed: 6, padding: 8000 },
    });
    // A name from an old archive, in Latin-1: shown with U+FFFD, its bytes
    // still the ones that must come back.
    const latin1 = Buffer.concat([Buffer.from(`${set.dir}/caf`), Buffer.from([0xe9]), Buffer.from('.png')]);
    const { file, compressedSize } = fixturePng({ seed: 7, padding: 4500 });
    fs.writeFileSync(latin1, file);
    set.images['caf\uFFFD.png'] = { path: latin1, originalSize: file.length, compressedSize };
    page = await world.page();
    await page.fill('#add-paths', set.dir);
    await page.press('#add-paths', 'Enter');
    for (const name of ['a.png', 'c.png', 'd.png', 'e.png', 'f.png', 'caf\uFFFD.png']) {
      await waitForRow(page, name, (r) => r.state === 'Compressed');
    }
    await waitForRow(page, 'b.png', (r) => r.state === 'Not smaller');
  });

  after(async () => {
    await world?.close();
  });

  const row = (name) => page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${name}"))`);
  const rowButton = (name, act) => row(name).locator(`button[data-act="${act}"]`);
  const undoButton = (pattern) => page.locator('#status .toast', { hasText: pattern }).locator('button', { hasText: 'Undo' });
  const gone = (name) => waitUntil(async () => (await rowByName(page, name)) === null, { what: `${name} to leave the list` });
  const onDisk = (name) => fs.readFileSync(set.images[name].path);

  // Removes the named rows: a click on the first, Ctrl+click on the rest,
  // the toolbar's button, and the dialog's OK (compressed images ask first).
  async function removeRows(names) {
    await row(names[0]).click();
    for (const name of names.slice(1)) await row(name).click({ modifiers: ['Control'] });
    await page.click('#act-remove');
    await page.locator('#confirm').waitFor({ state: 'visible' });
    await page.click('#confirm-ok');
    for (const name of names) await gone(name);
  }

  const ways = [
    { how: "the message's Undo button", names: ['a.png', 'b.png'], undo: () => undoButton(/^Removed 2 images/).click() },
    { how: 'Ctrl+Z', names: ['c.png', 'caf\uFFFD.png'], undo: () => page.keyboard.press('Control+z') },
  ];
  for (const way of ways) {
    test(`removed images come back to the list with their state by ${way.how}, without a tool run`, async () => {
      const before = Object.fromEntries(await Promise.all(way.names.map(async (n) => [n, await rowByName(page, n)])));
      const bytes = Object.fromEntries(way.names.map((n) => [n, onDisk(n)]));
      const runs = world.toolRuns();
      await removeRows(way.names);
      await way.undo();
      for (const name of way.names) {
        const back = await waitForRow(page, name, (r) => r.state === before[name].state, `${name} back as it was`);
        assert.equal(back.compressed, before[name].compressed);
        assert.equal(back.saving, before[name].saving);
        assert.deepEqual(onDisk(name), bytes[name]);
      }
      await waitForToast(page, new RegExp(`^${way.names.length} images? back in the list`));
      assert.equal(world.toolRuns(), runs, 'the service took the results from its cache');
      assert.equal((await world.service.images()).length, 7);
    });
  }

  test('only the last removal can be undone, and only once', async () => {
    await removeRows(['d.png']);
    await removeRows(['e.png']);
    // The older message stays, its Undo gone.
    assert.equal(await undoButton(/^Removed 1 image/).count(), 1);
    await page.keyboard.press('Control+z');
    await waitForRow(page, 'e.png', (r) => r.state === 'Compressed');
    await waitForToast(page, /^1 image back in the list/);
    // Nothing is left to take back: d.png stays out.
    assert.equal(await page.locator('#status .toast-action').count(), 0);
    await page.keyboard.press('Control+z');
    assert.equal(await rowByName(page, 'd.png'), null);
    assert.equal((await world.service.images()).length, 6);
  });

  test('undoing a restore compresses again from the kept result: byte for byte, and the tools do not run', async () => {
    const compressed = onDisk('f.png');
    const runs = world.toolRuns();
    await rowButton('f.png', 'restore').click();
    await waitForRow(page, 'f.png', (r) => r.state === 'Restored');
    assert.equal(onDisk('f.png').length, set.images['f.png'].originalSize);
    await undoButton(/^Restored 1 original/).click();
    await waitForRow(page, 'f.png', (r) => r.state === 'Compressed');
    assert.deepEqual(onDisk('f.png'), compressed);
    assert.equal(world.toolRuns(), runs, 'the result came from the cache');
  });
});
