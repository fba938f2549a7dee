// Files dragged from another program onto the window reach the page as the
// shell's drag events, with their paths, and never make the web view leave
// the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { PROGRAM, sleep, startVelto, until } from './support/velto.js';

const DRAG_SOURCE = process.env.VELTO_DRAG_SOURCE ?? join(dirname(PROGRAM), 'velto-drag-source');
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const visibleWindow = (name) => {
  try { return xdotool('search', '--onlyvisible', '--name', name); } catch { return ''; }
};

let app;
let source;
let files;

before(async () => {
  app = await startVelto();
  files = [join(app.dir, 'drop', 'one.png'), join(app.dir, 'drop', 'two words é.jpg')];
  await mkdir(join(app.dir, 'drop'));
  for (const file of files) await writeFile(file, 'x');
  source = spawn(DRAG_SOURCE, files, { env: app.env, stdio: 'ignore' });
  await until(() => visibleWindow('^velto-drag-source$'), 'the drag source');
  await app.script(`
    window.__drags = [];
    for (const name of ['drag-enter', 'drag-over', 'drag-drop', 'drag-leave'])
      window.__VELTO__.listen('velto://' + name, (e) => window.__drags.push(e));`);
  await until(() => app.script('return window.__drags !== undefined'), 'the listeners');
  await sleep(300);
});
after(async () => {
  source?.kill();
  await app?.stop();
});

function velto() {
  const text = xdotool('getwindowgeometry', '--shell', visibleWindow('^Velto$'));
  const field = (name) => Number(new RegExp(`${name}=(-?\\d+)`).exec(text)[1]);
  return { x: field('X'), y: field('Y'), width: field('WIDTH'), height: field('HEIGHT') };
}

async function dragFromSource(path) {
  xdotool('mousemove', '60', '60');
  await sleep(200);
  xdotool('mousedown', '1');
  await sleep(100);
  for (const [x, y] of path) {
    xdotool('mousemove', String(x), String(y));
    await sleep(120);
  }
}

const drags = () => app.script('return window.__drags.map((e) => [e.event, e.payload])');

test('a drop carries the paths and the position, after enter and over', async () => {
  const w = velto();
  const target = { x: w.x + 600, y: w.y + 400 };
  await dragFromSource([[80, 80], [120, 120], [target.x - 20, target.y - 10], [target.x, target.y]]);
  xdotool('mouseup', '1');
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
  const w = velto();
  await dragFromSource([[120, 120], [w.x + 300, w.y + 300], [w.x + 320, w.y + 320], [80, 80], [60, 60]]);
  xdotool('mouseup', '1');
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
