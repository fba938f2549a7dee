// Files and folders dragged from another program onto the library screen
// join the library: the folder's images and the image file, not the text
// file, and a second drop of what the page already shows adds nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sleep, startVelto } from './support/velto.js';
import { dragOverList } from './support/drag.js';
import { LibraryScreen, makeImages } from './support/library.js';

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

// Drags `paths` from another program and drops them on the list.
async function drop(paths) {
  const drag = await dragOverList(app, paths);
  sources.push(drag);
  await drag.drop();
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
