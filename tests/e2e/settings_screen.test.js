// The settings screen in the real window against the real store: profiles
// created, found again after a restart, refused by the database, moved to the
// top when edited, and the Default profile coming back after its delete.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFile } from 'node:fs/promises';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { By, Key } from 'selenium-webdriver';
import { startVelto, until } from './support/velto.js';

let app;
before(async () => {
  app = await startVelto();
  await watchToasts(app);
});
after(async () => { await app?.stop(); });

const css = (selector) => By.css(selector);

async function openScreen(velto, title) {
  await velto.screenReady();
  await (await velto.driver.findElement(css(`nav button[title="${title}"]`))).click();
}

const entryNames = (velto) => velto.script(`
  return [...document.querySelectorAll('[data-screen=settings] li[data-setting-id] [data-part=name]')]
    .map((e) => e.textContent);`);

const subtitle = (velto) => velto.script(
  "return document.querySelector('[data-screen=settings] [data-part=subtitle]')?.textContent ?? null");

// Every toast that shows is noted with its message, so a test finds it even
// when it has already faded by the time the test looks.
const watchToasts = (velto) => velto.script(`
  window.__toasts = [];
  const seen = new WeakSet();
  const note = () => document.querySelectorAll('[role=status]').forEach((t) => {
    if (seen.has(t)) return;
    seen.add(t);
    const [head, body] = t.querySelectorAll('p');
    window.__toasts.push({ title: head?.textContent ?? '', message: body?.textContent ?? null });
  });
  new MutationObserver(note).observe(document.body, { childList: true, subtree: true });`);

// The toast with this title and its message, once it has shown.
const toast = (velto, title) => until(() => velto.script(
  'return window.__toasts.find((t) => t.title === arguments[0]) ?? null', title), `the toast "${title}"`);

// Replaces a field's text the way a user does, so the page hears every key.
async function typeInto(velto, selector, text) {
  const field = await velto.driver.findElement(css(selector));
  await field.click();
  await field.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  if (text !== '') await field.sendKeys(text);
}

const fieldValue = (velto, selector) =>
  velto.script('return document.querySelector(arguments[0])?.value ?? null', selector);

async function clickButton(velto, name) {
  const button = await until(() => velto.script(`
    return [...document.querySelectorAll('button')]
      .find((b) => (b.getAttribute('aria-label') ?? b.textContent.trim()) === arguments[0] && !b.disabled) ?? null;`,
  name), `the button "${name}"`);
  await button.click();
}

async function openEntry(velto, name) {
  const button = await until(() => velto.script(`
    const li = [...document.querySelectorAll('[data-screen=settings] li[data-setting-id]')]
      .find((l) => l.querySelector('[data-part=name]').textContent === arguments[0]);
    return li?.querySelector('button') ?? null;`, name), `the entry "${name}"`);
  await button.click();
  await until(async () => (await fieldValue(velto, '#setting-name')) === name, `"${name}" in the editor`);
}

// A new profile with the given name, saved into an output folder that exists.
async function createProfile(velto, name, extra = async () => {}) {
  await clickButton(velto, 'New Setting');
  await until(async () => (await subtitle(velto)) === 'Create New', 'the new profile');
  await typeInto(velto, '#setting-name', name);
  await typeInto(velto, '#output-folder', velto.dir);
  await extra();
  await clickButton(velto, 'Save Setting');
}

async function dismissToasts(velto) {
  await velto.script("document.querySelectorAll('[role=status] button[aria-label=Close]').forEach((b) => b.click())");
  await until(async () => (await velto.script("return document.querySelectorAll('[role=status]').length")) === 0,
    'the toasts to go');
  await velto.script('window.__toasts.length = 0');
}

test('a fresh program lists only the Default profile and opens it', async () => {
  await openScreen(app, 'Settings');
  await until(async () => (await entryNames(app)).length > 0, 'the profile list');
  assert.deepEqual(await entryNames(app), ['Default']);
  await until(async () => (await subtitle(app)) === 'Edit: Default', 'Default in the editor');
  assert.equal(await fieldValue(app, '#setting-description'), 'Default image processing settings');
});

