// The list beyond one page and one run: two pages on one service see each
// other's changes, and a page opened on a restarted service takes back the
// images the list held, without running the tools again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { World, fixturePng, rowByName, totals, waitForRow, waitUntil } from './harness.mjs';

const cafe = 'caf\ufffd.png';

describe('the list across pages and restarts', () => {
  let world;
  let first;
  let second;
  let set;

  before(async () => {
    world = await World.make();
    set = world.folder('kept', {
      'one.png': { seed: 1, padding: 5000 },
      'two.png': { seed: 2, padding: 6000 },
      'three.png': { seed: 3, padding: 7000 },
      'same.png': { seed: 4, outcome: 'SAME' },
    });
    // A name that is not UTF-8 (Latin-1 "café"): the page shows U+FFFD, and
    // must hand the service back the bytes themselves.
    const latin1 = Buffer.concat([Buffer.from(`${set.dir}/caf`), Buffer.from([0xe9]), Buffer.from('.png')]);
    fs.writeFileSync(latin1, fixturePng({ seed: 5, padding: 4000 }).file);
    first = await world.page();
    second = await world.page();
    await first.fill('#add-paths', set.dir);
    await first.press('#add-paths', 'Enter');
    for (const page of [first, second]) {
      for (const name of ['one.png', 'two.png', 'three.png', cafe]) await waitForRow(page, name, (r) => r.state === 'Compressed');
      await waitForRow(page, 'same.png', (r) => r.state === 'Not smaller');
    }
  });

  after(async () => {
    await world?.close();
  });

  const rowButton = (page, name, act) =>
    page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${name}")) button[data-act="${act}"]`);

  async function sameTotals(what) {
    let last;
    await waitUntil(async () => {
      last = [await totals(first), await totals(second)];
      return JSON.stringify(last[0]) === JSON.stringify(last[1]);
    }, { what: `both pages' totals to match ${what}` }).catch((error) => {
      error.message += `; last seen: ${JSON.stringify(last)}`;
      throw error;
    });
    return last[0];
  }

  test('a restore in one page and a removal in the other show in both, with the same totals', async () => {
    await rowButton(first, 'one.png', 'restore').click();
    const restored = await waitForRow(second, 'one.png', (r) => r.state === 'Restored');
    assert.equal(restored.compressed, '—');
    assert.deepEqual(fs.readFileSync(set.images['one.png'].path).length, set.images['one.png'].originalSize);
    const afterRestore = await sameTotals('after the restore');
    assert.equal(afterRestore.compressed, '3');

    await rowButton(second, 'three.png', 'remove').click();
    // A compressed image: the page asks whether its original stays in the
    // cache, keeping it by default.
    await second.locator('#confirm').waitFor({ state: 'visible' });
    await second.click('#confirm-ok');
    await waitUntil(async () => (await rowByName(first, 'three.png')) === null, { what: 'three.png to leave the first page' });
    const afterRemove = await sameTotals('after the removal');
    assert.equal(afterRemove.images, '4');
    assert.equal(afterRemove.compressed, '2');
    assert.deepEqual(world.problems, []);
  });

  test('a page opened on the restarted service shows the same images in the same states, with no tool run', async () => {
    const before = await totals(first);
    const runs = world.toolRuns();
    assert.ok(runs > 0, 'the fake tools count their runs');
    await first.context().close();
    await second.context().close();

    await world.restartService();
    assert.deepEqual(await world.service.images(), []);
    const page = await world.page();
    await waitForRow(page, 'two.png', (r) => r.state === 'Compressed');
    await waitForRow(page, cafe, (r) => r.state === 'Compressed');
    await waitForRow(page, 'same.png', (r) => r.state === 'Not smaller');
    // Restored by its owner: it stays as it is until asked to compress.
    await waitForRow(page, 'one.png', (r) => r.state === 'Not compressed');
    assert.equal(await rowByName(page, 'three.png'), null);
    assert.deepEqual(await totals(page), before);
    const listed = await world.service.images();
    assert.deepEqual(listed.map((f) => f.path.split('/').pop()), [cafe, 'one.png', 'same.png', 'two.png']);
    assert.equal(world.toolRuns(), runs);
    assert.deepEqual(world.problems, []);
  });
});
