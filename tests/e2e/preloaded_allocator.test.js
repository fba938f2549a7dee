// The program in its window with another allocator preloaded, as some users
// set for every program: Debian's libjemalloc2 (a test package of
// scripts/setup.sh).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startVelto } from './support/velto.js';

// A 2 x 1 PNG, one red and one blue pixel.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAAD0lEQVQI12P4z8DAwPAfAAcAAf921adgAAAAAElFTkSuQmCC';

let app;
before(async () => {
  app = await startVelto({
    prepare: (copy) => writeFile(copy.launcher,
      '#!/bin/sh\nLD_PRELOAD=libjemalloc.so.2 "$(dirname "$0")/velto" "$@"\n' +
      'echo $? > "$(dirname "$0")/exit-code"\n'),
  });
});
after(async () => { await app?.stop(); });

const mapsJemalloc = async (id) =>
  (await readFile(`/proc/${id}/maps`, 'utf8').catch(() => '')).includes('libjemalloc.so.2');

test('the window starts, and the program and its image workers answer', async () => {
  assert.deepEqual(await app.invoke('get_platform_info', {}), { ok: 'linux' });
  const png = join(app.dir, 'dot.png');
  await writeFile(png, Buffer.from(PNG, 'base64'));
  const thumbnail = await app.invoke('generate_thumbnail_base64', { filePath: png, maxSize: 16 });
  assert.ok(thumbnail.ok?.startsWith('/9j/'), JSON.stringify(thumbnail)); // a JPEG's first bytes
  const info = await app.invoke('get_image_file_info', { filePath: png });
  assert.equal(info.ok?.width, 2, JSON.stringify(info));
  // The allocator was loaded into the program and into its worker.
  const processes = await app.ownProcesses();
  assert.ok(processes.length >= 2, `processes: ${processes}`);
  for (const id of processes) assert.ok(await mapsJemalloc(id), `process ${id} runs without it`);
});
