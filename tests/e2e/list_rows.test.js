// The library and logs lists in the real window, where only layout shows
// what goes wrong: a folder added again fills its rows in again, the drop
// hint stays in view over a scrolled page, sizes and counts never break
// across lines in any language, and the preview fades in once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { startVelto, until } from './support/velto.js';
import { DragSource, pageDrags, veltoGeometry, watchDrags } from './support/drag.js';
import { LibraryScreen, makeImages } from './support/library.js';

let app;
let screen;
let folder;

before(async () => {
  app = await startVelto();
  screen = new LibraryScreen(app);
  folder = join(app.dir, 'photos');
  // A full page: nineteen small photos and one of 24 megapixels.
  await makeImages(folder, 19, { width: 640, height: 480 });
  await makeImages(folder, 1, { width: 6000, height: 4000, prefix: 'large' });
  await screen.loaded();
  // The splash covers the sidebar's buttons for its first seconds.
  await app.screenReady();
});
after(async () => {
  await app?.stop();
});

const stored = async () => (await app.invoke('get_all_file_items', {})).ok;

// Page script defining lines(el): how many lines the element's text takes.
const LINES = `
  const lines = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  };`;

// The shown rows' heights, and how many lines each of their figures takes.
const rowLayout = () => app.script(`${LINES}
  return [...document.querySelectorAll('[data-row]')].map((row) => ({
    path: row.getAttribute('data-row'),
    height: row.getBoundingClientRect().height,
    lines: ['[data-dimensions]', '[data-size]', '[data-format]'].map((s) => lines(row.querySelector(s))),
  }));`);

async function chooseLanguage(name, marker) {
  await (await app.driver.findElement(By.css('nav .relative > button'))).click();
  const entry = await until(() => app.script(`
    return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]) ?? null;`,
  name), `the entry ${name}`);
  await entry.click();
  await until(async () => (await app.script('return document.querySelector("nav").innerText')).includes(marker),
    `the labels in ${name}`);
}

test('a 6000 × 4000 photo keeps its row as high as the 640 × 480 ones, in every language', async () => {
  await screen.addFolder(folder);
  const filled = await screen.filledIn(20);
  assert.equal(filled.find((r) => r.path.endsWith('large000.jpg')).dimensions, '6000 × 4000');
  for (const [language, marker] of [['English', 'Library'], ['简体中文', '图库'], ['日本語', 'ライブラリ']]) {
    await chooseLanguage(language, marker);
    const layout = await rowLayout();
    assert.equal(layout.length, 20);
    const large = layout.find((r) => r.path.endsWith('large000.jpg'));
    const small = layout.find((r) => !r.path.endsWith('large000.jpg'));
    assert.deepEqual(large.lines, [1, 1, 1], `${language}: ${JSON.stringify(large)}`);
    assert.equal(large.height, small.height, language);
    assert.ok(layout.every((r) => r.height === small.height), language);
  }
  await chooseLanguage('English', 'Library');
});

test('a folder added again has its rows filled in again, on the page and in the store', async () => {
  const names = new Map((await stored()).map((r) => [r.filepath, r.thumbnail_name]));
  assert.equal(names.size, 20);

  const toast = await screen.addFolder(folder);
  assert.match(toast, /Found 20 images/);
  // The add stores every file anew without a thumbnail name, so a stored name
  // other than the first one can only come from the list filling it in again.
  const rows = await until(async () => {
    const items = await stored();
    const refilled = items.every((r) => r.width > 0 && r.height > 0 && r.size > 0 && r.format.toUpperCase() === 'JPEG'
      && r.thumbnail_name && r.thumbnail_name !== names.get(r.filepath));
    const shown = await screen.rows();
    const complete = shown.length === 20 && shown.every((r) => r.dimensions !== '0 × 0' && r.size !== '0 B'
      && r.format === 'JPEG' && r.thumbnail);
    return refilled && complete && { items, shown };
  }, 'the rows filled in again', 60000);
  assert.ok(rows.items.every((r) => r.processing_status === 'pending'));
  const large = rows.shown.find((r) => r.path.endsWith('large000.jpg'));
  assert.equal(large.dimensions, '6000 × 4000');
  assert.equal(rows.shown.filter((r) => r.dimensions === '640 × 480').length, 19);
});

// Where the hint's text stands against the part of the list in view.
const hintPlace = () => app.script(`
  const area = document.querySelector('[data-image-list]').parentElement;
  const text = [...document.querySelectorAll('[data-drop-overlay] p')].find((p) => p.textContent === 'Drop images here');
  if (!text) return null;
  const a = area.getBoundingClientRect();
  const t = text.getBoundingClientRect();
  return { inside: t.top >= a.top && t.bottom <= a.bottom && t.left >= a.left && t.right <= a.right,
    offCentre: Math.abs((t.top + t.bottom) / 2 - (a.top + a.bottom) / 2), area: a.height, scrolled: area.scrollTop };`);

const scrollList = (to) => app.script(`
  const area = document.querySelector('[data-image-list]').parentElement;
  area.scrollTop = arguments[0] === 'end' ? area.scrollHeight : arguments[0];
  return area.scrollTop;`, to);

