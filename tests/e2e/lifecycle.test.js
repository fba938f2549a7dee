// Start and end of the program: one instance per session, a display it cannot
// open, and closing the window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { prepareCopy, startVelto, until } from './support/velto.js';

function runDirectly(program, env) {
  return new Promise((resolve) => {
    const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('exit', (code) => resolve({ code, stderr }));
  });
}

test('a second instance ends with exit code 1 while the first runs, and closing ends with 0',
  async () => {
    const app = await startVelto();
    try {
      const second = await runDirectly(join(app.dir, 'velto'), app.env);
      assert.equal(second.code, 1);
      assert.equal(second.stderr, '');
      assert.deepEqual(await app.invoke('get_platform_info', {}), { ok: 'linux' });

      // A picker holds a task's thread; closing does not wait for it.
      await app.invokeLater('picker', 'open_folder_dialog', {});
      await until(() => {
        try {
          return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^velto$'],
            { encoding: 'utf8' }).trim();
        } catch { return ''; }
      }, 'the picker');
      // The window may go before the script's own answer comes back.
      await app.invokeLater('close', 'close_window', {}).catch(() => {});
      assert.equal(await app.exitCode(), 0);
    } finally {
      await app.stop();
    }
  });

test('without a display start-up is a fatal error with exit code 101', async () => {
  const copy = await prepareCopy();
  try {
    const env = { ...copy.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const result = await runDirectly(join(copy.dir, 'velto'), env);
    assert.equal(result.code, 101);
    assert.match(result.stderr, /display/);
  } finally {
    await rm(copy.dir, { recursive: true, force: true });
  }
});

test('the page local storage lives in the data folder of the user and survives a restart', async () => {
  const dataHome = await mkdtemp(join(tmpdir(), 'velto-e2e-data-'));
  const useDataHome = (copy) => { copy.env.XDG_DATA_HOME = dataHome; };
  try {
    const first = await startVelto({ prepare: useDataHome });
    await first.script('localStorage.setItem("velto-e2e", "kept")');
    await first.invokeLater('close', 'close_window', {}).catch(() => {});
    assert.equal(await first.exitCode(), 0);
    await first.stop();

    const second = await startVelto({ prepare: useDataHome });
    try {
      assert.equal(await second.script('return localStorage.getItem("velto-e2e")'), 'kept');
    } finally {
      await second.stop();
    }
    const { stat } = await import('node:fs/promises');
    assert.ok((await stat(join(dataHome, 'com.tessaron.velto'))).isDirectory());
  } finally {
    await rm(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
});
