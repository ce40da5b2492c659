// The README's figures block: scripts/screenshots rewrites it from a real
// run, so it must stay one block a run can find, replace whole and read back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  beginMarker, endMarker, generatedBody, parseFigures, renderFigures, replaceGenerated, summarize,
} from './readme_figures.mjs';

const readme = fs.readFileSync(path.resolve(import.meta.dirname, '../../README.md'), 'utf8');

describe('README figures block', () => {
  test('the README holds one block whose table a run wrote', () => {
    const rows = parseFigures(generatedBody(readme));
    assert.deepEqual(Object.keys(rows[0]), ['images', 'count', 'compressed', 'not smaller', 'failed', 'before', 'after', 'saved']);
    assert.equal(rows.at(-1).images, 'all');
    for (const column of ['count', 'compressed', 'not smaller', 'failed']) {
      const counted = rows.slice(0, -1).reduce((sum, row) => sum + Number(row[column]), 0);
      assert.equal(Number(rows.at(-1)[column]), counted, `the formats' ${column} add up to all`);
    }
    for (const row of rows) assert.match(row.saved, /^[\d.]+ (B|kB|MB|GB|TB) \(-?[\d.]+%\)$/);
  });

  test('a run replaces the block whole and nothing around it', () => {
    const text = `before\n${beginMarker}\nold figures\n${endMarker}\nafter\n`;
    const once = replaceGenerated(text, '| a | b |\n|---|---|\n| 1 | 2 |');
    assert.equal(once, `before\n${beginMarker}\n| a | b |\n|---|---|\n| 1 | 2 |\n${endMarker}\nafter\n`);
    assert.equal(replaceGenerated(once, '| a | b |\n|---|---|\n| 1 | 2 |\n'), once, 'a second run with the same figures changes nothing');
    assert.deepEqual(parseFigures(generatedBody(once)), [{ a: '1', b: '2' }]);
  });

  test('markers missing, doubled or out of order are refused, not guessed at', () => {
    const cases = [
      ['no markers', 'text only'],
      ['no end', `${beginMarker}\nx`],
      ['two blocks', `${beginMarker}a${endMarker}${beginMarker}b${endMarker}`],
      ['end first', `${endMarker}x${beginMarker}`],
    ];
    for (const [what, text] of cases) {
      assert.throws(() => replaceGenerated(text, 'x'), /figures/, what);
    }
  });

  test('a block without a proper table does not parse', () => {
    for (const body of ['', 'words only', '| a |\n| 1 |\n| 2 |', '| a | b |\n|---|---|\n| 1 |']) {
      assert.throws(() => parseFigures(body), /figures/, JSON.stringify(body));
    }
  });

  test('the figures sum each format and all images, counting a result only when compressed', () => {
    const rows = summarize([
      { path: '/p/a.png', state: 'compressed', originalSize: 1000, compressedSize: 400 },
      { path: '/p/b.JPG', state: 'larger', originalSize: 500, compressedSize: 600 },
      { path: '/p/c.jpeg', state: 'compressed', originalSize: 2000, compressedSize: 1000 },
      { path: '/p/d.png', state: 'failed', originalSize: 700 },
    ]);
    assert.deepEqual(rows.map((r) => [r.format, r.images, r.compressed, r.larger, r.failed, r.before, r.after]),
      [['JPEG', 2, 1, 1, 0, 2500, 1500], ['PNG', 2, 1, 0, 1, 1700, 1100], ['all', 4, 2, 1, 1, 4200, 2600]]);
    const block = renderFigures(rows, { source: 'four files', processors: 2, load: 0.5, failures: ['read-only', 'read-only'] });
    assert.match(block, /\nFailed: read-only \(2\)\.$/);
    const parsed = parseFigures(block);
    assert.equal(parsed[2].saved, '1.6 kB (38.1%)');
    assert.equal(parsed[2].failed, '1');
  });
});
