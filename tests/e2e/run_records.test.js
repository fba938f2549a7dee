// What a run leaves when the program ends in the middle of it: a close by the
// title bar or by the window manager keeps the run's log with every file
// handled, and a killed program leaves no row "processing" behind. Also the
// shell's own bound on a close that the page is asked about, and a preview
// that fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { startVelto, until } from './support/velto.js';
import { LibraryScreen, makeCorrupt, makeImages, saveDefaultProfile } from './support/library.js';
import { closeByWindowManager, outputs } from './support/run.js';

const run = promisify(execFile);
const FILES = 10;

// A run of FILES big pictures, each a second or more of work, with a file
// done and the next one marked "processing" in the store.
async function runGoing(app) {
  const screen = new LibraryScreen(app);
  await screen.loaded();
  const dir = join(app.dir, 'work', 'big');
  const out = join(app.dir, 'work', 'out');
  await mkdir(dir, { recursive: true });
  await mkdir(out);
  await run('/usr/bin/convert', ['-size', '4000x3000', 'gradient:red-blue', join(dir, 'seed.jpg')]);
  for (let i = 0; i < FILES - 1; i++) await copyFile(join(dir, 'seed.jpg'), join(dir, `big${i}.jpg`));
  await saveDefaultProfile(app, {
    output_folder: out, resize_enabled: true, resize_width: 3000, resize_height: 2000, output_format: 'png',
    rename_enabled: false, watermark_enabled: false,
    open_output_folder_after_process: false, clear_list_after_process: false,
  });
  await screen.restart();
  await screen.addFolder(dir);
  await screen.click('[data-start]');
  await until(async () => {
    const items = (await app.invoke('get_all_file_items', {})).ok ?? [];
    const has = (status) => items.some((i) => i.processing_status === status);
    return has('completed') && has('processing');
  }, 'a file done and the next in flight', 60000);
  return { screen, out };
}

// After the next start of the same copy: what the user finds.
async function nextStart(app) {
  await app.restart();
  const screen = new LibraryScreen(app);
  await screen.loaded();
  const rows = await until(async () => {
    const r = await screen.rows();
    return r.length === FILES && r;
  }, 'the rows');
  const logs = (await app.invoke('get_processing_logs', { offset: 0, limit: 10 })).ok;
  return { rows, logs };
}

async function closedDuringRun(close) {
  const app = await startVelto();
  try {
    const { out } = await runGoing(app);
    await close(app);
    assert.equal(await app.exitCode(), 0);
    const { written, hidden } = await outputs(out);
    assert.deepEqual(hidden, [], 'no temporary file stays');
    for (const name of written) await run('/usr/bin/convert', ['-regard-warnings', join(out, name), 'null:']);

    const { rows, logs } = await nextStart(app);
    assert.equal(logs.length, 1);
    const [log] = logs;
    assert.equal(log.successfulFiles, written.length);
    assert.equal(log.processedFiles, log.totalFiles);
    assert.equal(log.successfulFiles + log.failedFiles, log.totalFiles);
    assert.ok(log.totalFiles >= 2 && log.totalFiles < FILES, `the run was cut short: ${log.totalFiles}`);
    const items = (await app.invoke('get_processing_log_items', { logId: log.id })).ok;
    assert.equal(items.length, log.totalFiles);
    for (const item of items.filter((i) => !i.success)) assert.equal(item.errorMessage, 'Processing cancelled');

    assert.deepEqual(rows.filter((r) => r.status === 'processing'), []);
    assert.equal(rows.filter((r) => r.status === 'completed').length, written.length);
    assert.equal(rows.filter((r) => r.status === 'pending').length, FILES - log.totalFiles);
  } finally {
    await app.stop();
  }
}

test('the title bar close during a run writes the run log, then ends the program', () =>
  closedDuringRun(async (app) => {
    await app.driver.findElement(By.css('header button[aria-label="Close"]')).click().catch(() => {});
  }));

test('the window manager close during a run writes the run log, then ends the program', () =>
  closedDuringRun(closeByWindowManager));

test('a program killed during a run leaves no row processing at the next start', async () => {
  const app = await startVelto();
  try {
    await runGoing(app);
    const [main] = await app.mainProcess();
    process.kill(main, 'SIGKILL');
    assert.equal(await app.exitCode(), 137);
    const { rows } = await nextStart(app);
    assert.deepEqual(rows.filter((r) => r.status === 'processing'), []);
    assert.ok(rows.some((r) => r.status === 'completed'));
  } finally {
    await app.stop();
  }
});

test('a close the page hears but never answers ends the program all the same', async () => {
  const app = await startVelto();
  try {
    await app.script(`
      window.__asked = 0;
      window.__VELTO__.listen('velto://close-requested', () => { window.__asked += 1; })
        .then(() => { window.__listening = true; });`);
    await until(() => app.script('return window.__listening === true'), 'the listener');
    await closeByWindowManager();
    await until(() => app.script('return window.__asked === 1'), 'the page to be asked');
    assert.equal(await app.exitCode(), 0);
  } finally {
    await app.stop();
  }
});

test('a failed preview shows its cause; the next one replaces it; a close with no run ends at once', async () => {
  const app = await startVelto();
  try {
    const screen = new LibraryScreen(app);
    await screen.loaded();
    const dir = join(app.dir, 'work', 'mixed');
    await makeImages(dir, 1);
    await makeCorrupt(join(dir, 'broken.jpg'));
    await screen.addFolder(dir);
    const rows = await until(async () => {
      const r = await screen.rows();
      return r.length === 2 && r;
    }, 'two rows');
    const broken = rows.find((r) => r.path.endsWith('broken.jpg'));
    const good = rows.find((r) => r !== broken);

    await screen.click(`[data-row="${broken.path}"]`);
    const shown = await until(() => app.script(`
      const cause = document.querySelector('[data-preview-cause]');
      return cause && {
        cause: cause.textContent,
        panel: document.querySelector('[data-preview-failed]').textContent,
        processed: document.querySelector('[data-preview-info]').textContent,
        picture: !!document.querySelector('[data-preview-image]'),
      };`), 'the cause of the failed preview');
    assert.match(shown.cause, /\S/);
    assert.ok(shown.panel.includes('Preview failed'));
    assert.match(shown.processed, /Processed:Preview failed/);
    assert.equal(shown.picture, false);

    await screen.click(`[data-row="${good.path}"]`);
    await until(() => app.script('return !!document.querySelector("[data-processed]")'), 'the good preview');
    assert.equal(await app.script('return !!document.querySelector("[data-preview-failed]")'), false);

    await closeByWindowManager();
    assert.equal(await app.exitCode(), 0);
  } finally {
    await app.stop();
  }
});
