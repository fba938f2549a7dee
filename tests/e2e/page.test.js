// The page in the real window: splash, frame, screens, language, About and the
// title bar's buttons, driven through WebKitWebDriver under Xvfb.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { By } from 'selenium-webdriver';
import { sleep, startVelto, until } from './support/velto.js';

const run = promisify(execFile);

// Where screenshots of the frame go, when asked for (for looking at them).
const SHOTS = process.env.VELTO_E2E_SHOTS;

let app;
before(async () => { app = await startVelto(); });
after(async () => { await app?.stop(); });

// The sidebar entry whose tooltip is `title`.
const entry = (title) => app.driver.findElement(By.css(`nav button[title="${title}"]`));

async function activeEntry() {
  return app.script('return document.querySelector("nav [aria-current=page]")?.textContent ?? null');
}

async function shownScreen() {
  return app.script('return document.querySelector("main [data-screen]")?.dataset.screen ?? null');
}

async function shot(name) {
  if (!SHOTS) return;
  // Let the menus' and dialogs' transitions finish before the picture.
  await sleep(800);
  await mkdir(SHOTS, { recursive: true });
  await writeFile(join(SHOTS, `${name}.png`), await app.driver.takeScreenshot(), 'base64');
}

test('the splash covers the frame for three seconds, then leaves the library screen', async () => {
  // Note the moment the splash goes, counted from the start of the page load,
  // watching the new document from before the page has drawn anything.
  await app.reload(`
    window.__splashGoneAt = undefined;
    // The splash may not have mounted yet: it has gone only once it was seen.
    let seen = false;
    const check = () => {
      const present = !!document.querySelector('.splash-container');
      seen = seen || present;
      if (seen) window.__splashSeen = true;
      if (seen && !present && window.__splashGoneAt === undefined)
        window.__splashGoneAt = performance.now();
    };
    new MutationObserver(check).observe(document, { childList: true, subtree: true });
    check();`);
  await until(() => app.script('return window.__splashSeen === true'), 'the splash to show at start');
  assert.equal(await shownScreen(), 'library', 'the screen mounts beneath the splash');
  const goneAt = await until(() => app.script('return window.__splashGoneAt'), 'the splash to go');
  assert.ok(goneAt >= 3000, `the splash went at ${goneAt} ms`);
  assert.equal(await shownScreen(), 'library');
  assert.equal(await activeEntry(), 'Library');
  await shot('frame-en');
});

test('the sidebar moves between the screens and marks the active one', async () => {
  await app.screenReady();
  for (const [title, path, screen, label] of [
    ['Settings', '/settings', 'settings', 'Settings'],
    ['Processing Logs', '/logs', 'logs', 'Logs'],
    ['Image Library', '/library', 'library', 'Library'],
  ]) {
    await entry(title).click();
    await until(async () => (await shownScreen()) === screen, `the ${screen} screen`);
    assert.equal(await app.script('return location.pathname'), path);
    assert.equal(await activeEntry(), label);
  }
});

test('a reload at /settings keeps the settings screen', async () => {
  await app.screenReady();
  await entry('Settings').click();
  await until(async () => (await shownScreen()) === 'settings', 'the settings screen');
  await app.reload();
  await until(async () => (await shownScreen()) === 'settings', 'the settings screen after reload');
  assert.equal(await activeEntry(), 'Settings');
  assert.equal(await app.script('return location.pathname'), '/settings');
});

test('About shows the product and its version line', async () => {
  await app.screenReady();
  await entry('About').click();
  const dialog = await until(
    () => app.script('return document.querySelector("[role=dialog]")?.innerText ?? null'), 'the About dialog');
  assert.match(dialog, /About Velto/);
  assert.match(dialog, /Version: Version 5\.0\.1/);
  await shot('about-en');
  await app.driver.findElement(By.css('[role=dialog] button')).click();
  await until(() => app.script('return !document.querySelector("[role=dialog]")'), 'About to close');
});

