// The desktop program in its real window: embedded page, bridge, events and
// the window commands, driven through WebKitWebDriver under Xvfb.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, startVelto, until } from './support/velto.js';

let app;
before(async () => { app = await startVelto(); });
after(async () => { await app?.stop(); });

test('the page comes from the embedded assets of the velto origin', async () => {
  const page = await app.script(`
    const script = document.querySelector('script[type=module]');
    return { href: location.href, script: script && script.src, title: document.title };`);
  assert.equal(page.href, 'velto://localhost/');
  assert.ok(page.script?.startsWith('velto://localhost/'), `module script: ${page.script}`);
  const served = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const get = async (path) => {
      const r = await fetch(path);
      return { type: r.headers.get('content-type'), text: await r.text() };
    };
    Promise.all(['/index.html', arguments[0], '/settings', '/logs', '/assets/other.js', '/settings/']
      .map(get)).then(done, (e) => done(String(e)));`, new URL(page.script).pathname);
  const [index, script, settings, logs, other, slash] = served;
  assert.equal(index.type, 'text/html');
  assert.equal(script.type, 'text/javascript');
  for (const answer of [settings, logs, other, slash]) {
    assert.equal(answer.type, 'text/html');
    assert.equal(answer.text, index.text);
  }
});

test('invoke answers a real command and rejects with plain error texts', async () => {
  assert.deepEqual(await app.invoke('check_dir_exists', { path: '/' }), { ok: true });
  assert.deepEqual(await app.invoke('get_platform_info', {}), { ok: 'linux' });
  assert.deepEqual(await app.invoke('x', {}), { error: 'Command x not found', type: 'string' });
  assert.deepEqual(await app.invoke('Get_platform_info'),
    { error: 'Command Get_platform_info not found', type: 'string' });
  assert.deepEqual(await app.invoke('check_dir_exists', {}), {
    error: 'invalid args `path` for command `check_dir_exists`: ' +
      'command check_dir_exists missing required key path',
    type: 'string',
  });
});

test('built-in calls outside the grant are refused, unsupported ones say so', async () => {
  const minimize = await app.invoke('shell:window.minimize', {});
  assert.equal(minimize.type, 'string');
  assert.match(minimize.error, /not allowed/);
  const menu = await app.invoke('shell:menu.new', {});
  assert.match(menu.error, /not supported/);
  assert.deepEqual(await app.invoke('shell:app.name', {}), { ok: 'Velto' });
});

test('maximise toggles through the command and the resized event follows listeners', async () => {
  const maximized = async () => (await app.invoke('is_window_maximized', {})).ok;
  assert.equal(await maximized(), false);
  await app.script(`
    window.__events = { first: [], second: [] };
    window.__VELTO__.listen('velto://resized', (e) => window.__events.first.push(e))
      .then((unlisten) => { window.__unlistenFirst = unlisten; });`);
  await until(() => app.script('return !!window.__unlistenFirst'), 'the subscription');

  assert.deepEqual(await app.invoke('toggle_maximize', {}), { ok: null });
  await until(maximized, 'the window to be maximised');
  const first = await until(() => app.script('return window.__events.first[0]'), 'a resized event');
  assert.equal(first.event, 'velto://resized');
  assert.equal(typeof first.id, 'number');
  assert.ok(first.payload.width > 1200, JSON.stringify(first.payload));
  assert.equal(typeof first.payload.height, 'number');

  // After unlisten the first handler hears nothing, while a second one does.
  await app.script(`
    window.__unlistenFirst();
    window.__firstCount = window.__events.first.length;
    window.__VELTO__.listen('velto://resized', (e) => window.__events.second.push(e))
      .then(() => { window.__secondReady = true; });`);
  await until(() => app.script('return !!window.__secondReady'), 'the second subscription');
  assert.deepEqual(await app.invoke('toggle_maximize', {}), { ok: null });
  await until(async () => !(await maximized()), 'the window to be restored');
  await until(() => app.script('return window.__events.second.length > 0'), 'the second handler');
  assert.equal(await app.script('return window.__events.first.length'),
    await app.script('return window.__firstCount'));
});

test('a reload at a route of the page serves the page document', async () => {
  await app.script('history.pushState({}, "", "/settings?tab=1")');
  await app.driver.navigate().refresh();
  await until(() => app.script('return document.readyState === "complete" && !!window.__VELTO__'),
    'the reloaded page');
  const page = await app.script(`return { path: location.pathname,
    script: !!document.querySelector('script[type=module]') }`);
  assert.deepEqual(page, { path: '/settings', script: true });
  assert.deepEqual(await app.invoke('get_platform_info', {}), { ok: 'linux' });
});

test('the page cannot navigate away from its origin', async () => {
  await app.script('location.href = "https://example.org/"');
  await app.script('window.open("https://example.org/")');
  await app.script('location.href = "file:///"');
  for (let i = 0; i < 10; i += 1) {
    await sleep(100);
    const href = await app.script('return location.href');
    assert.ok(href.startsWith('velto://localhost/'), href);
  }
  assert.equal((await app.driver.getAllWindowHandles()).length, 1);
});
