// The desktop program in its real window: embedded page, bridge, events and
// the window commands, driven through WebKitWebDriver under Xvfb.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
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

test('a byte body reaches the dispatcher as bytes, which no command accepts', async () => {
  const answer = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__VELTO__.invoke('check_dir_exists', new Uint8Array([1, 2, 3])).then(
      (ok) => done({ ok }), (error) => done({ error }));`);
  assert.deepEqual(answer, {
    error: 'invalid args `path` for command `check_dir_exists`: command check_dir_exists ' +
      'expected a value for key path but the IPC call used a bytes payload',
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
  await app.reload();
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

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

function windowGeometry(id) {
  const text = xdotool('getwindowgeometry', '--shell', id);
  const field = (name) => Number(new RegExp(`${name}=(-?\\d+)`).exec(text)[1]);
  return { x: field('X'), y: field('Y'), width: field('WIDTH'), height: field('HEIGHT') };
}

test('the window opens centred at 1200 x 800 and keeps at least 1000 x 600', async () => {
  const id = xdotool('search', '--onlyvisible', '--name', '^Velto$');
  assert.deepEqual((await app.invoke('shell:window.inner_size', {})).ok, { width: 1200, height: 800 });
  const screen = xdotool('getdisplaygeometry').split(' ').map(Number);
  const frame = windowGeometry(id);
  assert.ok(Math.abs(frame.x + frame.width / 2 - screen[0] / 2) <= 2, JSON.stringify(frame));
  assert.ok(Math.abs(frame.y + frame.height / 2 - screen[1] / 2) <= 2, JSON.stringify(frame));

  xdotool('windowsize', id, '700', '400');
  await until(async () => (await app.invoke('shell:window.inner_size', {})).ok.width === 1000,
    'the resize');
  assert.deepEqual((await app.invoke('shell:window.inner_size', {})).ok, { width: 1000, height: 600 });
  xdotool('windowsize', id, String(frame.width), String(frame.height));
  await until(async () => (await app.invoke('shell:window.inner_size', {})).ok.width === 1200,
    'the size back');
});

test('a press in a drag region moves the window and a double click maximises it', async () => {
  const id = xdotool('search', '--onlyvisible', '--name', '^Velto$');
  // A point of the title bar that is a drag region, once the splash is gone.
  const point = await until(() => app.script(`
    const bar = document.querySelector('.drag-region');
    if (!bar) return null;
    const r = bar.getBoundingClientRect();
    for (let x = r.left + r.width / 2; x < r.right; x += 10) {
      const hit = document.elementFromPoint(x, r.top + r.height / 2);
      if (hit && hit.closest('.drag-region') && !hit.closest('.no-drag'))
        return { x: Math.round(x), y: Math.round(r.top + r.height / 2) };
    }
    return null;`), 'a drag region');
  const before = windowGeometry(id);
  const border = (before.width - 1200) / 2;  // the toolkit's frame around the page
  const start = { x: before.x + border + point.x, y: before.y + border + point.y };
  xdotool('mousemove', String(start.x), String(start.y));
  await sleep(150);
  xdotool('mousedown', '1');
  await sleep(150);
  for (const step of [20, 60, 100]) {
    xdotool('mousemove', String(start.x + step), String(start.y + step / 2));
    await sleep(100);
  }
  xdotool('mouseup', '1');
  const moved = await until(() => {
    const now = windowGeometry(id);
    return now.x !== before.x && now;
  }, 'the window to move');
  assert.ok(Math.abs(moved.x - before.x - 100) <= 2, JSON.stringify({ before, moved }));
  assert.ok(Math.abs(moved.y - before.y - 50) <= 2, JSON.stringify({ before, moved }));

  const maximized = async () => (await app.invoke('is_window_maximized', {})).ok;
  xdotool('mousemove', String(start.x + 100), String(start.y + 50));
  await sleep(600);  // apart from the last press, so the next two make the double click
  xdotool('click', '--repeat', '2', '--delay', '60', '1');
  await until(maximized, 'the double click to maximise');
  await app.invoke('toggle_maximize', {});
  await until(async () => !(await maximized()), 'the window to be restored');
});

test('the page cannot be zoomed, and a local file address loads nothing', async () => {
  const size = () => app.script('return [window.innerWidth, window.innerHeight, devicePixelRatio]');
  const before = await size();
  const id = xdotool('search', '--onlyvisible', '--name', '^Velto$');
  xdotool('windowactivate', '--sync', id);
  for (const keys of ['ctrl+plus', 'ctrl+equal', 'ctrl+minus']) xdotool('key', keys);
  xdotool('keydown', 'ctrl');
  xdotool('click', '--repeat', '3', '4');
  xdotool('keyup', 'ctrl');
  await app.invoke('get_platform_info', {});  // the input has been handled by now
  assert.deepEqual(await size(), before);

  const loaded = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const image = new Image();
    image.onload = () => done('loaded');
    image.onerror = () => done('nothing');
    image.src = 'velto-asset://localhost/' + encodeURIComponent('/usr/share/pixmaps/debian-logo.png');`);
  assert.equal(loaded, 'nothing');
});

test('minimize_window minimises while the built-in minimise stays closed', async () => {
  const minimized = async () => (await app.invoke('shell:window.is_minimized', {})).ok;
  const id = xdotool('search', '--onlyvisible', '--name', '^Velto$');
  assert.match((await app.invoke('shell:window.minimize', {})).error, /not allowed/);
  assert.equal(await minimized(), false);
  assert.deepEqual(await app.invoke('minimize_window', {}), { ok: null });
  await until(minimized, 'the window to be minimised');
  xdotool('windowmap', id);
  xdotool('windowactivate', id);
  await until(async () => !(await minimized()), 'the window to come back');
});

test('event payloads reach listeners as data, whatever text they hold', async () => {
  const name = `"); window.__ran = 1; //'</script>\u2028${'\\'}`;
  const received = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__VELTO__.listen('velto-e2e', (e) => done({ event: e.event, payload: e.payload }))
      .then(() => window.__VELTO__.invoke('shell:event.emit',
        { event: 'velto-e2e', payload: { name: arguments[0] } }));`, name);
  assert.deepEqual(received, { event: 'velto-e2e', payload: { name } });
  assert.equal(await app.script('return window.__ran'), null);
});
