// Quantises PNG files with libimagequant as libvips drives it, through npm's
// sharp (`.png({palette: true})`), for bench/pngquant_settings --external to
// measure beside pngquant-mod. For comparison only: sharp is installed in
// bench/mozjpeg (npm ci there), never by the build or the service.
//
//   node bench/pngquant_settings/sharp_palette.mjs OUTDIR [OPTIONS.json] FILE...
//
// OPTIONS is a JSON object of sharp's png() options besides palette
// (effort, quality, dither, colours), e.g. '{"effort":10,"dither":0.75}'.
// Writes OUTDIR/<name> for each FILE (name: its last component) and prints
// one line per file, tab-separated: "name bytes cpu_seconds".
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { basename, join } from 'node:path';

const sharp = createRequire(new URL('../mozjpeg/package.json', import.meta.url))('sharp');

const [outDir, ...rest] = process.argv.slice(2);
let options = {};
if (rest.length > 0 && rest[0].startsWith('{')) options = JSON.parse(rest.shift());
if (!outDir || rest.length === 0) {
  process.stderr.write('usage: node sharp_palette.mjs OUTDIR [OPTIONS.json] FILE...\n');
  process.exit(2);
}
sharp.cache(false);
sharp.concurrency(1);
mkdirSync(outDir, { recursive: true });
for (const file of rest) {
  const name = basename(file);
  const input = readFileSync(file);
  const before = process.cpuUsage();
  const output = await sharp(input).png({ ...options, palette: true }).toBuffer();
  const used = process.cpuUsage(before);
  writeFileSync(join(outDir, name), output);
  process.stdout.write(`${name}\t${output.length}\t${((used.user + used.system) / 1e6).toFixed(3)}\n`);
}