test('a right click opens no menu, also over a text field', async () => {
  await app.screenReady();
  await app.script(`
    const field = document.createElement('input');
    field.id = 'probe-field';
    document.querySelector('main').appendChild(field);
    window.__menus = [];
    window.addEventListener('contextmenu', (e) => window.__menus.push(e.defaultPrevented));`);
  const actions = app.driver.actions({ async: true });
  await actions.contextClick(await app.driver.findElement(By.id('probe-field'))).perform();
  await actions.contextClick(await app.driver.findElement(By.css('nav'))).perform();
  const menus = await until(
    () => app.script('return window.__menus.length >= 2 && window.__menus'), 'the context menu events');
  assert.ok(menus.every((prevented) => prevented), JSON.stringify(menus));
  await app.script('document.getElementById("probe-field").remove()');
});

test('the maximise button maximises and restores, its sign following the window', async () => {
  await app.screenReady();
  const maximized = async () => (await app.invoke('is_window_maximized', {})).ok;
  const button = (label) => app.driver.findElement(By.css(`header button[aria-label="${label}"]`));
  assert.equal(await maximized(), false);
  await (await button('Maximize')).click();
  await until(maximized, 'the window to be maximised');
  await until(() => app.script('return !!document.querySelector(\'header button[aria-label="Restore"]\')'),
    'the restore sign');
  await (await button('Restore')).click();
  await until(async () => !(await maximized()), 'the window to be restored');
  await until(() => app.script('return !!document.querySelector(\'header button[aria-label="Maximize"]\')'),
    'the maximise sign');
  // A maximise that does not come from the page: the sign follows through the
  // resized event.
  await app.invoke('toggle_maximize', {});
  await until(() => app.script('return !!document.querySelector(\'header button[aria-label="Restore"]\')'),
    'the restore sign after an outside maximise');
  await app.invoke('toggle_maximize', {});
  await until(async () => !(await maximized()), 'the window to be restored again');
});

test('switching to 中文 changes the texts at once and survives a restart; close ends with 0', async () => {
  await app.screenReady();
  await entry('Language').click();
  await until(() => app.script('return !!document.querySelector("[role=dialog]")'), 'the language menu');
  await app.driver.findElement(By.xpath('//button[normalize-space(.)="简体中文"]')).click();
  await until(async () => (await app.script('return document.querySelector("nav").innerText')).includes('图库'),
    'the Chinese labels');
  const labels = await app.script('return document.querySelector("nav").innerText');
  for (const text of ['图库', '设置', '日志', '中文', '关于']) assert.ok(labels.includes(text), labels);
  await shot('frame-zh-cn');

  // Close through the title bar, then start the same copy again.
  // Pressed from a timer, so that the driver's call has returned before the
  // window goes away.
  await app.script(`setTimeout(() => document.querySelector('header button[aria-label="Close"]').click(), 50)`);
  assert.equal(await app.exitCode(), 0);
  await app.restart();
  await until(async () => (await app.script('return document.querySelector("nav")?.innerText ?? ""')).includes('图库'),
    'the Chinese labels after a restart');

  // And Japanese, for the picture.
  await app.screenReady();
  await app.driver.findElement(By.css('nav button[title="语言"]')).click();
  await until(() => app.script('return !!document.querySelector("[role=dialog]")'), 'the language menu');
  await app.driver.findElement(By.xpath('//button[normalize-space(.)="日本語"]')).click();
  await until(async () => (await app.script('return document.querySelector("nav").innerText')).includes('ライブラリ'),
    'the Japanese labels');
  await shot('frame-ja');
});

// Last: a minimised window is not driven any further.
test('the minimise button takes the window off the screen', async () => {
  await app.screenReady();
  const visible = async () => {
    const found = await run('xdotool', ['search', '--onlyvisible', '--name', '^Velto$'])
      .then(({ stdout }) => stdout.trim(), () => '');
    return found !== '';
  };
  await until(visible, 'the window on screen');
  await app.driver.findElement(By.css('header button[aria-label="Minimize"]')).click();
  await until(async () => !(await visible()), 'the window to be minimised');
  // End the program here, so that nothing writes into its folder while the
  // test's clean-up removes it.
  await app.script(`setTimeout(() => window.__VELTO__.invoke('close_window', {}), 50)`);
  assert.equal(await app.exitCode(), 0);
});
