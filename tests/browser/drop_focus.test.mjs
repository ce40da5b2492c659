// Folders and files dropped from a file manager, where messages show, where
// focus goes, and what a screen reader hears of a row.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { World, fixturePng, rowByName, waitForRow, waitForToast, waitUntil } from './harness.mjs';

// A file:// address as a file manager writes it: every byte of the path
// that is not plain ASCII percent-escaped.
function fileUri(bytes) {
  let out = 'file://';
  for (const byte of Buffer.from(bytes)) {
    out += /[A-Za-z0-9/._~-]/.test(String.fromCharCode(byte)) ? String.fromCharCode(byte) : `%${byte.toString(16).padStart(2, '0').toUpperCase()}`;
  }
  return out;
}

describe('drops, messages and focus', () => {
  let world;
  let page;
  let names;

  before(async () => {
    world = await World.make();
    const images = {};
    names = Array.from({ length: 14 }, (_, i) => `n${String(i + 1).padStart(2, '0')}.png`);
    names.forEach((name, i) => { images[name] = { seed: i + 1 }; });
    const set = world.folder('many', images);
    page = await world.page();
    await page.fill('#add-paths', set.dir);
    await page.press('#add-paths', 'Enter');
    for (const name of names) await waitForRow(page, name, (r) => r.state === 'Compressed');
  });

  after(async () => {
    await world?.close();
  });

  const row = (name) => page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${name}"))`);
  const rowButton = (name, act) => row(name).locator(`button[data-act="${act}"]`);
  const focusedRow = () => page.evaluate(() => {
    if (document.activeElement?.id !== 'list') return `focus on ${document.activeElement?.id || document.activeElement?.tagName}`;
    const id = document.getElementById('list').getAttribute('aria-activedescendant');
    return id ? document.getElementById(id).querySelector('.name').textContent : 'no row';
  });
  const waitForFocus = (read, expected) => waitUntil(async () => (await read()) === expected, { what: `focus on ${expected}` })
    .catch(async (error) => {
      error.message += `; it is on ${await read()}`;
      throw error;
    });

  test("a row's accessible name is its file name and its state", async () => {
    assert.equal(await page.getByRole('row', { name: 'n01.png, Compressed', exact: true }).count(), 1);
    await page.getByRole('row', { name: 'n02.png, Compressed', exact: true }).waitFor();
  });

  for (const size of [{ width: 1280, height: 800 }, { width: 900, height: 700 }]) {
    test(`messages never cover a row's buttons (${size.width}×${size.height})`, async () => {
      await page.setViewportSize(size);
      // Errors stay until closed: four of them, as many as are shown at once.
      for (let i = 0; i < 4; i++) {
        await page.fill('#add-paths', `/nowhere/at/all/${i}/with/a/long/enough/name/to/wrap/the/message/over/two/lines`);
        await page.press('#add-paths', 'Enter');
        await waitForToast(page, new RegExp(`/nowhere/at/all/${i}/`));
      }
      const overlaps = await page.evaluate(() => {
        const boxes = [...document.querySelectorAll('#status .toast')].map((t) => t.getBoundingClientRect());
        const buttons = [...document.querySelectorAll('#viewport .row.item:not([hidden]) button')]
          .filter((b) => b.getClientRects().length > 0 && getComputedStyle(b).visibility !== 'hidden');
        const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        const hits = [];
        for (const button of buttons) {
          const box = button.getBoundingClientRect();
          if (box.bottom <= 0 || box.top >= innerHeight) continue;
          if (boxes.some((t) => meet(t, box))) hits.push(`${button.closest('.row').querySelector('.name').textContent} ${button.textContent}`);
        }
        return { toasts: boxes.length, buttons: buttons.length, hits };
      });
      assert.equal(overlaps.toasts, 4);
      assert.ok(overlaps.buttons > 20, `${overlaps.buttons} row buttons shown`);
      assert.deepEqual(overlaps.hits, []);
      await page.evaluate(() => { for (const t of document.querySelectorAll('#status .toast')) t.remove(); });
      await page.setViewportSize({ width: 1280, height: 800 });
    });
  }

  const removals = [
    { how: "the row's ✕ button", name: 'n03.png', next: 'n04.png', act: () => rowButton('n03.png', 'remove').click() },
    {
      how: 'the Delete key', name: 'n05.png', next: 'n06.png',
      act: async () => {
        await row('n05.png').click();
        await page.keyboard.press('Delete');
      },
    },
  ];
  test("after a remove, by a row's button or by the keyboard, focus is on the next row", async () => {
    for (const removal of removals) {
      await removal.act();
      await page.locator('#confirm').waitFor({ state: 'visible' });
      await page.click('#confirm-ok');
      await waitUntil(async () => (await rowByName(page, removal.name)) === null, { what: `${removal.name} gone` });
      await waitForFocus(focusedRow, removal.next).catch((error) => {
        error.message = `${removal.how}: ${error.message}`;
        throw error;
      });
    }
  });

  const activeId = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);
  const dialogs = [
    {
      what: 'the folder browser, closed by Escape', opener: 'browse-button', dialog: '#browser',
      open: () => page.click('#browse-button'), close: () => page.keyboard.press('Escape'),
    },
    {
      what: 'the confirmation, cancelled', opener: 'act-keep', dialog: '#confirm',
      open: async () => {
        await row('n07.png').click();
        await page.click('#act-keep');
      },
      close: () => page.click('#confirm-cancel'),
    },
    {
      // The button is disabled once its images are kept compressed: focus goes to the list, on the row.
      what: 'the confirmation, confirmed', opener: 'list', dialog: '#confirm', row: 'n07.png',
      open: () => page.click('#act-keep'), close: () => page.click('#confirm-ok'),
    },
    {
      what: "the compare view opened by a row's button", opener: 'list', dialog: '#compare',
      open: () => rowButton('n08.png', 'compare').click(), close: () => page.click('#compare-close'),
      row: 'n08.png',
    },
  ];
  // A row's buttons are not stops of their own: the grid is, on that row.
  test('closing a dialog gives focus back to the control that opened it', async () => {
    for (const d of dialogs) {
      await d.open();
      await page.locator(d.dialog).waitFor({ state: 'visible' });
      await d.close();
      await page.locator(d.dialog).waitFor({ state: 'hidden' });
      await waitForFocus(activeId, d.opener).catch((error) => {
        error.message = `${d.what}: ${error.message}`;
        throw error;
      });
      if (d.row) assert.equal(await focusedRow(), d.row);
    }
  });

  test('a drop carrying file:// addresses adds those folders and files, byte for byte', async () => {
    // A folder whose name is UTF-8 beyond ASCII, and a file whose name is not UTF-8 at all.
    const summer = world.folder('Ferien été', { 'strand.png': { seed: 31 } });
    const loose = path.join(world.pictures, 'loose');
    fs.mkdirSync(loose);
    const oddName = Buffer.concat([Buffer.from(`${loose}/caf`), Buffer.from([0xe9]), Buffer.from('.png')]);
    const { file, compressedSize } = fixturePng({ seed: 32 });
    fs.writeFileSync(oddName, file);
    const list = `# dropped from the file manager\r\n${fileUri(summer.dir)}/\r\n${fileUri(oddName)}\r\n`;
    await page.evaluate((uris) => {
      const data = new DataTransfer();
      data.setData('text/uri-list', uris);
      data.setData('text/plain', uris);
      const target = document.getElementById('viewport');
      target.dispatchEvent(new DragEvent('dragenter', { dataTransfer: data, bubbles: true, cancelable: true }));
      target.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, list);
    await waitForRow(page, 'strand.png', (r) => r.state === 'Compressed');
    await waitForRow(page, 'caf\uFFFD.png', (r) => r.state === 'Compressed');
    // The file at those very bytes is the one compressed.
    assert.equal(fs.statSync(oddName).size, compressedSize);
  });

  test('a drop of files without their addresses says a path is needed and puts focus in the path field', async () => {
    await page.focus('#list');
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['not really'], 'holiday.png', { type: 'image/png' }));
      const target = document.getElementById('viewport');
      target.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
      target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await waitForToast(page, /velk needs a path/);
    await waitForFocus(activeId, 'add-paths');
  });
});
