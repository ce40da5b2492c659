// Pausing, resuming and stopping a batch from the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';
import { World, rowByName, waitUntil } from './harness.mjs';

// One compression per logical processor and one more run at once: three
// beyond that wait.
const running = os.cpus().length + 1;
const batchSize = running + 3;

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

async function seriousViolations(page) {
  await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')})`);
}

async function serviceCounts(world) {
  const counts = {};
  for (const file of await world.service.images()) counts[file.state] = (counts[file.state] ?? 0) + 1;
  return counts;
}

async function rowStates(page) {
  return page.evaluate(() => {
    const counts = {};
    for (const cell of document.querySelectorAll('#viewport .row.item:not([hidden]) .state')) {
      counts[cell.textContent] = (counts[cell.textContent] ?? 0) + 1;
    }
    return counts;
  });
}

async function controls(page) {
  return page.evaluate(() => ({
    shown: !document.getElementById('batch').hidden,
    pause: document.getElementById('batch-pause').textContent,
    pauseEnabled: !document.getElementById('batch-pause').disabled,
    stopEnabled: !document.getElementById('batch-stop').disabled,
    status: document.getElementById('batch-status').textContent,
  }));
}

describe('pause, resume and stop', () => {
  let world;
  let page;

  before(async () => {
    world = await World.make();
    const held = {};
    for (let i = 1; i <= batchSize; i++) held[`held-${String(i).padStart(3, '0')}.png`] = { seed: i, outcome: 'HOLD' };
    const batch = world.folder('batch', held);
    page = await world.page({ height: 2000, bypassCSP: true });
    await page.fill('#add-paths', batch.dir);
    await page.press('#add-paths', 'Enter');
    await waitUntil(async () => (await serviceCounts(world)).compressing === running,
      { what: 'the first compressions to start' });
  });

  after(async () => {
    await world?.close();
  });

  test('pause lets the running compressions end and starts none, also after a reload', async () => {
    await waitUntil(async () => (await controls(page)).pauseEnabled, { what: 'Pause to be offered' });
    assert.equal((await controls(page)).pause, 'Pause');
    await page.getByRole('button', { name: 'Pause' }).click();
    await waitUntil(async () => (await controls(page)).pause === 'Resume', { what: 'Pause to become Resume' });

    world.openGate();
    // Every compression that was running has ended; the workers took none of the others.
    await waitUntil(async () => {
      const counts = await serviceCounts(world);
      return counts.compressing === undefined && counts.compressed === running;
    }, { what: 'the running compressions to end' });
    assert.deepEqual(await serviceCounts(world), { compressed: running, waiting: 3 });
    assert.equal(world.toolRuns(), running);
    await waitUntil(async () => (await rowStates(page)).Waiting === 3 && !(await rowStates(page))['Compressing…'],
      { what: 'the rows to show three waiting' });
    assert.deepEqual(await controls(page),
      { shown: true, pause: 'Resume', pauseEnabled: true, stopEnabled: true, status: 'Paused: 3 waiting' });

    // The state is the service's: a new page shows it.
    await page.reload();
    await waitUntil(async () => (await controls(page)).status === 'Paused: 3 waiting',
      { what: 'the reloaded page to show the pause' });
    assert.equal((await controls(page)).pause, 'Resume');
    assert.deepEqual(await seriousViolations(page), []);
  });

  test('resume starts the waiting images; stop, from the keyboard, leaves those still waiting in the list', async () => {
    // Held again, and more than the workers can take: some wait after the resume.
    fs.rmSync(world.gate);
    const more = {};
    for (let i = 1; i <= running; i++) more[`more-${String(i).padStart(3, '0')}.png`] = { seed: 50 + i, outcome: 'HOLD' };
    const second = world.folder('second', more);
    await world.service.post('/include', { paths: [second.dir] });
    // An include while paused starts nothing.
    await waitUntil(async () => (await serviceCounts(world)).waiting === running + 3,
      { what: 'the second folder to be listed, waiting' });
    assert.equal((await serviceCounts(world)).compressing, undefined);

    await page.getByRole('button', { name: 'Resume' }).click();
    await waitUntil(async () => (await serviceCounts(world)).compressing === running, { what: 'the resume to start them' });
    await waitUntil(async () => (await controls(page)).pause === 'Pause' && (await controls(page)).status === '',
      { what: 'the page to show the resume' });
    assert.deepEqual(await serviceCounts(world), { compressed: running, compressing: running, waiting: 3 });

    await page.focus('#batch-stop');
    await page.keyboard.press('Enter');
    await waitUntil(async () => (await rowStates(page))['Not compressed'] === 3,
      { what: 'the three waiting to show as not compressed' });
    assert.deepEqual(await serviceCounts(world), { compressed: running, compressing: running, idle: 3 });
    const c = await controls(page);
    assert.equal(c.stopEnabled, false);
    assert.equal(c.pauseEnabled, true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'batch-pause');

    world.openGate();
    await waitUntil(async () => (await serviceCounts(world)).compressed === 2 * running,
      { what: 'the running compressions to end' });
    await waitUntil(async () => !(await controls(page)).shown, { what: 'the controls to go with the batch' });
    assert.deepEqual(await serviceCounts(world), { compressed: 2 * running, idle: 3 });
    assert.equal((await rowStates(page))['Not compressed'], 3);

    // A stopped image compresses again when asked.
    const stopped = (await world.service.images()).find((f) => f.state === 'idle');
    const name = stopped.path.split('/').pop();
    const row = await rowByName(page, name);
    assert.equal(row.state, 'Not compressed');
    await page.click(`#viewport .row.item[data-id="${row.id}"] button[data-act="again"]`);
    await waitUntil(async () => (await rowByName(page, name))?.state === 'Compressed', { what: `${name} to compress` });
    assert.deepEqual(world.problems, []);
  });
});
