// Files and folders dragged from another program onto the library screen
// join the library: the folder's images and the image file, not the text
// file, and a second drop of what the page already shows adds nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startVelto, until } from './support/velto.js';
import { DragSource, pageDrags, veltoGeometry, watchDrags } from './support/drag.js';
import { LibraryScreen, makeImages } from './support/library.js';

let app;
let screen;

before(async () => {
  app = await startVelto();
  screen = new LibraryScreen(app);
  await screen.loaded();
  await watchDrags(app);
});
after(async () => {
  await app?.stop();
});

// How many drops the list has finished handling.
const dropsHandled = () => app.script(
  'return Number(document.querySelector("[data-image-list]")?.dataset.dropsHandled ?? 0)');

// Drags `paths` from a drag source onto the list and lets go once the page has
// heard the drag over it; resolves when the list has handled the drop.
async function drop(paths) {
  const source = new DragSource(app.env, paths);
  try {
    await source.shown();
    const w = veltoGeometry();
    const target = { x: w.x + 200, y: w.y + 300 };
    await app.script('window.__drags = []');
    const handled = await dropsHandled();
    const heard = (name) => async () => (await pageDrags(app)).some(([event]) => event === name);
    await source.drag([[120, 120], [target.x - 20, target.y - 10], heard('velto://drag-enter'),
      [target.x, target.y], heard('velto://drag-over')]);
    await until(async () => (await pageDrags(app)).some(([name]) => name === 'velto://drag-drop'), 'the drop');
    await until(async () => (await dropsHandled()) > handled, 'the drop to be handled');
  } finally {
    await source.close();
  }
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
  assert.equal((await app.invoke('get_all_file_items', {})).ok.length, 4);
  assert.ok((await screen.toasts()).length <= before);
  assert.equal(await app.script('return !!document.querySelector("[data-drop-busy]")'), false);
});
