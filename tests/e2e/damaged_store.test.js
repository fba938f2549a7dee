// A damaged velto.db in the real window: long after the start (when the
// start's toast has gone), each screen that needs the store, reached by its
// sidebar entry, still shows the store's text naming the file and what to do,
// and the file is left as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, readFile, rm, writeFile } from 'node:fs/promises';
import { randomBytes } from 'node:crypto';
import { dirname, join } from 'node:path';
import { By } from 'selenium-webdriver';
import { PROGRAM, sleep, startVelto, until } from './support/velto.js';

// A real store beside the program copy, written by velto-invoke in its line
// mode: a library and enough logs to fill many pages.
async function writeRealStore(dir) {
  const tool = join(dir, 'velto-invoke');
  await copyFile(join(dirname(PROGRAM), 'velto-invoke'), tool);
  const item = (i) => ({
    filename: `p${i}.jpg`, filepath: `/photos/p${i}.jpg`, width: 1, height: 1, size: 1, format: 'jpg',
    file_created_at: 't', thumbnail_name: '', processing_status: 'pending', created_at: 't', updated_at: 't',
  });
  const lines = [`save_file_items ${JSON.stringify({ items: Array.from({ length: 50 }, (_, i) => item(i)) })}`];
  for (let i = 0; i < 200; i++) {
    lines.push(`save_processing_log ${JSON.stringify({ log: {
      totalFiles: 1, processedFiles: 1, successfulFiles: 1, failedFiles: 0, startTime: 's', endTime: 'e',
      settingsSummary: 'x'.repeat(400) } })}`);
  }
  const out = await new Promise((resolve, reject) => {
    const child = execFile(tool, [], { maxBuffer: 1 << 24 }, (error, stdout) => (error ? reject(error) : resolve(stdout)));
    child.stdin.end(`${lines.join('\n')}\n`);
  });
  assert.ok(out.split('\n').filter(Boolean).every((l) => l.startsWith('ok ')), out.slice(0, 500));
  await rm(tool);
  return readFile(join(dir, 'velto.db'));
}

const kinds = {
  'random bytes': async () => randomBytes(64 * 1024),
  'a store cut in half': async (dir) => {
    const whole = await writeRealStore(dir);
    return whole.subarray(0, Math.floor(whole.length / 2));
  },
  'a store whose header is overwritten': async (dir) => {
    const whole = await writeRealStore(dir);
    whole.fill(0x78, 0, 100);
    return whole;
  },
};

const screens = [
  { entry: 'Image Library', screen: 'library' },
  { entry: 'Settings', screen: 'settings' },
  { entry: 'Processing Logs', screen: 'logs' },
];

for (const [kind, make] of Object.entries(kinds)) {
  test(`${kind}: every screen that needs the store names velto.db 12 s after the start`, async () => {
    let bytes;
    let file;
    let started;
    const app = await startVelto({
      prepare: async (copy) => {
        file = join(copy.dir, 'velto.db');
        bytes = await make(copy.dir);
        await writeFile(file, bytes);
        started = Date.now();
      },
    });
    try {
      await app.screenReady();
      await sleep(Math.max(0, started + 12000 - Date.now()));
      for (const { entry, screen } of screens) {
        await (await app.driver.findElement(By.css(`nav button[title="${entry}"]`))).click();
        const text = await until(() => app.script(
          'return document.querySelector(`[data-screen="${arguments[0]}"] [data-load-failure]`)?.textContent ?? ""',
          screen), `the failure on the ${screen} screen`);
        assert.ok(text.includes(`the database file ${file} is damaged; move it aside`), `${screen}: ${text}`);
        assert.ok(text.includes('The stored data could not be loaded'), `${screen}: ${text}`);
      }
      assert.deepEqual(await readFile(file), bytes, 'the damaged file is left as it was');
    } finally {
      await app.stop();
    }
  });
}
