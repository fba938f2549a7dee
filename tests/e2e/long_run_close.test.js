// A close late in a long run: the run's log, which grows with each file, keeps
// every file handled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startVelto, until } from './support/velto.js';
import { closeByWindowManager, oneWholeLog, outputs, smallPhotos } from './support/run.js';

const COUNT = 1500;

test('a close after a thousand files of a long run keeps every file in the run log', async () => {
  const app = await startVelto();
  try {
    const { screen, out } = await smallPhotos(app, COUNT, 'long');
    await screen.click('[data-start]');
    await until(async () => (await outputs(out)).written.length >= 1000, 'a thousand files written', 200000);
    // The log holds each file from the moment it is written.
    const written = (await outputs(out)).written.length;
    const [growing] = (await app.invoke('get_processing_logs', { offset: 0, limit: 1 })).ok;
    assert.ok(growing && growing.successfulFiles >= written, `${growing?.successfulFiles} of ${written} in the log`);
    await closeByWindowManager();
    assert.equal(await app.exitCode(), 0);
    const log = await oneWholeLog(app, out, COUNT);
    assert.ok(log.processedFiles >= 1000 && log.processedFiles < COUNT, `cut short: ${log.processedFiles}`);
  } finally {
    await app.stop();
  }
});
