// The compare view as its user judges a result: at 1:1 each image pixel is
// one device pixel, exactly (measured in screenshots against the file's own
// pixels), zoomed in each is a hard block, it flips between the two pictures,
// keeps the zoom only when asked, says which picture it could not load, and
// restores or keeps compressed from inside, leaving the list's selection be.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { World, decodePng, waitForRow, waitForToast, waitUntil } from './harness.mjs';

// Every pixel known and none like its neighbours: a one-pixel checkerboard
// crossed by a red column and a blue row, one pixel wide each.
const lineX = 37;
const lineY = 23;
const pattern = (x, y) => {
  if (x === lineX) return [255, 0, 0];
  if (y === lineY) return [0, 0, 255];
  return (x + y) % 2 ? [255, 255, 255] : [0, 0, 0];
};
const size = { width: 301, height: 201 };

const names = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#viewport .row.item[aria-selected="true"]:not([hidden]) .name')].map((n) => n.textContent).sort());

const row = (page, name) => page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${name}"))`);

async function openCompare(page, name) {
  await row(page, name).dblclick();
  await page.locator('#compare').waitFor({ state: 'visible' });
  await settled(page);
}

// The pictures are on the stage (or the note is, in their place).
async function settled(page) {
  await page.waitForFunction(() => document.getElementById('stage').getAttribute('aria-busy') === 'false');
}

const zoomLevel = (page) => page.textContent('#zoom-level');

// Where, in device pixels of a screenshot, the picture's pixel (0, 0) is, if
// the stage shows the pattern at `scale` device pixels per image pixel, each
// of its pixels there exactly (bar what the tags and the divider cover); null
// if it does not. The red column and the blue row say where to look.
async function findPicture(page, scale) {
  const dpr = await page.evaluate(() => window.devicePixelRatio);
  const shot = decodePng(await page.screenshot());
  const where = await page.evaluate(() => {
    const rect = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    const overlays = [...document.querySelectorAll('#stage .tag, #stage .divider, #compare-note')]
      .filter((el) => el.checkVisibility()).map(rect);
    return { stage: rect(document.getElementById('stage')), overlays };
  });
  const covered = (x, y) => where.overlays.some((o) =>
    x >= (o.left - 8) * dpr && x < (o.right + 8) * dpr && y >= (o.top - 8) * dpr && y < (o.bottom + 8) * dpr);
  const left = Math.ceil(where.stage.left * dpr);
  const top = Math.ceil(where.stage.top * dpr);
  const right = Math.floor(where.stage.right * dpr);
  const bottom = Math.floor(where.stage.bottom * dpr);
  const is = (x, y, [r, g, b]) => {
    const got = shot.at(x, y);
    return got[0] === r && got[1] === g && got[2] === b;
  };
  let red = null;
  let blue = null;
  for (let y = top; y < bottom; y++) {
    for (let x = left; x < right; x++) {
      if (covered(x, y)) continue;
      if (is(x, y, [255, 0, 0]) && (red === null || x < red)) red = x;
      if (blue === null && is(x, y, [0, 0, 255])) blue = y;
    }
  }
  if (red === null || blue === null) return null;
  const guessX = red - lineX * scale;
  const guessY = blue - lineY * scale;
  for (let oy = guessY - 2; oy <= guessY + 2; oy++) {
    for (let ox = guessX - 2; ox <= guessX + 2; ox++) {
      let compared = 0;
      let same = true;
      for (let y = Math.max(top, oy); same && y < Math.min(bottom, oy + size.height * scale); y++) {
        for (let x = Math.max(left, ox); x < Math.min(right, ox + size.width * scale); x++) {
          if (covered(x, y)) continue;
          if (!is(x, y, pattern(Math.floor((x - ox) / scale), Math.floor((y - oy) / scale)))) {
            same = false;
            break;
          }
          compared++;
        }
      }
      if (same && compared > 0) return { x: ox, y: oy, compared, dpr };
    }
  }
  return null;
}

// Wheel steps over the stage at the pointer until the zoom reads `level`.
async function wheelTo(page, level) {
  for (let i = 0; i < 12; i++) {
    const now = await zoomLevel(page);
    if (now === level) return;
    await page.mouse.wheel(0, -100);
    await waitUntil(async () => (await zoomLevel(page)) !== now, { what: `the zoom to change from ${now}` });
  }
  assert.equal(await zoomLevel(page), level);
}

// Whatever a failed test left open is closed for the next one.
async function closeCompare(page) {
  if (await page.isVisible('#confirm')) await page.keyboard.press('Escape');
  if (await page.isVisible('#compare')) await page.keyboard.press('Escape');
  await page.locator('#compare').waitFor({ state: 'hidden' });
}

