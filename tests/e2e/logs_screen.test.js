// The logs screen in the real window against the real store, in a time zone
// far from UTC: the local time of a run, paging through a log's files, and
// clearing more logs than the list shows at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { startVelto, until } from './support/velto.js';

// Fourteen hours ahead of UTC: a time read in the wrong zone is plainly off.
const ZONE = 'Pacific/Kiritimati';

let app;
before(async () => {
  app = await startVelto({ prepare: (copy) => { copy.env.TZ = ZONE; } });
  await app.screenReady();
  await watchToasts();
});
after(async () => { await app?.stop(); });

// Stores one run of `files` items through the page's bridge, as a processing
// run does; answers the log's id and the run's start in ms.
const storeRun = (files, failedEvery = 0) => app.driver.executeAsyncScript(`
  const [files, failedEvery, done] = arguments;
  const invoke = window.__VELTO__.invoke;
  (async () => {
    const start = Date.now();
    const failed = failedEvery ? Math.floor(files / failedEvery) : 0;
    const logId = await invoke('save_processing_log', { log: {
      totalFiles: files, processedFiles: files, successfulFiles: files - failed, failedFiles: failed,
      startTime: new Date(start).toISOString(), endTime: new Date(start + 65000).toISOString(),
      settingsSummary: 'Resize: 800x600, Format: PNG' } });
    for (let i = 1; i <= files; i++) {
      const bad = failedEvery && i % failedEvery === 0;
      await invoke('save_processing_log_item', { item: {
        logId, filename: 'photo-' + String(i).padStart(2, '0') + '.jpg', filepath: '/in/photo-' + i + '.jpg',
        fileSize: 1500000, originalWidth: 4000, originalHeight: 3000, resizeApplied: true,
        watermarkApplied: false, outputFormat: 'png', success: !bad,
        errorMessage: bad ? 'Failed to read image' : null } });
    }
    return { logId, start };
  })().then(done, (e) => done({ error: String(e) }));`, files, failedEvery);

async function openLogs() {
  await (await app.driver.findElement(By.css('nav button[title="Processing Logs"]'))).click();
  await until(() => app.script("return !!document.querySelector('[data-screen=logs]')"), 'the logs screen');
}

async function refresh() {
  const button = await app.driver.findElement(By.css('[data-screen=logs] aside button[title=Refresh]'));
  await until(() => button.isEnabled(), 'the refresh button');
  await button.click();
  await until(async () => (await app.script(
    "return document.querySelector('[data-screen=logs] aside button[title=Refresh]').disabled")) === false,
  'the list to load');
}

const logIds = () => app.script(
  "return [...document.querySelectorAll('[data-screen=logs] li[data-log-id]')].map((l) => Number(l.dataset.logId))");

async function chooseLog(id) {
  const button = await until(() => app.script(
    'return document.querySelector(`[data-screen=logs] li[data-log-id="${arguments[0]}"] button`)', id),
  `the log ${id} in the list`);
  await button.click();
}

const range = () => app.script("return document.querySelector('[data-part=range]')?.textContent ?? null");
const shownFiles = () => app.script(
  "return [...document.querySelectorAll('[data-log-item] [data-part=filename]')].map((e) => e.textContent)");

// Every toast that shows is noted, so a test finds it even after it faded.
const watchToasts = () => app.script(`
  window.__toasts = [];
  const seen = new WeakSet();
  new MutationObserver(() => document.querySelectorAll('[role=status] p:first-child').forEach((p) => {
    if (!seen.has(p)) { seen.add(p); window.__toasts.push(p.textContent); }
  })).observe(document.body, { childList: true, subtree: true });`);

const toast = (title) => until(() => app.script('return window.__toasts.includes(arguments[0])', title),
  `the toast "${title}"`);

async function clickInDialog(name) {
  const dialog = await until(() => app.script("return document.querySelector('[role=dialog]')"), 'the confirmation');
  await (await dialog.findElement(By.xpath(`.//button[normalize-space()='${name}']`))).click();
}