test('the font select lists the fonts ImageMagick knows', async () => {
  const fonts = await app.invoke('get_system_fonts', {});
  assert.ok(Array.isArray(fonts.ok) && fonts.ok.length > 0, JSON.stringify(fonts));
  const trigger = await until(() => app.script(`
    const b = document.querySelector('[data-field=watermarkFontFamily]');
    return b && !b.disabled ? b : null;`), 'the font select');
  await trigger.click();
  const listed = await until(() => app.script(`
    const options = [...document.querySelectorAll('[role=listbox] [role=option]')];
    return options.length ? options.map((o) => o.textContent) : null;`), 'the font list');
  await app.driver.actions().sendKeys(Key.ESCAPE).perform();
  const missing = fonts.ok.filter((n) => !listed.includes(n));
  const extra = listed.filter((n) => !fonts.ok.includes(n));
  assert.deepEqual({ missing, extra, count: listed.length }, { missing: [], extra: [], count: fonts.ok.length });
  // In the order of the web view's own locale comparison.
  assert.deepEqual(listed, await app.script(
    'return [...arguments[0]].sort((a, b) => a.localeCompare(b))', fonts.ok));
  await until(async () => !(await app.script("return !!document.querySelector('[role=listbox]')")),
    'the font list to close');
});

test('a created profile shows its generated description and survives a restart', async () => {
  await dismissToasts(app);
  await createProfile(app, 'Web export', async () => {
    await (await app.driver.findElement(css('#resize-enabled'))).click();
    await typeInto(app, '#resize-width', '800');
    await typeInto(app, '#resize-height', '600');
    await (await app.driver.findElement(css('#remove-exif'))).click();
    await typeInto(app, '#rename-pattern', 'trip_{index}');
  });
  assert.equal((await toast(app, 'Setting created successfully')).message, null);
  await until(async () => (await subtitle(app)) === 'Edit: Web export', 'the saved profile in the editor');
  assert.deepEqual(await entryNames(app), ['Web export', 'Default']);
  const description = await app.script(`
    return document.querySelector('[data-screen=settings] li[data-setting-id] [data-part=description]').textContent`);
  assert.equal(description, 'Resize 800x600, Remove EXIF Data');
  // The store's update time (with its fraction of a second) reads as a moment ago.
  const updated = await app.script(`
    return [...document.querySelectorAll('[data-screen=settings] li[data-setting-id] [data-part=updated]')]
      .map((e) => e.textContent);`);
  for (const text of updated) assert.match(text, /^(Just now|\d+m ago)$/);

  // The database beside the first copy goes beside a second one.
  const saved = join(tmpdir(), `velto-settings-${process.pid}.db`);
  await copyFile(join(app.dir, 'velto.db'), saved);
  const second = await startVelto({ prepare: (copy) => copyFile(saved, join(copy.dir, 'velto.db')) });
  try {
    await openScreen(second, 'Settings');
    await until(async () => (await entryNames(second)).length === 2, 'the stored profiles');
    assert.deepEqual(await entryNames(second), ['Web export', 'Default']);
    await until(async () => (await subtitle(second)) === 'Edit: Web export', 'the newest profile opened');
    assert.equal(await fieldValue(second, '#resize-width'), '800');
    assert.equal(await fieldValue(second, '#resize-height'), '600');
    assert.equal(await fieldValue(second, '#rename-pattern'), 'trip_{index}');
    assert.equal(await fieldValue(second, '#output-folder'), app.dir);
    assert.equal(await second.script("return document.querySelector('#remove-exif').dataset.state"), 'checked');
    assert.equal(await fieldValue(second, '#setting-description'), 'Resize 800x600, Remove EXIF Data');
  } finally {
    await second.stop();
  }
});

test('a name another profile has shows the database error', async () => {
  await dismissToasts(app);
  await createProfile(app, 'Default');
  assert.equal((await toast(app, 'Failed to save setting')).message,
    'Failed to save setting: UNIQUE constraint failed: settings.name');
  assert.equal(await subtitle(app), 'Create New');
  assert.deepEqual(await entryNames(app), ['Web export', 'Default']);
});

