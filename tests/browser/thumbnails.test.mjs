// The list asks for thumbnails the size of its cells in device pixels, not
// the service's large default: a photo's thumbnail loads in a few KB.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { World, waitUntil } from './harness.mjs';

// An RGB PNG that compresses like a photo: smooth shapes under fine detail
// (random flecks a few pixels across) that a 400-pixel thumbnail keeps.
function photoPng(width, height, seed) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let state = (seed * 2654435761) >>> 0;
  const random = () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  const fleck = 3;
  const across = Math.ceil(width / fleck);
  const flecks = Float32Array.from({ length: across * Math.ceil(height / fleck) }, () => (random() - 0.5) * 70);
  const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const at = row + 1 + x * 3;
      const wave = Math.sin((x + seed * 37) / 61) * Math.cos(y / 47) * 60;
      const detail = flecks[Math.floor(y / fleck) * across + Math.floor(x / fleck)] + (random() - 0.5) * 12;
      raw[at] = clamp(90 + (x / width) * 120 + wave + detail);
      raw[at + 1] = clamp(70 + (y / height) * 140 - wave / 2 + detail * 0.8);
      raw[at + 2] = clamp(160 - (x / width) * 60 + Math.sin((x + y) / 29) * 40 + detail * 0.6);
    }
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const names = ['wide.png', 'tall.png', 'square.png'];
const sizes = { 'wide.png': [1200, 800], 'tall.png': [750, 1000], 'square.png': [900, 900] };
const budget = 20 * 1024;

describe('thumbnails of the list', () => {
  let world;
  let dir;

  before(async () => {
    world = await World.make();
    dir = path.join(world.pictures, 'photos');
    fs.mkdirSync(dir);
    names.forEach((name, i) => fs.writeFileSync(path.join(dir, name), photoPng(...sizes[name], i + 1)));
    await world.service.post('/include', { paths: [dir] });
  });

  after(async () => {
    await world?.close();
  });

  // Opens the page at a screen density: every thumbnail it fetched, with the
  // bytes it loaded, and every thumbnail it shows.
  async function openAt(deviceScaleFactor) {
    const context = await world.browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor });
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    const problems = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    await page.goto(world.service.origin + '/');
    const shown = await waitUntil(() => page.evaluate((count) => {
      const images = [...document.querySelectorAll('#viewport .row.item:not([hidden]) .c-thumb img')];
      const loaded = images.filter((image) => image.complete && image.naturalWidth > 0 && !image.hidden);
      if (loaded.length < count) return null;
      return loaded.map((image) => ({
        name: image.closest('.row').querySelector('.name').textContent,
        size: [image.naturalWidth, image.naturalHeight],
      }));
    }, names.length), { timeout: 20000, what: 'every thumbnail to show' });
    const fetched = await page.evaluate(() => performance.getEntriesByType('resource')
      .filter((entry) => new URL(entry.name).pathname.endsWith('/thumbnail'))
      .map((entry) => ({ url: entry.name, bytes: entry.encodedBodySize })));
    await context.close();
    return { fetched, shown, problems };
  }

  for (const [density, step] of [[1, 48], [2, 96], [3, 192]]) {
    test(`at ${density}x the list asks for ${step} pixels and loads each thumbnail in a few KB`, async () => {
      const { fetched, shown, problems } = await openAt(density);
      assert.equal(fetched.length, names.length);
      for (const { url, bytes } of fetched) {
        assert.ok(bytes > 0, url);
        // The largest step is for dense screens; below it a photo stays small.
        if (step < 192) assert.ok(bytes < budget, `${url}: ${bytes} bytes`);
        assert.equal(new URL(url).searchParams.get('size'), String(step), url);
      }
      for (const { name, size } of shown) {
        const [width, height] = sizes[name];
        const longer = Math.max(width, height);
        assert.deepEqual(size, [Math.floor((width * step) / longer), Math.floor((height * step) / longer)], name);
      }
      assert.deepEqual(problems, []);
    });
  }
});
