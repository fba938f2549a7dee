// Starts a fresh copy of the desktop program under WebKitWebDriver and gives
// the test a WebDriver session on its window plus helpers for the page's
// bridge. Every start gets its own temporary folder: the copy of the program
// (so the files beside the executable start empty), its web data folder and
// its session runtime folder (so the single-instance lock is its own).
import { spawn } from 'node:child_process';
import {
  chmod, copyFile, mkdir, mkdtemp, readdir, readFile, readlink, rm, writeFile,
} from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebDriver, Capabilities } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

const here = dirname(fileURLToPath(import.meta.url));
export const PROGRAM = process.env.VELTO_PROGRAM ?? resolve(here, '../../../build/velto');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it gives a truthy value; the deadline only stops a hung
// test, it asserts nothing about speed.
export async function until(probe, what, deadlineMs = 20000) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(100);
  }
}

// The errors a script call can meet while its document is being replaced: the
// old document unloads under it, or the frame it ran in is gone.
export function documentWentAway(error) {
  return error?.name === 'NoSuchFrameError'
    || /unload|navigat|frame (was )?detached|context (was )?destroyed/i.test(error?.message ?? '');
}

// Like `until`, for a condition that only a new document makes true: while the
// old one goes away, a probe that fails with one of the errors above has
// simply not seen the new one yet. Any other error still fails the wait.
export function untilNewDocument(probe, what, deadlineMs) {
  return until(() => probe().catch((error) => {
    if (documentWentAway(error)) return false;
    throw error;
  }), what, deadlineMs);
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

async function driverReady(url) {
  try {
    const response = await fetch(`${url}/status`);
    return response.ok;
  } catch {
    return false;
  }
}

// A program copy in a fresh folder, with a launcher that records its exit code.
export async function prepareCopy() {
  const dir = await mkdtemp(join(tmpdir(), 'velto-e2e-'));
  await copyFile(PROGRAM, join(dir, 'velto'));
  await chmod(join(dir, 'velto'), 0o755);
  const launcher = join(dir, 'launch.sh');
  await writeFile(launcher,
    '#!/bin/sh\n"$(dirname "$0")/velto" "$@"\necho $? > "$(dirname "$0")/exit-code"\n');
  await chmod(launcher, 0o755);
  const run = join(dir, 'run');
  await mkdir(run, { mode: 0o700 });
  // The file chooser opens in the working folder's view rather than on its
  // recent files, so a typed path needs no change of view first.
  const settings = join(dir, 'config', 'glib-2.0', 'settings');
  await mkdir(settings, { recursive: true });
  await writeFile(join(settings, 'keyfile'), "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
  const env = {
    ...process.env,
    VELTO_AUTOMATION: '1',
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_RUNTIME_DIR: run,
    GSETTINGS_BACKEND: 'keyfile',
    NO_AT_BRIDGE: '1',
  };
  return { dir, launcher, env };
}

// The driver does not wait for page loads, so that a test can watch a new
// document from its start; startVelto and reload wait for the load themselves.
export function sessionCapabilities(launcher) {
  return new Capabilities({
    'webkitgtk:browserOptions': { binary: launcher, args: [] },
    pageLoadStrategy: 'none',
  });
}

// `prepare(copy)` may add files to the copy's folders before the program starts.
export async function startVelto({ prepare } = {}) {
  const copy = await prepareCopy();
  if (prepare) await prepare(copy);
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
    env: copy.env, stdio: ['ignore', 'ignore', 'inherit'],
  });
  await until(() => driverReady(url), 'WebKitWebDriver');
  const capabilities = sessionCapabilities(copy.launcher);
  const driver = await WebDriver.createSession(new Executor(new HttpClient(url)), capabilities);
  await driver.manage().setTimeouts({ script: 60000 });
  const app = new Velto(copy, driver, driverProcess);
  await app.pageLoaded();
  return app;
}

class Velto {
  constructor(copy, driver, driverProcess) {
    Object.assign(this, copy);
    this.driver = driver;
    this.driverProcess = driverProcess;
  }

