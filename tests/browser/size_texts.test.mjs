// The page's sizes follow the command's rule: the table of byte counts and
// texts that the command's test reads too, through the page's own formatting
// and as a row shows an image's size.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { World, fixturePng, waitForRow, waitForToast } from './harness.mjs';

const table = JSON.parse(fs.readFileSync(path.join(import.meta.dirname, '../data/size_texts.json'), 'utf8')).cases;
const textOf = new Map(table);

// A fixture of exactly `size` bytes: past its words, each byte of padding is
// one byte of the file.
function sized(size, seed) {
  const base = 200;
  const padding = base + size - fixturePng({ seed, padding: base }).file.length;
  assert.equal(fixturePng({ seed, padding }).file.length, size);
  return { seed, padding };
}

describe('sizes on the page', () => {
  let world;
  let page;
  let set;

  before(async () => {
    world = await World.make();
    // Where powers of 1024, or rounding a binary fraction, would show another text.
    set = world.folder('sized', { 'small.png': sized(2150, 1), 'large.png': sized(999950, 2) });
    page = await world.page();
  });

  after(async () => {
    await world?.close();
  });

  test('the page formats every count of the table as the command does', async () => {
    const shown = await page.evaluate(async (cases) => {
      const { bytes } = await import('/assets/format.js');
      return cases.map(([count]) => [count, bytes(count)]);
    }, table);
    assert.deepEqual(shown, table);
  });

  test('a row shows an image\'s size by the same rule', async () => {
    await page.fill('#add-paths', set.dir);
    await page.press('#add-paths', 'Enter');
    await waitForToast(page, /Added 2 images from .*sized/);
    const small = await waitForRow(page, 'small.png', (r) => r.state === 'Compressed');
    assert.equal(small.original, textOf.get(2150));
    const large = await waitForRow(page, 'large.png', (r) => r.state === 'Compressed');
    assert.equal(large.original, textOf.get(999950));
    assert.deepEqual(world.problems, []);
  });
});
