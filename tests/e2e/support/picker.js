// Answers the GTK file chooser the way a user does, with xdotool. Keys go out
// only once the chooser has the keyboard; the toolkit then handles them in
// order, so no pause is needed between them.
import { execFileSync } from 'node:child_process';
import { until } from './velto.js';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

function activeWindowName() {
  try { return xdotool('getactivewindow', 'getwindowname'); } catch { return ''; }
}

/** Waits until a window other than the program's own has the keyboard. */
export function pickerFocused() {
  return until(() => {
    const name = activeWindowName();
    return name !== '' && name !== 'Velto';
  }, 'the picker');
}

export const pressKeys = (...keys) => xdotool('key', '--clearmodifiers', ...keys);

/**
 * Chooses `path` in the focused chooser: a typed "/" opens its location field
 * (the tests' settings open the chooser on a folder, not on its recent files,
 * where the field would take no path) and Return takes the typed path.
 */
export function typePath(path) {
  xdotool('type', '--delay', '15', path);
  pressKeys('Return');
}
