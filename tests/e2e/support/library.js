// Helpers for driving the library screen in the real window: test images made
// with ImageMagick, the GTK pickers answered with xdotool, and the screen's
// rows, toasts and dialogs read from the page.
import { execFileSync, execFile } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { until } from './velto.js';
import { pickerFocused, typePath } from './picker.js';

const run = promisify(execFile);
// The distribution's ImageMagick, not whatever stands first on PATH.
const CONVERT = '/usr/bin/convert';

/** Writes `count` small JPEGs named img000.jpg ... into `dir`, each a little different. */
export async function makeImages(dir, count, { width = 64, height = 48, prefix = 'img' } = {}) {
  await mkdir(dir, { recursive: true });
  const names = [];
  for (let i = 0; i < count; i++) {
    const name = `${prefix}${String(i).padStart(3, '0')}.jpg`;
    await run(CONVERT, ['-size', `${width}x${height}`, `xc:rgb(${(i * 37) % 256},${(i * 91) % 256},120)`, join(dir, name)]);
    names.push(name);
  }
  return names;
}

/** A file with a .jpg name that no decoder can read. */
export async function makeCorrupt(path) {
  await writeFile(path, Buffer.from('this is not a picture at all'));
}

export function identify(path) {
  const [format, width, height] = execFileSync('/usr/bin/identify', ['-format', '%m %w %h', path])
    .toString()
    .trim()
    .split(' ');
  return { format, width: Number(width), height: Number(height) };
}

// The folder picker is a GTK window of its own.
async function answerPicker(path) {
  await pickerFocused();
  typePath(path);
}

export class LibraryScreen {
  constructor(app) {
    this.app = app;
  }

  click(selector) {
    return this.app.script(
      `const el = document.querySelector(arguments[0]);
       if (!el) return false;
       el.click();
       return true;`,
      selector,
    );
  }

  clickByText(text, within = 'body') {
    return this.app.script(
      `const root = document.querySelector(arguments[1]) || document.body;
       const el = [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);
       if (!el) return false;
       el.click();
       return true;`,
      text,
      within,
    );
  }

  async loaded() {
    await until(
      () => this.app.script('return !!document.querySelector("[data-screen=library]") && !document.querySelector("[data-loading]")'),
      'the library screen',
    );
  }

  /** Shows another route and comes back, so the screen starts afresh. */
  async restart() {
    await this.app.script(`
      history.pushState({}, '', '/logs'); dispatchEvent(new PopStateEvent('popstate'));`);
    await until(() => this.app.script('return !document.querySelector("[data-screen=library]")'), 'another screen');
    await this.app.script(`
      history.pushState({}, '', '/library'); dispatchEvent(new PopStateEvent('popstate'));`);
    await this.loaded();
  }

  rows() {
    return this.app.script(`
      return [...document.querySelectorAll('[data-row]')].map((row) => ({
        path: row.getAttribute('data-row'),
        dimensions: row.querySelector('[data-dimensions]').textContent,
        size: row.querySelector('[data-size]').textContent,
        format: row.querySelector('[data-format]').textContent,
        status: row.querySelector('[data-status]').getAttribute('data-status'),
        error: row.querySelector('[data-status]').getAttribute('title'),
        thumbnail: row.querySelector('[data-thumbnail]')?.getAttribute('src') ?? null,
      }));`);
  }

  toasts() {
    return this.app.script('return [...document.querySelectorAll("[role=status]")].map((t) => t.textContent)');
  }

  async toast(text) {
    return until(async () => (await this.toasts()).find((t) => t.includes(text)), `the toast ${text}`, 60000);
  }

  async addFolder(dir) {
    await this.click('[title="Select Folder"]');
    await answerPicker(dir.replace(/\/$/, ''));
    return this.toast('Folder selected successfully');
  }

  /** Waits until every shown row has its figures and its thumbnail. */
  async filledIn(count) {
    return until(async () => {
      const rows = await this.rows();
      return rows.length === count && rows.every((r) => r.thumbnail && r.dimensions !== '0 × 0') && rows;
    }, `${count} filled-in rows`, 60000);
  }

  progress() {
    return this.app.script(`
      const d = document.querySelector('[data-progress-dialog]');
      if (!d) return null;
      return {
        count: d.querySelector('[data-progress-count]').textContent,
        file: d.querySelector('[data-progress-file]')?.textContent ?? null,
        success: d.querySelector('[data-progress-success]')?.textContent ?? null,
        failed: d.querySelector('[data-progress-failed]')?.textContent ?? null,
      };`);
  }

  async runFinished() {
    return until(async () => {
      const p = await this.progress();
      return p && p.success !== null && p;
    }, 'the run to end', 120000);
  }
}

/** Stores a profile named "default" (which the screen chooses at start) over the seeded one's values. */
export async function saveDefaultProfile(app, values) {
  const overview = (await app.invoke('get_settings_overview', {})).ok;
  const seeded = (await app.invoke('get_setting_detail', { settingId: overview[0].id })).ok;
  const { id: _id, created_at: _c, updated_at: _u, ...rest } = seeded;
  const existing = overview.find((p) => p.name === 'default');
  const setting = { ...rest, ...(existing ? { id: existing.id } : {}), name: 'default', description: 'e2e', ...values };
  const saved = await app.invoke('save_setting', { setting });
  if (saved.error) throw new Error(saved.error);
  return saved.ok;
}
