#!/usr/bin/env node
// Takes the README's screenshots and writes its figures, both from one real
// run: the real tools (build/tools) on real photos and pictures, added
// through the page. Run by scripts/screenshots, which builds what it needs.
//   node tests/browser/screenshots.mjs [--readme FILE] [CORPUS_FOLDER [OUT_FOLDER]]
// CORPUS_FOLDER holds PNG and JPEG files (not part of the repository); without
// one, a dozen PNG pictures are drawn here. The figures go into FILE's block
// between the figures markers (README.md at the top of the tree by default).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Service, chromiumPath, fixturePng, freePort, waitUntil } from './harness.mjs';
import { renderFigures, replaceGenerated, summarize } from './readme_figures.mjs';

const top = path.resolve(import.meta.dirname, '../..');
const args = process.argv.slice(2);
let readme = path.join(top, 'README.md');
if (args[0] === '--readme') {
  readme = path.resolve(args[1]);
  args.splice(0, 2);
}
const [corpus = '', out = path.join(top, 'docs/screenshots')] = args;
const picks = [
  'jpg-mate-greenmeadow.jpg', 'jpg-skimage-hubble.jpg', 'jpg-mpl-grace-hopper.jpg', 'jpg-goimaging-branches.jpg',
  'jpg-mate-storm.jpg', 'jpg-skimage-retina.jpg', 'jpg-imdoc-configure.jpg', 'png-skimage-astronaut.png',
  'png-skimage-coffee.png', 'png-gwenview-view-mode.png', 'png-digikam-slideframe-portrait.png',
  'png-exiv2doc-slicebase-graph.png', 'png-mate-gulp.png', 'png-debian-emerald-logo.png',
];
const isImage = (name) => /\.(png|jpe?g)$/i.test(name);
const found = corpus && fs.existsSync(corpus) ? fs.readdirSync(corpus).filter(isImage).sort() : [];

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-shots-'));
const photos = path.join(root, 'Pictures', 'Summer 2024');
const more = path.join(root, 'Pictures', 'More');
fs.mkdirSync(photos, { recursive: true });
fs.mkdirSync(more, { recursive: true });
fs.mkdirSync(path.join(root, 'cache'));
const nice = (name) => name.replace(/^(jpg|png)-/, '');
if (found.length > 0) {
  // The picks, when the folder has them, make the screenshots; the rest of
  // the folder counts in the figures.
  const shown = found.filter((name) => picks.includes(name));
  for (const name of found) {
    const into = shown.length === 0 || shown.includes(name) ? photos : more;
    fs.copyFileSync(path.join(corpus, name), path.join(into, nice(name)));
  }
} else {
  // Smooth gradients with a little grain, as photos and renders have.
  for (let seed = 1; seed <= 12; seed++) {
    const png = fixturePng({
      width: 640, height: 480, seed, padding: 0,
      pixels: (x, y) => [(x * seed) / 4 + ((x * y) % 7), (y * 255) / 480 + ((x ^ y) % 5), ((x + y) * 255) / 1120 + seed * 9],
    });
    fs.writeFileSync(path.join(photos, `picture-${String(seed).padStart(2, '0')}.png`), png.file);
  }
}
const names = fs.readdirSync(photos).sort();
const listPick = names.includes('mate-greenmeadow.jpg') ? 'mate-greenmeadow.jpg' : names[0];
const comparePick = names.includes('mate-storm.jpg') ? 'mate-storm.jpg' : names[1];
const minimumDone = Math.min(9, Math.ceil(names.length * 0.6));
const total = names.length + fs.readdirSync(more).length;
const loadAtStart = os.loadavg()[0];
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
  await waitUntil(async () => Number(await page.textContent('#t-compressed')) >= minimumDone,
    { timeout: 300000, interval: 100, what: `${minimumDone} images compressed` });
  await page.evaluate(() => document.querySelectorAll('#status .toast').forEach((t) => t.remove()));
  await page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${listPick}"))`).click();
  await page.focus('#list');
  await page.waitForFunction(() => [...document.querySelectorAll('#viewport .row.item:not([hidden]) .c-thumb img')]
    .every((img) => img.complete));
  await page.screenshot({ path: path.join(out, 'list.png') });

  // The photo to compare: a sky, whose smooth tones show what compression does.
  await page.locator(`#viewport .row.item:not([hidden]):has(.name:text-is("${comparePick}"))`).dblclick();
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

  // The figures count every image of the run, the rest of the folder too.
  await page.keyboard.press('Escape');
  if (total > names.length) await service.post('/include', { paths: [more] });
  const ended = await waitUntil(async () => {
    const images = await service.images();
    const busy = images.some((image) => image.state === 'waiting' || image.state === 'compressing');
    return images.length === total && !busy && images;
  }, { timeout: 900000, interval: 250, what: `all ${total} images ended` });
  const source = found.length > 0
    ? `the ${total} images of ${process.env.VELK_FIGURES_SOURCE || 'the folder given'}`
    : `${total} pictures the script drew (no corpus given)`;
  const figures = renderFigures(summarize(ended), { source, processors: os.availableParallelism(), load: loadAtStart,
    failures: ended.filter((image) => image.state === 'failed').map((image) => image.message ?? image.reason ?? 'no reason given'),
  });
  fs.writeFileSync(readme, replaceGenerated(fs.readFileSync(readme, 'utf8'), figures));
  console.log(figures);
} finally {
  await browser.close();
  await service.stop();
  fs.rmSync(root, { recursive: true, force: true });
}
