// The page with the keyboard alone, through an accessibility checker, in a
// narrow window and in dark mode.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { World, totals, waitForRow, waitForToast, waitUntil } from './harness.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

async function seriousViolations(page) {
  await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')})`);
}

const selectedNames = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#viewport .row.item[aria-selected="true"]:not([hidden]) .name')].map((n) => n.textContent).sort());

const focusedName = (page) => page.evaluate(() => {
  const id = document.getElementById('list').getAttribute('aria-activedescendant');
  return id ? document.getElementById(id).querySelector('.name').textContent : null;
});

// Keys act at once; the rows show it from the next frame on.
async function soon(read, expected) {
  let last;
  try {
    await waitUntil(async () => {
      last = await read();
      return JSON.stringify(last) === JSON.stringify(expected);
    }, { timeout: 5000, what: JSON.stringify(expected) });
  } catch (error) {
    assert.deepEqual(last, expected, error.message);
  }
}

describe('keyboard and accessibility', () => {
  let world;
  let page;
  let folder;

  before(async () => {
    world = await World.make();
    folder = world.folder('mixed', {
      'a.png': { seed: 1 },
      'b.png': { seed: 2 },
      'c.png': { seed: 3, outcome: 'FAIL' },
      'd.png': { seed: 4, outcome: 'SAME' },
      'e.png': { seed: 5 },
    });
    // The checker is put in as a script of its own: only this page may bypass the page's CSP.
    page = await world.page({ bypassCSP: true });
    await page.fill('#add-paths', folder.dir);
    await page.press('#add-paths', 'Enter');
    await waitForRow(page, 'e.png', (r) => r.state === 'Compressed');
    await waitForRow(page, 'c.png', (r) => r.state === 'Failed');
    await waitForRow(page, 'd.png', (r) => r.state === 'Not smaller');
  });

  after(async () => {
    await world?.close();
  });

  test('the populated page, the folder browser and the compare view have no serious accessibility faults', async () => {
    assert.deepEqual(await seriousViolations(page), []);
    await page.click('#browse-button');
    await page.waitForSelector('#browser-list button');
    assert.deepEqual(await seriousViolations(page), []);
    await page.keyboard.press('Escape');
    await page.locator('#browser').waitFor({ state: 'hidden' });
    await page.locator('#viewport .row.item:not([hidden]):has(.name:text-is("a.png"))').dblclick();
    await page.waitForFunction(() => document.getElementById('stage').getAttribute('aria-busy') === 'false');
    assert.deepEqual(await seriousViolations(page), []);
    await page.keyboard.press('Escape');
    await page.locator('#compare').waitFor({ state: 'hidden' });
  });

  test('arrows move, space selects, shift extends, Enter compares, Delete removes', async () => {
    await page.focus('#list');
    await page.keyboard.press('Escape'); // a.png is still selected from opening it above
    await soon(() => selectedNames(page), []);
    await page.keyboard.press('Home');
    await soon(() => focusedName(page), 'a.png');
    await page.keyboard.press('ArrowDown');
    await soon(() => focusedName(page), 'b.png');
    await page.keyboard.press('Space');
    await soon(() => selectedNames(page), ['b.png']);
    await page.keyboard.press('Shift+ArrowDown');
    await soon(() => selectedNames(page), ['b.png', 'c.png']);
    await soon(() => page.textContent('#selection-count'), '2 images selected');
    // Of b (compressed) and c (failed), only c can be compressed again, only b restored.
    assert.equal(await page.isEnabled('#act-compress'), true);
    assert.equal(await page.isEnabled('#act-restore'), true);

    await page.keyboard.press('Enter');
    await page.locator('#compare').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#compare-title'), folder.images['c.png'].path);
    await page.keyboard.press('Escape');
    await page.locator('#compare').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'list');

    await page.keyboard.press('Delete');
    // b is compressed: the page asks whether to keep its original (the
    // default, on the focused button) or forget it.
    await page.locator('#confirm').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-ok');
    assert.deepEqual(await seriousViolations(page), []);
    await page.keyboard.press('Enter');
    await waitForToast(page, /Removed 2 images from the list; the files stay as they are\./);
    await waitUntil(async () => (await totals(page)).images === '3', { what: 'two rows to go' });
    const left = (await world.service.images()).map((f) => f.path.split('/').pop()).sort();
    assert.deepEqual(left, ['a.png', 'd.png', 'e.png']);
    assert.ok(fs.existsSync(folder.images['b.png'].path), 'the file itself stays');
    // Focus moved to the row that took the removed ones' place.
    await soon(() => focusedName(page), 'd.png');

    await page.keyboard.press('Control+a');
    await soon(() => selectedNames(page), ['a.png', 'd.png', 'e.png']);
    await page.keyboard.press('Escape');
    await soon(() => selectedNames(page), []);
  });

  test('shift-click selects a range and ctrl-click toggles one', async () => {
    const row = (name) => page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${name}"))`);
    await row('a.png').click();
    await row('e.png').click({ modifiers: ['Shift'] });
    await soon(() => selectedNames(page), ['a.png', 'd.png', 'e.png']);
    await row('d.png').click({ modifiers: ['Control'] });
    await soon(() => selectedNames(page), ['a.png', 'e.png']);
  });

  test('search, filter and sort change what the list shows', async () => {
    const names = () => page.evaluate(() => [...document.querySelectorAll('#viewport .row.item:not([hidden])')]
      .sort((x, y) => Number(x.getAttribute('aria-rowindex')) - Number(y.getAttribute('aria-rowindex')))
      .map((r) => r.querySelector('.name').textContent));
    await page.fill('#search', 'E');
    await waitUntil(async () => JSON.stringify(await names()) === '["e.png"]', { what: 'the search' });
    await page.fill('#search', '');
    await page.selectOption('#filter', 'larger');
    await waitUntil(async () => JSON.stringify(await names()) === '["d.png"]', { what: 'the filter' });
    await page.selectOption('#filter', 'all');
    await page.selectOption('#sort-select', 'saving');
    // The rows already show three names before the sort applies: wait for
    // the order itself (no saving goes last), or fail at the deadline.
    await waitUntil(async () => {
      const shown = await names();
      return shown.length === 3 && shown[2] === 'd.png';
    }, { what: 'the sort by saving to put the image without saving last' });
    assert.equal(await page.getAttribute('#list', 'aria-rowcount'), '4');
  });

  test('a 400-pixel window keeps every row readable without sideways scrolling; dark mode follows the system', async () => {
    await page.setViewportSize({ width: 400, height: 800 });
    await page.emulateMedia({ colorScheme: 'dark' });
    await waitUntil(async () => (await page.evaluate(() => document.documentElement.scrollWidth)) <= 400,
      { what: 'no sideways scrolling' });
    const narrow = await page.evaluate(() => {
      const row = document.querySelector('#viewport .row.item:not([hidden])');
      const box = row.querySelector('.name').getBoundingClientRect();
      return {
        nameWidth: box.width,
        sizes: row.querySelector('.sizes-narrow').textContent,
        sizesShown: getComputedStyle(row.querySelector('.sizes-narrow')).display !== 'none',
        background: getComputedStyle(document.body).backgroundColor,
      };
    });
    assert.ok(narrow.nameWidth > 40, JSON.stringify(narrow));
    assert.ok(narrow.sizesShown);
    assert.match(narrow.sizes, /kB/);
    assert.equal(narrow.background, 'rgb(21, 24, 28)');
    assert.deepEqual(await seriousViolations(page), []);
    assert.deepEqual(world.problems, []);
  });
});
