#!/usr/bin/env node
// Takes the README's screenshots: the real tools (build/tools) on a dozen
// real photos and pictures, added through the page.
//   node tests/browser/screenshots.mjs CORPUS_FOLDER [OUT_FOLDER]
// CORPUS_FOLDER holds PNG and JPEG files (not part of the repository).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Service, chromiumPath, freePort, waitUntil } from './harness.mjs';

const [corpus, out = path.resolve(import.meta.dirname, '../../docs/screenshots')] = process.argv.slice(2);
if (!corpus) {
  console.error('usage: node tests/browser/screenshots.mjs CORPUS_FOLDER [OUT_FOLDER]');
  process.exit(2);
}
const picks = [
  'jpg-mate-greenmeadow.jpg', 'jpg-skimage-hubble.jpg', 'jpg-mpl-grace-hopper.jpg', 'jpg-goimaging-branches.jpg',
  'jpg-mate-storm.jpg', 'jpg-skimage-retina.jpg', 'jpg-imdoc-configure.jpg', 'png-skimage-astronaut.png',
  'png-skimage-coffee.png', 'png-gwenview-view-mode.png', 'png-digikam-slideframe-portrait.png',
  'png-exiv2doc-slicebase-graph.png', 'png-mate-gulp.png', 'png-debian-emerald-logo.png',
];

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-shots-'));
const photos = path.join(root, 'Pictures', 'Summer 2024');
fs.mkdirSync(photos, { recursive: true });
fs.mkdirSync(path.join(root, 'cache'));
for (const name of picks) {
  const nice = name.replace(/^(jpg|png)-/, '');
  fs.copyFileSync(path.join(corpus, name), path.join(photos, nice));
}
const service = new Service({
  port: await freePort(),
  binDir: path.resolve(import.meta.dirname, '../../build/tools'),
  cacheDir: path.join(root, 'cache'),
  log: path.join(root, 'velk.log'),
  home: root,
});
const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
try {
  await service.start();
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(service.origin + '/');
  await page.fill('#add-paths', photos);
  await page.press('#add-paths', 'Enter');
  // Some done, some still going: the totals and the progress bar both show.
  await waitUntil(async () => Number(await page.textContent('#t-compressed')) >= 9,
    { timeout: 300000, interval: 100, what: 'nine images compressed' });
  await page.evaluate(() => document.querySelectorAll('#status .toast').forEach((t) => t.remove()));
  await page.locator('#viewport .row.item:not([hidden]):has(.name:text-is("mate-greenmeadow.jpg"))').click();
  await page.focus('#list');
  await page.waitForFunction(() => [...document.querySelectorAll('#viewport .row.item:not([hidden]) .c-thumb img')]
    .every((img) => img.complete));
  await page.screenshot({ path: path.join(out, 'list.png') });

  // The photo to compare: a sky, whose smooth tones show what compression does.
  await page.locator('#viewport .row.item:not([hidden]):has(.name:text-is("mate-storm.jpg"))').dblclick();
  await page.waitForFunction(() => document.getElementById('stage').getAttribute('aria-busy') === 'false');
  await page.locator('#divider').focus();
  for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowLeft');
  await page.screenshot({ path: path.join(out, 'compare.png') });
  // Screenshots of photos are big as PNG: Debian's pngquant makes them fit a README.
  for (const shot of ['list.png', 'compare.png']) {
    const file = path.join(out, shot);
    try {
      execFileSync('pngquant', ['--quality=60-90', '--force', '--skip-if-larger', '--output', file, file]);
    } catch {
      // Kept as it was: pngquant is missing or found nothing smaller.
    }
    console.log(`${file}: ${fs.statSync(file).size} bytes`);
  }
} finally {
  await browser.close();
  await service.stop();
  fs.rmSync(root, { recursive: true, force: true });
}
