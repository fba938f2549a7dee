// Drags files from the test's drag source (build/velto-drag-source, a small
// window at the screen's top-left corner) onto the program's window with
// xdotool. Each step waits for what the toolkit or the page reports, never
// for a pause: the source prints "drag-begin" and "drag-end", the page hears
// the shell's drag events.
import { execFileSync, spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { PROGRAM, until } from './velto.js';

const DRAG_SOURCE = process.env.VELTO_DRAG_SOURCE ?? join(dirname(PROGRAM), 'velto-drag-source');

export const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

function geometryOf(id) {
  const text = xdotool('getwindowgeometry', '--shell', id);
  const field = (name) => Number(new RegExp(`${name}=(-?\\d+)`).exec(text)[1]);
  return { x: field('X'), y: field('Y'), width: field('WIDTH'), height: field('HEIGHT') };
}

/**
 * The visible window whose name matches, or ''. A drag adds small helper
 * windows under the same name, so the largest one is the real window.
 */
export function visibleWindow(name) {
  let ids;
  try { ids = xdotool('search', '--onlyvisible', '--name', name).split('\n'); } catch { return ''; }
  const area = (id) => { const g = geometryOf(id); return g.width * g.height; };
  return ids.reduce((best, id) => (area(id) > area(best) ? id : best));
}

/** The program window's place and size on the screen. */
export function veltoGeometry() {
  return geometryOf(visibleWindow('^Velto$'));
}

/** Notes every drag event the page hears in window.__drags, once subscribed. */
export async function watchDrags(app) {
  await app.script(`
    window.__drags = [];
    Promise.all(['drag-enter', 'drag-over', 'drag-drop', 'drag-leave'].map((name) =>
      window.__VELTO__.listen('velto://' + name, (e) => window.__drags.push(e))))
      .then(() => { window.__dragsWatched = true; });`);
  await until(() => app.script('return window.__dragsWatched === true'), 'the drag listeners');
}

export const pageDrags = (app) => app.script('return window.__drags.map((e) => [e.event, e.payload])');

export class DragSource {
  constructor(env, paths) {
    this.child = spawn(DRAG_SOURCE, paths, { env, stdio: ['ignore', 'pipe', 'ignore'] });
    this.said = [];
    createInterface({ input: this.child.stdout }).on('line', (line) => this.said.push(line));
  }

  async shown() {
    await until(() => visibleWindow('^velto-drag-source$'), 'the drag source');
  }

  count(word) {
    return this.said.filter((line) => line === word).length;
  }

  /**
   * Presses in the source and goes through `steps`: a point [x, y] moves the
   * pointer there, a function is waited on until it holds (the page has heard
   * the drag where the test wants it; the shell tells a move over the window
   * only once it has the drag's paths, so wait for drag-enter before the next
   * move). Lets go after the last step, or when a step fails, and
   * resolves when the source reports the drag's end.
   */
  async drag(steps) {
    const begun = this.count('drag-begin');
    const ended = this.count('drag-end');
    xdotool('mousemove', '60', '60');
    xdotool('mousedown', '1');
    try {
      // Past the toolkit's threshold, still inside the source.
      xdotool('mousemove', '90', '90');
      await until(() => this.count('drag-begin') > begun, 'the drag to begin');
      for (const step of steps) {
        if (typeof step === 'function') await until(step, 'the page to hear the drag');
        else xdotool('mousemove', String(step[0]), String(step[1]));
      }
    } finally {
      xdotool('mouseup', '1');
    }
    await until(() => this.count('drag-end') > ended, 'the drag to end');
  }

  async close() {
    this.child.kill();
    await until(() => !visibleWindow('^velto-drag-source$'), 'the drag source to close');
  }
}
