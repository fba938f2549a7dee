// Helpers for processing runs in the real window: the window manager's close,
// a library of small photos, what a run wrote, and the checks of a run's log
// after the program ended in the middle of it.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import { copyFile, mkdir, readdir, readFile, readlink } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { PROGRAM, until } from './velto.js';
import { LibraryScreen, makeImages, saveDefaultProfile } from './library.js';

const run = promisify(execFile);

function windowId() {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Velto$'], { encoding: 'utf8' })
      .trim().split('\n')[0];
  } catch {
    return '';
  }
}

// The window manager's close, as Alt+F4 or a taskbar gives it: the window
// gets WM_DELETE_WINDOW.
export async function closeByWindowManager() {
  const id = await until(windowId, 'the window');
  execFileSync('wmctrl', ['-i', '-c', `0x${Number(id).toString(16)}`]);
}

export async function outputs(out) {
  const names = await readdir(out);
  return { written: names.filter((n) => !n.startsWith('.')), hidden: names.filter((n) => n.startsWith('.')) };
}

// A library of `count` small photos in the folder `name`, added as the user
// does, and a profile that writes them to a folder of their own.
export async function smallPhotos(app, count, name) {
  const screen = new LibraryScreen(app);
  await screen.loaded();
  const dir = join(app.dir, 'work', name);
  const out = join(app.dir, 'work', `${name}-out`);
  await mkdir(out, { recursive: true });
  const [seed] = await makeImages(dir, 1, { prefix: 'seed' });
  for (let i = 0; i < count - 1; i++) await copyFile(join(dir, seed), join(dir, `p${String(i).padStart(4, '0')}.jpg`));
  await saveDefaultProfile(app, {
    output_folder: out, resize_enabled: false, output_format: 'png', rename_enabled: false,
    watermark_enabled: false, open_output_folder_after_process: false, clear_list_after_process: false,
  });
  await screen.restart();
  await screen.addFolder(dir);
  await until(async () => ((await app.invoke('get_all_file_items', {})).ok ?? []).length === count,
    `${count} files in the library`, 120000);
  return { screen, out };
}

// Runs one command of the copy's store with velto-invoke placed beside it,
// without the page: {ok} or {error}.
export async function invokeBeside(app, name, args) {
  const tool = join(app.dir, 'velto-invoke');
  await copyFile(join(dirname(PROGRAM), 'velto-invoke'), tool).catch(() => {});
  try {
    const { stdout } = await run(tool, [name, JSON.stringify(args)]);
    return { ok: JSON.parse(stdout) };
  } catch (e) {
    return { error: e.stderr || e.message };
  }
}

// The web processes started for the copy (by its web data folder), also once
// the program that started them has gone.
export async function webProcesses(app) {
  const ids = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const exe = await readlink(`/proc/${entry}/exe`).catch(() => '');
    if (!exe.endsWith('/WebKitWebProcess')) continue;
    const env = await readFile(`/proc/${entry}/environ`, 'latin1').catch(() => '');
    if (env.split('\0').includes(`XDG_DATA_HOME=${join(app.dir, 'data')}`)) ids.push(Number(entry));
  }
  return ids;
}

// At the next start: one log, whose items are its files and whose successes
// are the files on disk, and a library that agrees with it.
export async function oneWholeLog(app, out, count) {
  const { written, hidden } = await outputs(out);
  assert.deepEqual(hidden, [], 'no temporary file stays');
  await app.restart();
  const logs = (await app.invoke('get_processing_logs', { offset: 0, limit: 10 })).ok;
  assert.equal(logs.length, 1);
  const [log] = logs;
  const items = (await app.invoke('get_processing_log_items', { logId: log.id })).ok;
  assert.equal(items.length, log.processedFiles);
  assert.equal(log.totalFiles, log.processedFiles);
  assert.equal(log.successfulFiles, written.length);
  assert.equal(items.filter((i) => i.success).length, written.length);
  assert.equal(log.successfulFiles + log.failedFiles, log.processedFiles);
  for (const item of items.filter((i) => !i.success)) assert.equal(item.errorMessage, 'Processing cancelled');
  assert.ok(Date.parse(log.endTime) >= Date.parse(log.startTime), `${log.startTime} to ${log.endTime}`);

  const rows = (await app.invoke('get_all_file_items', {})).ok;
  const status = (s) => rows.filter((r) => r.processing_status === s).length;
  assert.equal(status('processing'), 0);
  assert.equal(status('completed'), written.length);
  assert.equal(status('pending'), count - log.processedFiles);
  return log;
}