test('a missing output folder stops the save and names the folder', async () => {
  await dismissToasts(app);
  await clickButton(app, 'New Setting');
  await typeInto(app, '#setting-name', 'Nowhere');
  const missing = join(app.dir, 'no-such-folder');
  await typeInto(app, '#output-folder', missing);
  await clickButton(app, 'Save Setting');
  assert.equal((await toast(app, 'Output folder does not exist')).message,
    `The output folder "${missing}" does not exist.`);
  assert.deepEqual(await entryNames(app), ['Web export', 'Default']);
});

test('a negative width typed with the keys is refused by the command and its text shown', async () => {
  await dismissToasts(app);
  await createProfile(app, 'Negative', async () => {
    await typeInto(app, '#resize-width', '-5');
    assert.equal(await fieldValue(app, '#resize-width'), '-5');
  });
  const { message } = await toast(app, 'Failed to save setting');
  assert.match(message, /^invalid args `setting` for command `save_setting`: /);
  assert.match(message, /-5/);
  assert.deepEqual(await entryNames(app), ['Web export', 'Default']);
});

test('saving an older profile moves it to the top and stores the size typed', async () => {
  await dismissToasts(app);
  await openEntry(app, 'Default');
  await typeInto(app, '#setting-description', 'Edited by hand');
  await typeInto(app, '#output-folder', app.dir);
  // The emptied field stays empty, so the keys give 50 and not 24 and 50.
  await typeInto(app, '#watermark-font-size', '50');
  assert.equal(await fieldValue(app, '#watermark-font-size'), '50');
  await clickButton(app, 'Save Setting');
  await toast(app, 'Setting updated successfully');
  await until(async () => (await entryNames(app))[0] === 'Default', 'Default at the top');
  assert.deepEqual(await entryNames(app), ['Default', 'Web export']);
  const overview = await app.invoke('get_settings_overview', {});
  assert.equal(overview.ok[0].description, 'Edited by hand');
  const detail = await app.invoke('get_setting_detail', { settingId: overview.ok[0].id });
  assert.equal(detail.ok.watermark_font_size, 50);
});

test('deleting Default brings a new Default back', async () => {
  await dismissToasts(app);
  const before = (await app.invoke('get_settings_overview', {})).ok.find((s) => s.name === 'Default');
  const trash = await app.script(`
    const li = [...document.querySelectorAll('[data-screen=settings] li[data-setting-id]')]
      .find((l) => l.querySelector('[data-part=name]').textContent === 'Default');
    return li.querySelector('button[aria-label="Delete Setting"]');`);
  await trash.click();
  const dialog = await until(() => app.script("return document.querySelector('[role=dialog]')"), 'the confirmation');
  assert.match(await app.script('return arguments[0].textContent', dialog), /Are you sure you want to delete "Default"\?/);
  await (await dialog.findElement(By.xpath(".//button[normalize-space()='Delete']"))).click();
  await toast(app, 'Setting deleted successfully');
  await until(async () => (await entryNames(app)).length === 2, 'the list after the delete');
  const after = (await app.invoke('get_settings_overview', {})).ok.find((s) => s.name === 'Default');
  assert.ok(after && after.id > before.id, JSON.stringify({ before, after }));
  assert.deepEqual((await entryNames(app)).sort(), ['Default', 'Web export']);
  assert.equal(await subtitle(app), 'Select a setting to edit');
});

test('the screen follows the interface language and opens the newest profile again', async () => {
  await dismissToasts(app);
  const header = () => app.script("return document.querySelector('[data-screen=settings] header h2').textContent");
  for (const [language, title, edit] of [['简体中文', '处理设置', '编辑'], ['日本語', '処理設定', '編集'],
    ['English', 'Processing Settings', 'Edit']]) {
    // The language menu's button is the one inside the sidebar's popover.
    await (await app.driver.findElement(css('nav .relative > button'))).click();
    const entry = await until(() => app.script(`
      return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]) ?? null;`,
    language), `the entry ${language}`);
    await entry.click();
    await until(async () => (await header()) === title, `the title in ${language}`);
    const newest = (await entryNames(app))[0];
    await until(async () => (await subtitle(app)) === `${edit}: ${newest}`, `the newest profile in ${language}`);
    assert.equal((await entryNames(app)).length, 2);
  }
});
