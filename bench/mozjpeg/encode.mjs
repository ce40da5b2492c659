// Encodes JPEG files with mozjpeg (as npm's sharp bundles it) the way the
// service's cjpeg-mod is run: 4:4:4, table 3 (ImageMagick's), trellis,
// optimised scans, progressive, no metadata but the ICC profile. For comparison only: sharp is
// installed here (npm ci in bench/mozjpeg), never by the build or the service.
//
//   node bench/mozjpeg/encode.mjs OUTDIR Q[,Q...] FILE...
//
// Writes OUTDIR/<name>.q<Q>.jpg for each FILE (name: its last component) and
// prints one line per output, tab-separated: "name Q bytes cpu_seconds", the
// CPU time of this process (all its threads) spent in that one decode and
// encode.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import sharp from 'sharp';

const [outDir, qualityList, ...files] = process.argv.slice(2);
if (!outDir || !qualityList || files.length === 0) {
  process.stderr.write('usage: node encode.mjs OUTDIR Q[,Q...] FILE...\n');
  process.exit(2);
}
sharp.cache(false);
sharp.concurrency(1);
mkdirSync(outDir, { recursive: true });
const qualities = qualityList.split(',').map(Number);
for (const file of files) {
  const name = basename(file);
  const input = readFileSync(file);
  for (const quality of qualities) {
    const before = process.cpuUsage();
    // The source's profile kept as it is, so that the pixels are not
    // converted to sRGB: both encoders then see the same samples.
    const output = await sharp(input, { failOn: 'none' })
      .keepIccProfile()
      .jpeg({ quality, mozjpeg: true, chromaSubsampling: '4:4:4' })
      .toBuffer();
    const used = process.cpuUsage(before);
    writeFileSync(join(outDir, `${name}.q${quality}.jpg`), output);
    const seconds = ((used.user + used.system) / 1e6).toFixed(4);
    process.stdout.write(`${name}\t${quality}\t${output.length}\t${seconds}\n`);
  }
}
