// node bench/oxipng/oxipng.mjs [--filters-only] FILE...
// Runs oxipng (through @napi-rs/image, installed here by bench/png_filters.sh
// and never a dependency of velk) on each file in place, one after the other
// in this process, and prints "bytes cpu-seconds": the files' total size
// afterwards and the processor time (user + system, every thread) of the
// compressing alone. --filters-only turns off its reductions of colour type,
// bit depth and palette, which change chunks that advdef keeps, so that only
// the filter choice and the deflate are compared.
import { readFileSync, writeFileSync } from 'node:fs';
import { losslessCompressPngSync } from '@napi-rs/image';

const args = process.argv.slice(2);
const filtersOnly = args[0] === '--filters-only';
const files = filtersOnly ? args.slice(1) : args;
const options = filtersOnly
  ? { bitDepthReduction: false, colorTypeReduction: false, paletteReduction: false, grayscaleReduction: false }
  : {};
let bytes = 0;
let micros = 0;
for (const file of files) {
  const input = readFileSync(file);
  const start = process.cpuUsage();
  const output = losslessCompressPngSync(input, options);
  const used = process.cpuUsage(start);
  micros += used.user + used.system;
  const kept = output.length < input.length ? output : input;
  if (kept !== input) writeFileSync(file, kept);
  bytes += kept.length;
}
console.log(`${bytes} ${(micros / 1e6).toFixed(2)}`);
