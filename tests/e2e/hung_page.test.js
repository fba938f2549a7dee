// A page that stops answering during a run: the program still ends on a
// close, with the run's log whole.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startVelto, until } from './support/velto.js';
import { closeByWindowManager, invokeBeside, oneWholeLog, outputs, smallPhotos, webProcesses } from './support/run.js';

const COUNT = 300;

test('a page that stops answering during a run keeps every file in the run log', async () => {
  const app = await startVelto();
  try {
    const { screen, out } = await smallPhotos(app, COUNT, 'hung');
    await screen.click('[data-start]');
    await until(async () => (await outputs(out)).written.length >= 20, 'twenty files written', 120000);
    // A script that takes the page's one thread for good, once the call after
    // it has returned. Its first step saves a profile, which shows from
    // outside that the page is in it.
    await app.script(`const setting = arguments[0];
      setTimeout(() => {
        window.__VELTO__.invoke('save_setting', { setting });
        for (;;);
      }, 200);`, await hungMarker(app));
    await until(async () => (await invokeBeside(app, 'get_settings_overview', {})).ok?.some((p) => p.name === 'hung'),
      'the page to be stuck');
    await closeByWindowManager();
    assert.equal(await app.exitCode(), 0);
    const log = await oneWholeLog(app, out, COUNT);
    assert.ok(log.processedFiles >= 20 && log.processedFiles < COUNT, `cut short: ${log.processedFiles}`);
  } finally {
    // The stuck page's web process ends by itself a while after the program.
    for (const id of await webProcesses(app)) process.kill(id, 'SIGKILL');
    await app.stop();
  }
});

// A profile named "hung", from the stored one's values.
async function hungMarker(app) {
  const [first] = (await app.invoke('get_settings_overview', {})).ok;
  const { id: _i, created_at: _c, updated_at: _u, ...values } = (await app.invoke('get_setting_detail', { settingId: first.id })).ok;
  return { ...values, name: 'hung', description: 'the page stops here' };
}
