// Benchmark, run in the real window by
//   tests/e2e/run.sh ../../bench/library_page_bench.mjs
// (not part of the test run): a library of 2,000 images with 24-megapixel
// JPEGs on one page; the figure is how long a page change takes to show its
// 20 rows and to fill in their details and thumbnails, beside ImageMagick's
// own convert making the same 20 thumbnails from the same files in this run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startVelto, until } from '../tests/e2e/support/velto.js';
import { LibraryScreen } from '../tests/e2e/support/library.js';

const run = promisify(execFile);
const CONVERT = '/usr/bin/convert';

let app;
let screen;
before(async () => {
  app = await startVelto();
  screen = new LibraryScreen(app);
  await screen.loaded();
});
after(async () => {
  await app?.stop();
});

// Scan order is by name and the newest rows come first, so "b" names land on
// page 2: 1,960 small "a" files, 20 large "b" files, 20 small "c" files.
async function makeLibrary(dir) {
  await mkdir(dir, { recursive: true });
  await run(CONVERT, ['-size', '64x48', 'xc:orange', 'jpg:' + join(dir, 'small.seed')]);
  await run(CONVERT, ['-size', '6000x4000', 'plasma:', '-quality', '90', 'jpg:' + join(dir, 'large.seed')]);
  const copies = [];
  for (let i = 0; i < 1960; i++) copies.push(copyFile(join(dir, 'small.seed'), join(dir, `a${String(i).padStart(4, '0')}.jpg`)));
  for (let i = 0; i < 20; i++) copies.push(copyFile(join(dir, 'large.seed'), join(dir, `b${String(i).padStart(2, '0')}.jpg`)));
  for (let i = 0; i < 20; i++) copies.push(copyFile(join(dir, 'small.seed'), join(dir, `c${String(i).padStart(2, '0')}.jpg`)));
  await Promise.all(copies);
}

test('page change over a 2,000-image library with 24-megapixel JPEGs', { timeout: 600000 }, async (t) => {
  const dir = join(app.dir, 'bench');
  await makeLibrary(dir);
  await screen.addFolder(dir);
  await screen.filledIn(20);

  // Timed inside the page: from the click to 20 rows, then to every row filled in.
  await app.script(`
    window.__bench = {};
    const t0 = performance.now();
    const probe = () => {
      const rows = [...document.querySelectorAll('[data-row]')];
      const onPage2 = rows.length === 20 && rows.every((r) => /\\/b\\d\\d\\.jpg$/.test(r.getAttribute('data-row')));
      if (onPage2 && window.__bench.rows === undefined) window.__bench.rows = performance.now() - t0;
      const filled = onPage2 && rows.every((r) => r.querySelector('[data-thumbnail]') &&
        !r.querySelector('[data-dimensions]').textContent.startsWith('0 '));
      if (filled) { window.__bench.filled = performance.now() - t0; return; }
      requestAnimationFrame(probe);
    };
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Next').click();
    requestAnimationFrame(probe);`);
  const bench = await until(() => app.script('return window.__bench.filled !== undefined && window.__bench'),
    'page 2 to fill in', 300000);

  const started = process.hrtime.bigint();
  for (let i = 0; i < 20; i++) {
    await run(CONVERT, [join(dir, `b${String(i).padStart(2, '0')}.jpg`), '-thumbnail', '64x64', join(app.dir, `peer${i}.jpg`)]);
  }
  const peer = Number(process.hrtime.bigint() - started) / 1e6;

  const line = `library page change (2,000 items, 20 rows of 24 MP JPEGs): rows shown ${bench.rows.toFixed(0)} ms, ` +
    `details and thumbnails ${bench.filled.toFixed(0)} ms; peer: convert -thumbnail 64x64 of the same 20 files ` +
    `one after another ${peer.toFixed(0)} ms`;
  t.diagnostic(line);
  console.log(line);
  assert.ok(bench.filled >= bench.rows);
});