test('a run shows at the local time it happened', async () => {
  assert.equal(await app.script('return new Date(Date.UTC(2025, 0, 1)).getTimezoneOffset()'), -840);
  const { logId, start } = await storeRun(1);
  await openLogs();
  await until(async () => (await logIds()).includes(logId), 'the new log');
  const shown = await app.script(
    'return document.querySelector(`li[data-log-id="${arguments[0]}"] [data-part=time]`).textContent', logId);
  // The stored time is the insert's second, a moment after the run began.
  const near = await app.script(`
    const [start] = arguments;
    return Array.from({ length: 120 }, (_, k) => new Date(start - 5000 + k * 1000).toLocaleString());`, start);
  assert.ok(near.includes(shown), `${shown} is not the local time of ${new Date(start).toISOString()}`);
  // The stored text has no offset; read as local time it would be 14 hours off.
  const stored = (await app.invoke('get_processing_logs', { offset: 0, limit: 1 })).ok[0].createdAt;
  assert.match(stored, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
  assert.notEqual(await app.script('return new Date(arguments[0]).toLocaleString()', stored), shown);

  await chooseLog(logId);
  await until(async () => (await shownFiles()).length === 1, 'the log details');
  const subtitle = await app.script("return document.querySelector('[data-screen=logs] [data-part=subtitle]').textContent");
  assert.equal(subtitle, `Viewing log from ${shown}`);
  const details = await app.script("return document.querySelector('[data-part=details]').textContent");
  assert.match(details, /1m 5s/);
  assert.match(details, /Resize: 800x600, Format: PNG/);
  assert.match(details, /Size: 1\.4 MB/);
  assert.match(details, /Dimensions: 4000×3000/);
  assert.match(details, /Format: PNG/);
});

test('a log of 45 files pages 20 at a time', async () => {
  const { logId } = await storeRun(45, 10);
  await refresh();
  await chooseLog(logId);
  // A page's range shows at once and its files once they have loaded; the
  // buttons below them move when the files come in, so a click waits for both.
  const pageShown = (text, from, to) => until(async () => {
    const files = await shownFiles();
    return (await range()) === text && files.length === to - from + 1
      && files[0] === `photo-${String(from).padStart(2, '0')}.jpg`;
  }, `the page ${text}`);
  await pageShown('(Showing 1-20 of 45)', 1, 20);
  const errors = await app.script("return [...document.querySelectorAll('[data-part=error]')].map((e) => e.textContent)");
  assert.deepEqual(errors, ['Failed to read image', 'Failed to read image']);

  const next = () => app.driver.findElement(By.xpath("//button[normalize-space()='Next']"));
  await (await next()).click();
  await pageShown('(Showing 21-40 of 45)', 21, 40);
  await (await next()).click();
  await pageShown('(Showing 41-45 of 45)', 41, 45);
  assert.deepEqual(await shownFiles(), ['photo-41.jpg', 'photo-42.jpg', 'photo-43.jpg', 'photo-44.jpg', 'photo-45.jpg']);
  assert.equal(await (await next()).isEnabled(), false);
});

test('clear all deletes every log, also beyond the hundred listed', async () => {
  const made = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const invoke = window.__VELTO__.invoke;
    (async () => {
      const now = new Date().toISOString();
      for (let i = 0; i < 128; i++)
        await invoke('save_processing_log', { log: { totalFiles: 0, processedFiles: 0, successfulFiles: 0,
          failedFiles: 0, startTime: now, endTime: now, settingsSummary: 'batch ' + i } });
      return invoke('get_processing_logs_count', {});
    })().then(done, (e) => done(String(e)));`);
  assert.equal(made, 130);
  await refresh();
  assert.equal((await logIds()).length, 100);

  await (await app.driver.findElement(By.css('[data-screen=logs] aside button[title="Clear All"]'))).click();
  await clickInDialog('Clear All');
  await toast('All logs cleared successfully');
  assert.deepEqual(await app.invoke('get_processing_logs_count', {}), { ok: 0 });
  assert.deepEqual(await logIds(), []);
  assert.equal(await app.script("return document.querySelector('[data-screen=logs] aside').textContent.includes('No processing logs')"), true);
  assert.equal(await app.script("return document.querySelector('[data-screen=logs] [data-part=details]')"), null);
});