describe('compare view', () => {
  let world;
  let set;

  before(async () => {
    world = await World.make();
    set = world.folder('pixels', {
      'a-lines.png': { ...size, pixels: pattern, padding: 4000 },
      'b-lines.png': { ...size, pixels: pattern, padding: 5000 },
      'c-plain.png': { seed: 3, padding: 6000 },
      'd-plain.png': { seed: 4, padding: 7000 },
      'e-plain.png': { seed: 5, padding: 8000 },
      'f-gone.png': { seed: 6, padding: 9000 },
      'g-gone.png': { seed: 7, padding: 9500 },
    });
    await world.service.post('/include', { paths: [set.dir] });
    await waitUntil(async () => (await world.service.images()).every((image) => image.state === 'compressed'),
      { timeout: 20000, what: 'every image compressed' });
  });

  after(async () => {
    await world?.close();
  });

  // An odd window, a HiDPI screen, and a ratio at which a CSS pixel is no whole number of device pixels.
  const screens = [1, 2, 1.5].map((deviceScaleFactor) => ({ width: 1001, height: 777, deviceScaleFactor }));
  for (const screen of screens) {
    test(`at 1:1 each image pixel is one device pixel, exactly (${screen.width}×${screen.height}, ratio ${screen.deviceScaleFactor})`, async () => {
      const page = await world.page(screen);
      await waitForRow(page, 'a-lines.png', (r) => r.state === 'Compressed');
      await openCompare(page, 'a-lines.png');
      await page.keyboard.press('1');
      assert.equal(await page.getAttribute('#zoom-1', 'aria-pressed'), 'true');
      assert.equal(await zoomLevel(page), '100%');
      const found = await findPicture(page, 1);
      assert.ok(found, 'the stage shows the picture pixel for pixel');
      // The whole picture, less what the tags and the divider cover.
      assert.ok(found.compared > size.width * size.height * 0.6, JSON.stringify(found));
      await page.context().close();
    });
  }

  describe('on one page', () => {
    let page;

    before(async () => {
      page = await world.page({ width: 1001, height: 777 });
      await waitForRow(page, 'g-gone.png', (r) => r.state === 'Compressed');
    });

    afterEach(async () => {
      await closeCompare(page);
    });

    test('the wheel zooms around the pointer up to 8×, drawn in hard blocks; ctrl+wheel and two fingers pinch; dragging pans', async () => {
      await openCompare(page, 'a-lines.png');
      // Fitted, the picture is smaller than 8×; the pointer goes on the red and blue lines' crossing.
      const fitted = await findPicture(page, 3);
      assert.equal(await zoomLevel(page), '300%');
      assert.ok(fitted, 'fitted at 3×, in blocks of 3');
      const pointer = { x: (fitted.x + (lineX + 0.5) * 3) / fitted.dpr, y: (fitted.y + (lineY + 0.5) * 3) / fitted.dpr };
      await page.mouse.move(pointer.x, pointer.y);
      await wheelTo(page, '800%');
      await page.mouse.wheel(0, -100);
      await page.mouse.move(pointer.x, pointer.y + 1);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.equal(await zoomLevel(page), '800%', 'no further than 8×');
      assert.equal(await page.isDisabled('#zoom-in'), true);
      const zoomed = await findPicture(page, 8);
      assert.ok(zoomed, 'a one-pixel line is a hard block of 8');
      // The crossing is still under the pointer.
      assert.equal(Math.floor((pointer.x * zoomed.dpr - zoomed.x) / 8), lineX);
      assert.equal(Math.floor((pointer.y * zoomed.dpr - zoomed.y) / 8), lineY);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('canvas-orig')).imageRendering), 'pixelated');

      await page.mouse.move(pointer.x, pointer.y);
      await page.mouse.down();
      await page.mouse.move(pointer.x - 120, pointer.y - 72, { steps: 5 });
      await page.mouse.up();
      const panned = await findPicture(page, 8);
      assert.deepEqual([panned?.x, panned?.y], [zoomed.x - 120, zoomed.y - 72], 'the picture followed the drag');

      await page.keyboard.press('0');
      assert.equal(await page.getAttribute('#zoom-fit', 'aria-pressed'), 'true');
      const before = Number.parseInt(await zoomLevel(page), 10);
      await page.keyboard.down('Control');
      await page.mouse.wheel(0, -20);
      await page.keyboard.up('Control');
      await waitUntil(async () => Number.parseInt(await zoomLevel(page), 10) > before, { what: `a zoom beyond ${before}%` });
      assert.equal(await page.evaluate(() => window.visualViewport.scale), 1, 'the page itself did not zoom');

      // At 4×, two fingers on either side of the crossing go from 100 to
      // 150 pixels apart: half as much again, the crossing still between them.
      await page.keyboard.press('0');
      await page.mouse.move(pointer.x, pointer.y);
      await wheelTo(page, '400%');
      const mid = { x: Math.round(pointer.x), y: Math.round(pointer.y) };
      const cdp = await page.context().newCDPSession(page);
      const touch = (type, apart) => cdp.send('Input.dispatchTouchEvent', {
        type, touchPoints: apart === null ? [] : [{ x: mid.x - apart / 2, y: mid.y, id: 0 }, { x: mid.x + apart / 2, y: mid.y, id: 1 }],
      });
      await touch('touchStart', 100);
      for (const apart of [110, 120, 130, 140, 150]) await touch('touchMove', apart);
      await touch('touchEnd', null);
      await waitUntil(async () => (await zoomLevel(page)) === '600%', { what: 'the pinch to zoom to 600%' });
      const pinched = await findPicture(page, 6);
      assert.ok(pinched, 'pinched to 6×, in blocks of 6');
      assert.equal(Math.floor((mid.x * pinched.dpr - pinched.x) / 6), lineX);
      assert.equal(Math.floor((mid.y * pinched.dpr - pinched.y) / 6), lineY);
      await page.keyboard.press('Escape');
      await page.locator('#compare').waitFor({ state: 'hidden' });
    });

    test('the flip view shows one picture at a time, switched by its button and a key', async () => {
      await openCompare(page, 'a-lines.png');
      await page.keyboard.press('1');
      const visible = () => page.evaluate(() => ({
        original: document.getElementById('canvas-orig').checkVisibility(),
        compressed: document.getElementById('canvas-comp').checkVisibility(),
        divider: document.getElementById('divider').checkVisibility(),
        tags: [...document.querySelectorAll('#stage .tag')].filter((t) => t.checkVisibility()).map((t) => t.textContent),
      }));
      assert.deepEqual(await visible(), { original: true, compressed: true, divider: true, tags: ['Original', 'Compressed'] });
      await page.click('#view-flip');
      assert.equal(await page.getAttribute('#view-flip', 'aria-pressed'), 'true');
      const first = await visible();
      assert.equal(first.divider, false);
      assert.equal(first.original !== first.compressed, true, JSON.stringify(first));
      // Nothing over the picture but the tag: all of it, exactly.
      assert.ok((await findPicture(page, 1))?.compared > size.width * size.height * 0.95);
      await page.click('#flip-side');
      const second = await visible();
      assert.deepEqual([second.original, second.compressed], [!first.original, !first.compressed]);
      assert.deepEqual(second.tags, [second.original ? 'Original' : 'Compressed']);
      assert.ok(await findPicture(page, 1));
      await page.keyboard.press('x');
      assert.deepEqual(await visible(), first);
      await page.keyboard.press('v');
      assert.deepEqual((await visible()).divider, true);
      await page.keyboard.press('Escape');
      await page.locator('#compare').waitFor({ state: 'hidden' });
    });

    test('the next image opens fitted, unless keep zoom is on: then it keeps the zoom and the place', async () => {
      await openCompare(page, 'a-lines.png');
      const fitted = await findPicture(page, 3);
      await page.mouse.move((fitted.x + (lineX + 0.5) * 3) / fitted.dpr, (fitted.y + (lineY + 0.5) * 3) / fitted.dpr);
      await wheelTo(page, '400%');
      await page.keyboard.press('ArrowRight');
      await waitUntil(async () => (await page.textContent('#compare-title')) === set.images['b-lines.png'].path, { what: 'b-lines.png' });
      await settled(page);
      assert.equal(await page.getAttribute('#zoom-fit', 'aria-pressed'), 'true');

      await page.keyboard.press('l');
      assert.equal(await page.getAttribute('#keep-zoom', 'aria-pressed'), 'true');
      await wheelTo(page, '400%');
      const there = await findPicture(page, 4);
      assert.ok(there);
      await page.keyboard.press('ArrowLeft');
      await waitUntil(async () => (await page.textContent('#compare-title')) === set.images['a-lines.png'].path, { what: 'a-lines.png' });
      await settled(page);
      assert.equal(await zoomLevel(page), '400%');
      assert.equal(await page.getAttribute('#zoom-fit', 'aria-pressed'), 'false');
      const here = await findPicture(page, 4);
      assert.deepEqual([here?.x, here?.y], [there.x, there.y]);
      await page.click('#keep-zoom');
      await page.keyboard.press('Escape');
      await page.locator('#compare').waitFor({ state: 'hidden' });
    });

    // The image route fails: the kept original is gone from the cache, or the
    // file itself from its folder.
    const gone = [
      {
        name: 'f-gone.png', side: 'original',
        lose: () => {
          const files = fs.readdirSync(world.cacheDir, { recursive: true, withFileTypes: true })
            .filter((entry) => entry.isFile()).map((entry) => path.join(entry.parentPath ?? entry.path, entry.name));
          const backup = files.find((file) => fs.statSync(file).size === set.images['f-gone.png'].originalSize);
          assert.ok(backup, 'the backup is in the cache');
          fs.rmSync(backup);
        },
      },
      { name: 'g-gone.png', side: 'compressed', lose: () => fs.rmSync(set.images['g-gone.png'].path) },
    ];
    for (const { name, side, lose } of gone) {
      test(`a picture that cannot be loaded (the ${side}) leaves a note on an empty stage, no broken image`, async () => {
        lose();
        await openCompare(page, name);
        const stage = await page.evaluate(() => ({
          note: document.getElementById('compare-note').checkVisibility() ? document.getElementById('compare-note').textContent : '',
          pictures: [...document.querySelectorAll('#stage img, #stage canvas')].filter((el) => el.checkVisibility()).length,
          divider: document.getElementById('divider').checkVisibility(),
        }));
        assert.deepEqual(stage, { note: `The ${side} picture could not be loaded.`, pictures: 0, divider: false });
        await page.keyboard.press('Escape');
        await page.locator('#compare').waitFor({ state: 'hidden' });
      });
    }

    test('restore and keep compressed work from inside the view, by button and by key, and update the row and the view', async () => {
      await openCompare(page, 'c-plain.png');
      assert.equal(await page.isEnabled('#compare-restore'), true);
      await page.click('#compare-restore');
      await waitForRow(page, 'c-plain.png', (r) => r.state === 'Restored');
      await waitUntil(async () => (await page.textContent('#compare-note')) === 'Restored: the original is back in place.',
        { what: 'the view to show the original alone' });
      assert.equal(await page.isVisible('#layer-comp'), false);
      assert.equal(await page.isEnabled('#compare-restore'), false);
      assert.equal(fs.statSync(set.images['c-plain.png'].path).size, set.images['c-plain.png'].originalSize);

      await page.keyboard.press('ArrowRight');
      await waitUntil(async () => (await page.textContent('#compare-title')) === set.images['d-plain.png'].path, { what: 'd-plain.png' });
      await settled(page);
      await page.keyboard.press('k');
      await page.locator('#confirm').waitFor({ state: 'visible' });
      await page.keyboard.press('Enter');
      await waitForToast(page, /Kept 1 image compressed/);
      await waitForRow(page, 'd-plain.png', (r) => r.reason === 'kept compressed, original let go');
      await waitUntil(async () => /original was let go/.test(await page.textContent('#compare-note')),
        { what: 'the view to say the original was let go' });
      assert.equal(await page.isEnabled('#compare-keep'), false);
      assert.equal(await page.isEnabled('#compare-restore'), false);
      assert.equal(await page.isVisible('#compare'), true, 'the view stays open');
      await page.keyboard.press('Escape');
      await page.locator('#compare').waitFor({ state: 'hidden' });
    });

    test('a selection in the list stays through opening the view and moving from image to image', async () => {
      await row(page, 'c-plain.png').click();
      await row(page, 'e-plain.png').click({ modifiers: ['Control'] });
      await waitUntil(async () => JSON.stringify(await names(page)) === '["c-plain.png","e-plain.png"]', { what: 'two selected' });
      await page.click('#act-compare');
      await page.locator('#compare').waitFor({ state: 'visible' });
      await page.keyboard.press('ArrowLeft');
      await waitUntil(async () => (await page.textContent('#compare-title')) === set.images['d-plain.png'].path, { what: 'd-plain.png' });
      await page.keyboard.press('ArrowLeft');
      await waitUntil(async () => (await page.textContent('#compare-title')) === set.images['c-plain.png'].path, { what: 'c-plain.png' });
      await page.keyboard.press('Escape');
      await page.locator('#compare').waitFor({ state: 'hidden' });
      assert.deepEqual(await names(page), ['c-plain.png', 'e-plain.png']);
      assert.deepEqual(world.problems, []);
    });
  });
});
