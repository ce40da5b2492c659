// Long requests show how far they got: an include's walk counts the images
// it found beside the add field, a restore counts its images as each row
// changes back to its original.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { World, waitForRow, waitForToast, waitUntil } from './harness.mjs';

// Holds the replies of one route until release() is called, so that the page
// is looked at while the request is still under way.
async function holdReplies(page, route) {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  await page.route(`**${route}`, async (call) => {
    const response = await call.fetch();
    await released;
    await call.fulfill({ response });
  });
  return release;
}

describe('progress of long requests', () => {
  let world;

  before(async () => {
    world = await World.make();
  });

  after(async () => {
    await world?.close();
  });

  test('adding a large folder shows how many images the search found until the reply comes', async () => {
    // Not images by their bytes: the search finds them all the same.
    const dir = path.join(world.pictures, 'many');
    for (let folder = 0; folder < 3; folder++) {
      fs.mkdirSync(path.join(dir, `f${folder}`), { recursive: true });
      for (let i = 0; i < 500; i++) fs.writeFileSync(path.join(dir, `f${folder}`, `${i}.png`), 'x');
    }
    const page = await world.page();
    try {
      const release = await holdReplies(page, '/include');
      await page.fill('#add-paths', dir);
      await page.press('#add-paths', 'Enter');
      await page.waitForSelector('#add-progress:text-matches("^scanning… 1.?000 found$")', { state: 'visible' });
      release();
      await page.waitForSelector('#add-progress', { state: 'hidden' });
      await waitForToast(page, /Added 1,?500 images/);
    } finally {
      await page.context().close();
      // Out of the way of the next test's rows.
      await waitUntil(async () => (await world.service.images()).length === 1500, { what: 'the include to end' });
      await world.service.post('/remove', { ids: (await world.service.images()).map((f) => f.id) });
    }
  });

  test('a restore counts its images and changes each row as its original comes back', async () => {
    const set = world.folder('set', {
      'a.png': { seed: 1, padding: 4000 },
      'b.png': { seed: 2, padding: 4000 },
      'c.png': { seed: 3, padding: 4000 },
      'd.png': { seed: 4, padding: 4000 },
    });
    const names = Object.keys(set.images);
    const page = await world.page();
    await page.fill('#add-paths', set.dir);
    await page.press('#add-paths', 'Enter');
    for (const name of names) await waitForRow(page, name, (r) => r.state === 'Compressed');

    // The service's events reach the page one at a time, when the test says.
    let holding = false;
    const held = [];
    await page.routeWebSocket(/\/ws(\?|$)/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((message) => server.send(message));
      server.onMessage((message) => {
        if (holding) held.push({ message, to: ws });
        else ws.send(message);
      });
    });
    await page.reload();
    for (const name of names) await waitForRow(page, name, (r) => r.state === 'Compressed');
    const release = await holdReplies(page, '/restore');

    holding = true;
    await page.click('#select-all');
    await page.click('#act-restore');
    await page.waitForSelector('#restore-progress:text-is("Restoring… 0 of 4")', { state: 'visible' });
    const back = [];
    for (let done = 1; done <= names.length; done++) {
      const next = await waitUntil(() => held.length > 0 && held.shift(), { what: `restore event ${done}` });
      const event = JSON.parse(next.message);
      assert.equal(event.event, 'RESTORE_SUCCESS', next.message);
      const name = path.basename(event.files[0].path);
      next.to.send(next.message);
      back.push(name);
      await page.waitForSelector(`#restore-progress:text-is("Restoring… ${done} of 4")`);
      await waitForRow(page, name, (r) => r.state === 'Restored');
      for (const other of names.filter((n) => !back.includes(n))) {
        await waitForRow(page, other, (r) => r.state === 'Compressed', `${other} still compressed`);
      }
    }
    assert.deepEqual([...back].sort(), names);
    holding = false;
    for (const rest of held.splice(0)) rest.to.send(rest.message);
    release();
    await page.waitForSelector('#restore-progress', { state: 'hidden' });
    await waitForToast(page, /Restored 4 originals/);
    assert.deepEqual(world.problems, []);
  });
});
