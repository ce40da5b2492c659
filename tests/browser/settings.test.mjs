// The settings dialog: a profile and Keep metadata chosen for everything or
// for a folder hold for the next compressions, each row tells the setting it
// was compressed with, and Again compresses from the original under the new one.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { World, waitForRow, waitForToast } from './harness.mjs';

describe('compression settings', () => {
  let world;
  let page;
  let set;
  let original;

  before(async () => {
    world = await World.make();
    set = world.folder('set', { 'one.png': { seed: 1, padding: 5000 } });
    original = fs.readFileSync(set.images['one.png'].path);
    page = await world.page();
  });

  after(async () => {
    await world?.close();
    assert.deepEqual(world?.problems ?? [], []);
  });

  const settingsNow = () => page.evaluate(async () => (await fetch('/settings')).json());

  test('a setting chosen for everything is applied and shown on the image', async () => {
    await page.click('#settings-button');
    await page.locator('#settings').waitFor({ state: 'visible' });
    assert.equal(await page.isChecked('#settings-balanced'), true);
    assert.equal(await page.isChecked('#settings-keep'), true);
    await page.check('#settings-smaller');
    await page.uncheck('#settings-keep');
    await page.click('#settings-save');
    await waitForToast(page, /Saved: the setting for everything/);
    assert.deepEqual((await settingsNow()).global, { keepMetadata: false, profile: 'smaller' });

    await page.fill('#add-paths', set.dir);
    await page.press('#add-paths', 'Enter');
    const row = await waitForRow(page, 'one.png', (r) => r.state === 'Compressed');
    assert.match(row.reason, /^smaller/);
    assert.equal(world.toolRuns(), 1);
  });

  test('a folder of its own gets Lossless, and Again compresses from the original under it', async () => {
    await page.click('#settings-button');
    await page.locator('#settings').waitFor({ state: 'visible' });
    await page.selectOption('#settings-scope', set.dir);
    // The folder has no setting of its own yet: it shows the one for everything.
    assert.equal(await page.isChecked('#settings-smaller'), true);
    await page.check('#settings-lossless');
    await page.check('#settings-keep');
    await page.click('#settings-save');
    await waitForToast(page, /Saved: the setting for .*set holds/);
    const saved = await settingsNow();
    assert.deepEqual(saved.folders.map(({ path, profile, keepMetadata }) => ({ path, profile, keepMetadata })),
      [{ path: set.dir, profile: 'lossless', keepMetadata: true }]);
    assert.equal(saved.global.profile, 'smaller');

    // Compressed already: the row keeps its result until Again is asked for.
    assert.match((await waitForRow(page, 'one.png', (r) => r.state === 'Compressed')).reason, /^smaller/);
    await page.locator('#viewport .row.item:not([hidden]):has(.name:text-is("one.png")) button[data-act="redo"]').click();
    // Lossless never runs the quantiser, and the fake advpng shrinks nothing:
    // the original is back and stays.
    const row = await waitForRow(page, 'one.png', (r) => r.state === 'Not smaller');
    assert.equal(row.compressed, '—');
    assert.equal(world.toolRuns(), 1);
    assert.deepEqual(fs.readFileSync(set.images['one.png'].path), original);
  });
});
