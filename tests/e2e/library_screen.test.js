// The library screen in the real window with the real commands: adding a
// folder through the picker, the list's fill-in and pages, the preview, runs
// with their outputs and logs, cancelling, a corrupt file, the phone upload
// and clearing the list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, mkdir, readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startVelto, until } from './support/velto.js';
import { identify, LibraryScreen, makeCorrupt, makeImages, saveDefaultProfile } from './support/library.js';

const run = promisify(execFile);
const UPLOAD_PORT = 9188;

let app;
let screen;
let work;

before(async () => {
  app = await startVelto();
  screen = new LibraryScreen(app);
  work = join(app.dir, 'work');
  await mkdir(work);
  await screen.loaded();
});
after(async () => {
  await app?.stop();
});

async function clearList() {
  if ((await screen.rows()).length === 0) return;
  await screen.click('[title="Clear List"]');
  await until(() => screen.clickByText('Confirm', '[data-clear-dialog]'), 'the confirmation');
  await screen.toast('List cleared successfully');
  await until(async () => (await screen.rows()).length === 0, 'an empty list');
}

async function latestLog() {
  const logs = (await app.invoke('get_processing_logs', { offset: 0, limit: 1 })).ok;
  const items = (await app.invoke('get_processing_log_items', { logId: logs[0].id })).ok;
  return { log: logs[0], items };
}

test('a folder joins the library and its rows fill in, twenty to a page', async () => {
  const dir = join(work, 'photos');
  await makeImages(dir, 25);
  const toast = await screen.addFolder(dir);
  assert.match(toast, /Found 25 images/);
  const page1 = await screen.filledIn(20);
  assert.ok(page1.every((r) => r.dimensions === '64 × 48' && /^JPE?G$/.test(r.format) && r.status === 'pending'), JSON.stringify(page1[0]));
  assert.ok(page1.every((r) => r.thumbnail.startsWith('data:image/jpeg;base64,')));
  assert.ok(page1.every((r) => r.size.endsWith('B')));
  assert.match(await app.script('return document.querySelector("[data-total]").textContent'), /25/);

  await screen.clickByText('Next');
  const page2 = await screen.filledIn(5);
  assert.equal(new Set([...page1, ...page2].map((r) => r.path)).size, 25);
  await screen.clickByText('Previous');
  await screen.filledIn(20);
});

test('a clicked row is previewed with its figures', async () => {
  const [first] = await screen.rows();
  await screen.click(`[data-row="${first.path}"]`);
  const preview = await until(
    () => app.script('return document.querySelector("[data-preview-image]")?.getAttribute("src")'),
    'the preview picture',
  );
  assert.ok(preview.startsWith('data:image/jpeg;base64,'));
  const figures = await until(
    () => app.script('return document.querySelector("[data-processed]")?.textContent'),
    'the processed figures',
  );
  // The seeded profile fits the picture into 1920 by 1080.
  assert.match(figures, /Size: 1440 × 1080/);
  assert.match(figures, /Format: JPG/);
  assert.match(figures, /File Size: \d/);
});

test('a run writes every file into the output folder, marks the rows and is logged', async () => {
  const out = join(work, 'out');
  await mkdir(out);
  await saveDefaultProfile(app, {
    output_folder: out,
    resize_enabled: true,
    resize_width: 32,
    resize_height: 32,
    resize_mode: 'fit',
    output_format: 'png',
    rename_enabled: false,
    watermark_enabled: false,
    open_output_folder_after_process: false,
    clear_list_after_process: false,
  });
  await screen.restart();
  await screen.filledIn(20);
  await screen.click('[data-start]');
  const progress = await screen.runFinished();
  assert.equal(progress.count, '25/25');
  assert.match(progress.success, /25/);
  assert.equal(progress.failed, null);
  await screen.toast('Successfully processed 25 images');

  const written = (await readdir(out)).sort();
  assert.equal(written.length, 25);
  for (const name of written) {
    assert.match(name, /^img\d{3}\.png$/);
    assert.deepEqual(identify(join(out, name)), { format: 'PNG', width: 32, height: 24 });
  }
  await until(async () => (await screen.rows()).every((r) => r.status === 'completed'), 'completed rows');

  const { log, items } = await latestLog();
  assert.equal(log.totalFiles, 25);
  assert.equal(log.successfulFiles, 25);
  assert.equal(log.settingsSummary, 'Resize 32x32 (fit), Format: PNG');
  assert.equal(items.length, 25);
  assert.ok(items.every((i) => i.success && i.outputFormat === 'png' && i.resizeApplied));
  await screen.clickByText('Close', '[data-progress-dialog]');
  await until(async () => !(await screen.progress()), 'the dialog to close');
});

