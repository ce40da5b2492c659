// The README's generated block: the figures of one real run, written between
// two marker comments so that a run replaces them whole and nothing else.
// The block is a Markdown table of label | value rows; parseFigures reads it
// back, and fails on a block that is not one.
import { human } from './harness.mjs';

export const beginMarker = '<!-- figures:begin -->';
export const endMarker = '<!-- figures:end -->';

// Where the block's body lies in `text`: [start, end) between the markers.
// Exactly one begin marker followed by exactly one end marker, else an error:
// a README with a lost or doubled marker is not rewritten by guesswork.
function bodyRange(text) {
  const begins = text.split(beginMarker).length - 1;
  const ends = text.split(endMarker).length - 1;
  if (begins !== 1 || ends !== 1) {
    throw new Error(`the README needs one ${beginMarker} and one ${endMarker} (found ${begins} and ${ends})`);
  }
  const start = text.indexOf(beginMarker) + beginMarker.length;
  const end = text.indexOf(endMarker);
  if (end < start) throw new Error(`${endMarker} comes before ${beginMarker}`);
  return [start, end];
}

export function generatedBody(text) {
  const [start, end] = bodyRange(text);
  return text.slice(start, end);
}

export function replaceGenerated(text, body) {
  const [start, end] = bodyRange(text);
  return `${text.slice(0, start)}\n${body.trim()}\n${text.slice(end)}`;
}

function percent(saved, before) {
  return before > 0 ? `${((saved / before) * 100).toFixed(1)}%` : '0.0%';
}

// `images`: records as /images lists them, every one ended.
export function summarize(images) {
  const formats = new Map();
  for (const image of images) {
    const format = /\.png$/i.test(image.path) ? 'PNG' : 'JPEG';
    const row = formats.get(format) ?? { format, images: 0, compressed: 0, larger: 0, failed: 0, before: 0, after: 0 };
    row.images++;
    if (image.state === 'compressed') row.compressed++;
    if (image.state === 'larger') row.larger++;
    if (image.state === 'failed') row.failed++;
    row.before += image.originalSize;
    row.after += image.state === 'compressed' ? image.compressedSize : image.originalSize;
    formats.set(format, row);
  }
  const rows = [...formats.values()].sort((a, b) => a.format.localeCompare(b.format));
  const all = rows.reduce((sum, row) => ({
    format: 'all', images: sum.images + row.images, compressed: sum.compressed + row.compressed,
    larger: sum.larger + row.larger, failed: sum.failed + row.failed, before: sum.before + row.before, after: sum.after + row.after,
  }), { format: 'all', images: 0, compressed: 0, larger: 0, failed: 0, before: 0, after: 0 });
  return [...rows, all];
}

// `load`: the machine's load average as the run began. A loaded machine
// makes tools run past their time limit, and the block says so.
export function renderFigures(rows, { source, processors, load, failures = [] }) {
  const lines = [
    `On ${source}, with the tools that come with velk, the last run of \`scripts/screenshots\` `
      + `(${processors} processors, load average ${load.toFixed(1)} as it began) gave:`,
    '',
    '| images | count | compressed | not smaller | failed | before | after | saved |',
    '|---|---|---|---|---|---|---|---|',
  ];
  for (const row of rows) {
    lines.push(`| ${row.format} | ${row.images} | ${row.compressed} | ${row.larger} | ${row.failed} | `
      + `${human(row.before)} | ${human(row.after)} | `
      + `${human(row.before - row.after)} (${percent(row.before - row.after, row.before)}) |`);
  }
  if (failures.length > 0) {
    const counts = new Map();
    for (const message of failures) counts.set(message, (counts.get(message) ?? 0) + 1);
    lines.push('', `Failed: ${[...counts].map(([message, n]) => `${message} (${n})`).join('; ')}.`);
  }
  return lines.join('\n');
}

// The table rows of a block, each {label: value} by the header's names.
export function parseFigures(body) {
  const table = body.split('\n').filter((line) => line.startsWith('|'));
  if (table.length < 3) throw new Error('the figures block holds no table');
  const cells = (line) => line.split('|').slice(1, -1).map((cell) => cell.trim());
  const header = cells(table[0]);
  if (!cells(table[1]).every((cell) => /^-+$/.test(cell))) throw new Error('the figures table has no rule under its header');
  return table.slice(2).map((line) => {
    const values = cells(line);
    if (values.length !== header.length) throw new Error(`a figures row has ${values.length} cells, not ${header.length}: ${line}`);
    return Object.fromEntries(header.map((name, i) => [name, values[i]]));
  });
}
