// Maximise and restore called back to back in the real window, faster than
// the window manager carries them out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startVelto, until } from './support/velto.js';

let app;
before(async () => { app = await startVelto(); });
after(async () => { await app?.stop(); });

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

test('two toggles leave the window as it was, and a query answers what a toggle asked for',
  async () => {
    const window = xdotool('getactivewindow');
    assert.equal(xdotool('getwindowname', window), 'Velto');
    const inner = () => app.script('return [window.innerWidth, window.innerHeight]');
    const [width, height] = await inner();

    const seen = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const call = (name) => window.__VELTO__.invoke(name, {});
      (async () => {
        const pairs = [];
        for (let pair = 0; pair < 16; pair += 1) {
          await call('toggle_maximize');
          const first = await call('is_window_maximized');
          await call('toggle_maximize');
          pairs.push([first, await call('is_window_maximized')]);
        }
        return pairs;
      })().then(done, (error) => done(String(error)));`);
    assert.deepEqual(seen, Array(16).fill([true, false]));

    // The window manager handles requests in the order they came: a resize
    // asked for now is carried out after every toggle, and only a window left
    // restored takes the size asked for.
    const geometry = xdotool('getwindowgeometry', window).match(/Geometry: (\d+)x(\d+)/);
    xdotool('windowsize', window, String(Number(geometry[1]) - 40), String(Number(geometry[2]) - 30));
    await until(async () => {
      const [w, h] = await inner();
      return w === width - 40 && h === height - 30;
    }, 'the window to take the size asked for after the toggles');
    assert.deepEqual(await app.invoke('is_window_maximized', {}), { ok: false });
  });
