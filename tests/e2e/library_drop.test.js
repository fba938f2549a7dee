// Files and folders dragged from another program onto the library screen
// join the library: the folder's images and the image file, not the text
// file, and a second drop of what the page already shows adds nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { PROGRAM, sleep, startVelto, until } from './support/velto.js';
import { LibraryScreen, makeImages } from './support/library.js';

const DRAG_SOURCE = process.env.VELTO_DRAG_SOURCE ?? join(dirname(PROGRAM), 'velto-drag-source');
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const visibleWindow = (name) => {
  try { return xdotool('search', '--onlyvisible', '--name', name); } catch { return ''; }
};

let app;
let screen;
const sources = [];

before(async () => {
  app = await startVelto();
  screen = new LibraryScreen(app);
  await screen.loaded();
});
after(async () => {
  for (const s of sources) s.kill();
  await app?.stop();
});

// Starts a drag source offering `paths` and drags from it onto the list.
async function drop(paths) {
  const source = spawn(DRAG_SOURCE, paths, { env: app.env, stdio: 'ignore' });
  sources.push(source);
  await until(() => visibleWindow('^velto-drag-source$'), 'the drag source');
  await sleep(300);
  const geometry = xdotool('getwindowgeometry', '--shell', visibleWindow('^Velto$'));
  const field = (name) => Number(new RegExp(`${name}=(-?\\d+)`).exec(geometry)[1]);
  const target = { x: field('X') + 200, y: field('Y') + 300 };
  xdotool('mousemove', '60', '60');
  await sleep(200);
  xdotool('mousedown', '1');
  await sleep(100);
  for (const [x, y] of [[80, 80], [120, 120], [target.x - 20, target.y - 10], [target.x, target.y]]) {
    xdotool('mousemove', String(x), String(y));
    await sleep(120);
  }
  xdotool('mouseup', '1');
  await sleep(300);
  source.kill();
  await until(() => !visibleWindow('^velto-drag-source$'), 'the drag source to close');
}

test('a dropped folder and file join the library; a text file is skipped', async () => {
  const folder = join(app.dir, 'dropped');
  await makeImages(folder, 3);
  const single = join(app.dir, 'single');
  await makeImages(single, 1, { prefix: 'solo' });
  const text = join(app.dir, 'notes.txt');
  await writeFile(text, 'not an image');

  await drop([folder, join(single, 'solo000.jpg'), text]);
  const toast = await screen.toast('Files added successfully');
  assert.match(toast, /Added 4 files to library/);
  const rows = await screen.filledIn(4);
  assert.deepEqual(rows.map((r) => r.path).sort(), [
    join(folder, 'img000.jpg'), join(folder, 'img001.jpg'), join(folder, 'img002.jpg'), join(single, 'solo000.jpg'),
  ]);

  // The same file again is already on the page: nothing is stored, nothing is said.
  const before = (await screen.toasts()).length;
  await drop([join(single, 'solo000.jpg')]);
  await sleep(1500);
  assert.equal((await app.invoke('get_all_file_items', {})).ok.length, 4);
  assert.ok((await screen.toasts()).length <= before);
  assert.equal(await app.script('return !!document.querySelector("[data-drop-busy]")'), false);
});
