// Files dragged from another program onto the window reach the page as the
// shell's drag events, with their paths, and never make the web view leave
// the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startVelto, until } from './support/velto.js';
import { DragSource, pageDrags, veltoGeometry, watchDrags } from './support/drag.js';

let app;
let source;
let files;

before(async () => {
  app = await startVelto();
  files = [join(app.dir, 'drop', 'one.png'), join(app.dir, 'drop', 'two words é.jpg')];
  await mkdir(join(app.dir, 'drop'));
  for (const file of files) await writeFile(file, 'x');
  source = new DragSource(app.env, files);
  await source.shown();
  await watchDrags(app);
});
after(async () => {
  await source?.close();
  await app?.stop();
});

const drags = () => pageDrags(app);
// The page has heard `name`; when given where, its latest was near that point.
const heard = (name, near) => async () => {
  const last = (await drags()).filter(([event]) => event === name).at(-1);
  if (!last) return false;
  return !near || (Math.abs(last[1].position.x - near.x) <= 10 && Math.abs(last[1].position.y - near.y) <= 10);
};

test('a drop carries the paths and the position, after enter and over', async () => {
  const w = veltoGeometry();
  const target = { x: w.x + 600, y: w.y + 400 };
  await source.drag([[120, 120], [target.x - 20, target.y - 10], heard('velto://drag-enter'),
    [target.x, target.y], heard('velto://drag-over', { x: 595, y: 395 })]);
  const events = await until(async () => {
    const seen = await drags();
    return seen.some(([name]) => name === 'velto://drag-drop') && seen;
  }, 'the drop');
  const names = events.map(([name]) => name);
  assert.equal(names[0], 'velto://drag-enter');
  assert.deepEqual(events[0][1].paths, files);
  assert.ok(names.includes('velto://drag-over'), names.join());
  assert.ok(!names.includes('velto://drag-leave'), names.join());
  const drop = events.find(([name]) => name === 'velto://drag-drop')[1];
  assert.deepEqual(drop.paths, files);
  assert.equal(typeof drop.position.x, 'number');
  assert.ok(Math.abs(drop.position.x - 595) <= 10 && Math.abs(drop.position.y - 395) <= 10,
    JSON.stringify(drop.position));
  assert.equal(await app.script('return location.href'), 'velto://localhost/');
});

test('a drag that leaves the window again ends with drag-leave', async () => {
  await app.script('window.__drags = []');
  const w = veltoGeometry();
  await source.drag([[120, 120], [w.x + 300, w.y + 300], heard('velto://drag-enter'),
    [w.x + 320, w.y + 320], heard('velto://drag-over'), [80, 80], [60, 60], heard('velto://drag-leave')]);
  const events = await until(async () => {
    const seen = await drags();
    return seen.some(([name]) => name === 'velto://drag-leave') && seen;
  }, 'the leave');
  const names = events.map(([name]) => name);
  assert.equal(names[0], 'velto://drag-enter');
  assert.equal(names.at(-1), 'velto://drag-leave');
  assert.equal(events.at(-1)[1], null);
  assert.ok(!names.includes('velto://drag-drop'), names.join());
});