  script(body, ...args) {
    return this.driver.executeScript(body, ...args);
  }

  // The document has loaded and its bridge is there. At start and after a
  // reload the document this probes may still be the one going away.
  pageLoaded() {
    return untilNewDocument(() => this.script('return document.readyState === "complete" && !!window.__VELTO__'),
      'the page and its bridge');
  }

  // The sidebar is drawn and the splash has gone. The sidebar and the splash
  // mount together, so this cannot hold before the page has drawn.
  screenReady() {
    return until(() => this.script(
      'return !!document.querySelector("nav button[title]") && !document.querySelector(".splash-container")'),
    'the sidebar without the splash', 30000);
  }

  // Reloads the page and waits for the new document: a marker set on the old
  // one must be gone, since the driver's refresh can return before the reload
  // has replaced the document. `first`, a script, runs in the new document as
  // soon as it is there, before the page has loaded (sessions do not wait for
  // loads), in the same call that finds the marker gone.
  async reload(first = '') {
    await this.script('window.__beforeReload = true');
    await this.driver.navigate().refresh();
    await untilNewDocument(() => this.script(`if (window.__beforeReload) return false; ${first}; return true;`),
      'the new document');
    await this.pageLoaded();
  }

  // Calls a command through window.__VELTO__.invoke: {ok} or {error, type}.
  invoke(name, args) {
    return this.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__VELTO__.invoke(arguments[0], arguments[1]).then(
        (ok) => done({ ok }), (error) => done({ error, type: typeof error }));`, name, args);
  }

  // Starts a command without waiting for its answer, which lands in
  // window.__answers[key].
  invokeLater(key, name, args) {
    return this.script(`
      window.__answers = window.__answers || {};
      window.__VELTO__.invoke(arguments[1], arguments[2]).then(
        (ok) => { window.__answers[arguments[0]] = { ok }; },
        (error) => { window.__answers[arguments[0]] = { error }; });`, key, name, args);
  }

  answer(key) {
    return until(() => this.script('return (window.__answers || {})[arguments[0]]', key),
      `the answer of ${key}`, 30000);
  }

  // Starts the same program copy again, with its files and web data from the
  // last run, under a new driver session, once the last one has ended.
  async restart() {
    await this.driver.quit().catch(() => {});
    this.driverProcess.kill();
    await rm(join(this.dir, 'exit-code'), { force: true });
    const port = await freePort();
    const url = `http://127.0.0.1:${port}`;
    this.driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
      env: this.env, stdio: ['ignore', 'ignore', 'inherit'],
    });
    await until(() => driverReady(url), 'WebKitWebDriver');
    this.driver = await WebDriver.createSession(new Executor(new HttpClient(url)),
      sessionCapabilities(this.launcher));
    await this.driver.manage().setTimeouts({ script: 60000 });
    await this.pageLoaded();
  }

  async exitCode() {
    const text = await until(() => readFile(join(this.dir, 'exit-code'), 'utf8').catch(() => ''),
      'the program to end');
    return Number(text.trim());
  }

  // The programs still running from this copy, by process id.
  async ownProcesses() {
    const program = join(this.dir, 'velto');
    const ids = [];
    for (const entry of await readdir('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      const exe = await readlink(`/proc/${entry}/exe`).catch(() => '');
      if (exe === program) ids.push(Number(entry));
    }
    return ids;
  }

  // The program itself, not one of its image workers, which it starts from
  // its own executable.
  async mainProcess() {
    const ids = await this.ownProcesses();
    const parentOf = async (id) => Number((await readFile(`/proc/${id}/stat`, 'utf8')).replace(/^.*\) /s, '').split(' ')[1]);
    const main = [];
    for (const id of ids) if (!ids.includes(await parentOf(id).catch(() => 0))) main.push(id);
    return main;
  }

  async stop() {
    await this.driver.quit().catch(() => {});
    this.driverProcess.kill();
    for (const id of await this.ownProcesses()) {
      try { process.kill(id, 'SIGKILL'); } catch { /* already gone */ }
    }
    await rm(this.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}
