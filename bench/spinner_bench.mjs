// Benchmark, run in the real window by
//   tests/e2e/run.sh ../../bench/spinner_bench.mjs
// (not part of the test run): what the spinners cost while a run goes on.
// A run of 150 large JPEGs is started and the list loaded again, so that the
// row being processed shows its spinning sign under the progress dialog's
// spinner. For 20 s each (SPINNER_BENCH_SECONDS) the spinners turn as the
// program draws them, turn smoothly (a frame for every display frame, as a
// linear rotation does), and stand still; then the same with the row's sign
// standing still and the dialog's alone turning. Each line gives the CPU
// seconds of the web process and of the program's own processes (the run's
// image work with the window's drawing) in the same seconds, and the files
// the run finished in them.
//   VELTO_PROGRAM=/path/to/velto measures another build the same way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, mkdir, readFile, readdir, readlink } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startVelto, until, sleep } from '../tests/e2e/support/velto.js';
import { LibraryScreen, saveDefaultProfile } from '../tests/e2e/support/library.js';

const run = promisify(execFile);
const SECONDS = Number(process.env.SPINNER_BENCH_SECONDS ?? 20);
const FILES = 150;
const TICKS = 100; // USER_HZ of /proc/PID/stat on Linux

// A style sheet per way of turning, laid over the program's own.
const WAYS = [
  ['as drawn', ''],
  ['smooth', '.animate-spin { animation: spin 1s linear infinite !important; }'],
  ['still', '.animate-spin { animation: none !important; }'],
];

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

async function procStat(pid) {
  const text = await readFile(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  const [ppid, utime, stime, cutime, cstime] = [1, 11, 12, 13, 14].map((i) => Number(fields[i]));
  return { ppid, own: utime + stime, reaped: cutime + cstime };
}

async function children(parent) {
  const found = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const s = await procStat(entry);
      if (s.ppid === parent) found.push({ pid: Number(entry), exe: await readlink(`/proc/${entry}/exe`) });
    } catch { /* gone meanwhile */ }
  }
  return found;
}

// CPU ticks of the web process, and of the program with the workers it
// started (running or already reaped), but not its web and network processes.
async function sample(program, web) {
  const exe = await readlink(`/proc/${program}/exe`);
  const main = await procStat(program);
  let runTicks = main.own + main.reaped;
  for (const child of await children(program)) {
    if (child.exe === exe) runTicks += (await procStat(child.pid).catch(() => ({ own: 0 }))).own;
  }
  return { web: (await procStat(web)).own, run: runTicks };
}

const done = async () => Number((await screen.progress())?.count.split('/')[0] ?? 0);

test('spinner cost during a run', { timeout: 900000 }, async (t) => {
  const dir = join(app.dir, 'photos');
  await mkdir(dir);
  await run('/usr/bin/convert', ['-size', '4000x3000', 'gradient:red-blue', join(dir, 'seed.jpg')]);
  for (let i = 0; i < FILES; i++) await copyFile(join(dir, 'seed.jpg'), join(dir, `p${String(i).padStart(3, '0')}.jpg`));
  const out = join(app.dir, 'out');
  await mkdir(out);
  await saveDefaultProfile(app, {
    output_folder: out, resize_enabled: true, resize_width: 3000, resize_height: 2000, resize_mode: 'fit',
    output_format: 'png', rename_enabled: true, watermark_enabled: false,
    open_output_folder_after_process: false, clear_list_after_process: false,
  });
  await screen.restart();
  await screen.addFolder(dir);
  await screen.filledIn(20);

  await screen.click('[data-start]');
  await until(async () => (await done()) >= 2, 'the second file', 120000);
  const [program] = await app.ownProcesses();
  const web = (await children(program)).find((c) => /WebKitWebProcess$/.test(c.exe)).pid;
  const lines = [];
  const measure = async (shown, extra = '') => {
    await app.script(`if (!document.getElementById('bench-way')) {
      const s = document.createElement('style'); s.id = 'bench-way'; document.head.append(s); }`);
    for (const [name, css] of WAYS) {
      await app.script(`document.getElementById('bench-way').textContent = arguments[0];`, css + extra);
      await sleep(1000);
      const [a, filesBefore] = [await sample(program, web), await done()];
      await sleep(SECONDS * 1000);
      const [b, filesAfter] = [await sample(program, web), await done()];
      assert.ok(filesAfter < FILES, 'the run ended before the measurement did');
      lines.push(`  ${shown.padEnd(14)} ${name.padEnd(8)}  web process ${((b.web - a.web) / TICKS).toFixed(2).padStart(6)} CPU s` +
        `   run ${((b.run - a.run) / TICKS).toFixed(2).padStart(6)} CPU s   ${filesAfter - filesBefore} files`);
    }
  };
  // The list read again from the store: the file in flight shows "processing"
  // (the rows shown when the run started stay "pending" on screen).
  await screen.restart();
  await until(async () => (await screen.rows()).some((r) => r.status === 'processing'), 'a row in flight');
  await measure('dialog and row');
  await measure('dialog', '[data-row] .animate-spin { animation: none !important; }');
  await screen.clickByText('Cancel', '[data-progress-dialog]');
  const report = [`spinners during a run, ${SECONDS} s each, program ${process.env.VELTO_PROGRAM}:`, ...lines].join('\n');
  for (const line of report.split('\n')) t.diagnostic(line);
  console.log(report);
});