test('a cancelled run stops part way and its log holds the files done', async () => {
  await clearList();
  const dir = join(work, 'big');
  await mkdir(dir);
  await run('/usr/bin/convert', ['-size', '4000x3000', 'gradient:red-blue', join(dir, 'seed.jpg')]);
  for (let i = 0; i < 40; i++) await copyFile(join(dir, 'seed.jpg'), join(dir, `big${String(i).padStart(2, '0')}.jpg`));
  const out = join(work, 'out-cancel');
  await mkdir(out);
  await saveDefaultProfile(app, { output_folder: out, resize_enabled: true, resize_width: 3000, resize_height: 2000, output_format: 'png' });
  await screen.restart();
  await screen.addFolder(dir);
  await screen.click('[data-start]');
  await until(async () => {
    const p = await screen.progress();
    return p && Number(p.count.split('/')[0]) >= 3;
  }, 'the third file', 60000);
  // Without a GPU a spinner that turns smoothly costs more than a core; this
  // one turns in steps, from the timeline's origin like every other spinner.
  const spinner = await app.script(`
    const s = document.querySelector('[data-progress-dialog] .animate-spin');
    const turn = s.getAnimations().find((a) => a.animationName === 'spin');
    return { timing: getComputedStyle(s).animationTimingFunction, startTime: turn.startTime };`);
  assert.deepEqual(spinner, { timing: 'steps(8)', startTime: 0 });
  assert.ok(await screen.clickByText('Cancel', '[data-progress-dialog]'));
  const progress = await screen.runFinished();
  assert.match(progress.file, /Cancelled$/);
  const handled = Number(progress.count.split('/')[0]);
  assert.ok(handled >= 3 && handled < 41, progress.count);
  const toast = await screen.toast('Processing Cancelled');
  assert.match(toast, new RegExp(`Processed ${handled} of 41 images\\.`));

  const { log, items } = await latestLog();
  assert.equal(log.totalFiles, handled);
  assert.equal(items.length, handled);
  const last = items.find((i) => !i.success);
  if (last) assert.equal(last.errorMessage, 'Processing cancelled');
  // Only what the log and the dialog count as done is in the folder, each file
  // whole, wherever in a file the cancel landed.
  const written = await readdir(out);
  assert.equal(written.length, log.successfulFiles);
  assert.match(progress.success, new RegExp(`\\b${log.successfulFiles}\\b`));
  for (const name of written) await run('/usr/bin/convert', ['-regard-warnings', join(out, name), 'null:']);
  await screen.clickByText('Close', '[data-progress-dialog]');
});

test('a corrupt file gives a red row and a warning, and the library stays', async () => {
  await clearList();
  const dir = join(work, 'mixed');
  await makeImages(dir, 3);
  await makeCorrupt(join(dir, 'broken.jpg'));
  const out = join(work, 'out-mixed');
  await mkdir(out);
  await saveDefaultProfile(app, {
    output_folder: out,
    resize_enabled: false,
    output_format: 'jpg',
    clear_list_after_process: true,
    open_output_folder_after_process: false,
  });
  await screen.restart();
  await screen.addFolder(dir);
  await until(async () => (await screen.rows()).length === 4, 'four rows');
  await screen.click('[data-start]');
  await screen.runFinished();
  await screen.toast('1 image(s) failed to process. Check the logs page for details.');
  const rows = await until(async () => {
    const r = await screen.rows();
    return r.some((x) => x.status === 'error') && r;
  }, 'the red row');
  assert.equal(rows.length, 4);
  const broken = rows.find((r) => r.path.endsWith('broken.jpg'));
  assert.equal(broken.status, 'error');
  assert.ok(broken.error && broken.error.length > 0);
  assert.equal(rows.filter((r) => r.status === 'completed').length, 3);
  assert.ok(!(await screen.toasts()).some((t) => t.includes('Queue cleared')));
  assert.equal((await readdir(out)).length, 3);
  await screen.clickByText('Close', '[data-progress-dialog]');
});

test('a photo uploaded from a phone joins page 1, and stopping closes the port', async () => {
  await screen.click('[title="Mobile Upload"]');
  const qr = await until(
    () => app.script('return document.querySelector("img[alt=\'QR Code\']")?.getAttribute("src")'),
    'the QR code',
  );
  const qrFile = join(work, 'qr.png');
  await writeFile(qrFile, Buffer.from(qr.replace('data:image/png;base64,', ''), 'base64'));
  const { stdout } = await run('zbarimg', ['-q', '--raw', qrFile]);
  const address = new URL(stdout.trim());
  assert.equal(address.port, String(UPLOAD_PORT));
  const token = address.searchParams.get('t');
  assert.ok(token);

  const photoDir = join(work, 'phone');
  await makeImages(photoDir, 1, { width: 80, height: 60, prefix: 'phone' });
  const { stdout: reply } = await run('curl', [
    '-sS', '--fail', '-F', `file=@${join(photoDir, 'phone000.jpg')};type=image/jpeg`,
    `http://127.0.0.1:${UPLOAD_PORT}/upload?t=${token}`,
  ]);
  assert.ok(reply.length > 0);
  await screen.toast('Mobile upload successful');
  const rows = await until(async () => {
    const r = await screen.rows();
    return r.some((x) => x.dimensions === '80 × 60') && r;
  }, 'the uploaded photo on page 1');
  assert.ok(rows[0].path.includes('uploads'), rows[0].path);

  assert.ok(await screen.clickByText('Stop Service', '[data-mobile-dialog]'));
  await screen.toast('Mobile upload service has been stopped');
  await assert.rejects(run('curl', ['-sS', '--max-time', '5', `http://127.0.0.1:${UPLOAD_PORT}/`]));
});

test('Clear List empties the list', async () => {
  assert.ok((await screen.rows()).length > 0);
  await clearList();
  assert.equal((await app.invoke('get_all_file_items', {})).ok.length, 0);
  assert.match(await app.script('return document.querySelector("[data-total]").textContent'), /\b0\b/);
});
