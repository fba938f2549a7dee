// Drags files from another program onto the library list: the drag source
// (a small GTK window offering the paths) is pressed with xdotool and the
// pointer carried over the list, where the drag is dropped or taken back out.
import { execFileSync, spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { PROGRAM, sleep, until } from './velto.js';

const DRAG_SOURCE = process.env.VELTO_DRAG_SOURCE ?? join(dirname(PROGRAM), 'velto-drag-source');
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const visibleWindow = (name) => {
  try { return xdotool('search', '--onlyvisible', '--name', name); } catch { return ''; }
};

async function moveThrough(points) {
  for (const [x, y] of points) {
    xdotool('mousemove', String(x), String(y));
    await sleep(120);
  }
}

/**
 * Holds a drag of `paths` over the library list. The answer's `drop()` lets
 * go there; `leave()` carries the drag back out of the window and lets go;
 * `kill()` ends the source whatever happened.
 */
export async function dragOverList(app, paths) {
  const source = spawn(DRAG_SOURCE, paths, { env: app.env, stdio: 'ignore' });
  const closed = async () => {
    source.kill();
    await until(() => !visibleWindow('^velto-drag-source$'), 'the drag source to close');
  };
  await until(() => visibleWindow('^velto-drag-source$'), 'the drag source');
  await sleep(300);
  const geometry = xdotool('getwindowgeometry', '--shell', visibleWindow('^Velto$'));
  const field = (name) => Number(new RegExp(`${name}=(-?\\d+)`).exec(geometry)[1]);
  const target = { x: field('X') + 200, y: field('Y') + 300 };
  xdotool('mousemove', '60', '60');
  await sleep(200);
  xdotool('mousedown', '1');
  await sleep(100);
  await moveThrough([[80, 80], [120, 120], [target.x - 20, target.y - 10], [target.x, target.y]]);
  return {
    async drop() {
      xdotool('mouseup', '1');
      await sleep(300);
      await closed();
    },
    async leave() {
      await moveThrough([[120, 120], [80, 80], [60, 60]]);
      xdotool('mouseup', '1');
      await closed();
    },
    kill: () => source.kill(),
  };
}