test('the drop hint over a full page stands in the middle of the part in view, however far it is scrolled', async () => {
  assert.equal((await screen.rows()).length, 20);
  await watchDrags(app);
  const source = new DragSource(app.env, [join(folder, 'img000.jpg')]);
  const places = [];
  // While the drag is over the list, the list is scrolled to its top, a third
  // of the way down and its end, and the hint's place noted at each.
  const lookAtHint = async () => {
    await until(() => hintPlace(), 'the drop overlay');
    const listHeight = await app.script('return document.querySelector("[data-image-list]").scrollHeight');
    for (const to of [0, Math.round(listHeight / 3), 'end']) {
      const scrolled = await scrollList(to);
      places.push(await until(async () => {
        const p = await hintPlace();
        return p && p.scrolled === scrolled && p;
      }, `the hint at ${to}`));
    }
    return true;
  };
  try {
    await source.shown();
    const w = veltoGeometry();
    const target = { x: w.x + 200, y: w.y + 300 };
    await app.script('window.__drags = []');
    const heard = (name) => async () => (await pageDrags(app)).some(([event]) => event === name);
    // Over the list, then back out of the window to let go over the source.
    await source.drag([[120, 120], [target.x - 20, target.y - 10], heard('velto://drag-enter'),
      [target.x, target.y], heard('velto://drag-over'), lookAtHint, [120, 120], [60, 60], heard('velto://drag-leave')]);
  } finally {
    await source.close();
  }
  assert.equal(places.length, 3);
  for (const place of places) {
    assert.ok(place.inside, JSON.stringify(place));
    assert.ok(place.offCentre <= 30, JSON.stringify(place));
  }
  assert.ok(places[2].scrolled > places[1].scrolled && places[1].scrolled > 0, JSON.stringify(places));
  await until(async () => !(await app.script('return !!document.querySelector("[data-drop-overlay]")')),
    'the overlay to go');
  assert.equal((await stored()).length, 20);
});

// Samples each preview picture's opacity every few milliseconds, as an
// opacity sampler does, until well after its fade has ended.
const watchFade = () => app.script(`
  window.__fade = [];
  const seen = new WeakMap();
  const sample = () => {
    const img = document.querySelector('[data-preview-image]');
    if (img) {
      if (!seen.has(img)) {
        const fade = { values: [], ended: false, samplesAfter: 0 };
        seen.set(img, fade);
        window.__fade.push(fade);
        for (const ev of ['animationend', 'transitionend']) img.addEventListener(ev, () => { fade.ended = true; });
      }
      const fade = seen.get(img);
      fade.values.push(Number(getComputedStyle(img).opacity));
      if (fade.ended) fade.samplesAfter++;
    }
  };
  clearInterval(window.__fadeTimer);
  window.__fadeTimer = setInterval(sample, 4);`);

test('the preview picture fades in once and then stays', async () => {
  const shown = await screen.rows();
  for (const row of shown.slice(0, 6)) {
    await watchFade();
    await screen.click(`[data-row="${row.path}"]`);
    const fades = await until(async () => {
      const f = await app.script('return window.__fade');
      return f.length > 0 && f.at(-1).ended && f.at(-1).samplesAfter >= 50 && f;
    }, 'the preview to fade in', 30000);
    const values = fades.at(-1).values;
    const peak = values.findIndex((v) => v >= 0.99);
    assert.ok(peak >= 0, JSON.stringify(values));
    assert.ok(values.slice(peak).every((v) => v >= 0.99), `${row.path}: ${JSON.stringify(values)}`);
  }
  await app.script('clearInterval(window.__fadeTimer)');
});

test('a log\'s counts stay on one line in every language', async () => {
  const now = new Date().toISOString();
  for (const total of [4, 1234])
    await app.invoke('save_processing_log', { log: { totalFiles: total, processedFiles: total, successfulFiles: total - 1,
      failedFiles: 1, startTime: now, endTime: now, settingsSummary: 'e2e' } });
  await (await app.driver.findElement(By.css('nav button[title="Processing Logs"]'))).click();
  await until(() => app.script('return document.querySelectorAll("[data-screen=logs] li[data-log-id]").length === 2'),
    'the two logs');
  for (const [language, marker, word] of [['日本語', 'ライブラリ', 'ファイル'], ['简体中文', '图库', '个文件'], ['English', 'Library', 'files']]) {
    await chooseLanguage(language, marker);
    const parts = await app.script(`${LINES}
      return [...document.querySelectorAll('[data-screen=logs] li[data-log-id]')].map((li) => {
        const time = li.querySelector('[data-part=time]');
        return { total: li.querySelector('[data-part=total]').textContent,
          lines: ['total', 'successful', 'failed', 'time'].map((p) => lines(li.querySelector('[data-part=' + p + ']'))),
          timeCut: getComputedStyle(time).textOverflow };
      });`);
    for (const part of parts) {
      assert.ok(part.total.endsWith(word), JSON.stringify(part));
      assert.deepEqual(part.lines, [1, 1, 1, 1], `${language}: ${JSON.stringify(part)}`);
      assert.equal(part.timeCut, 'ellipsis');
    }
  }
});
