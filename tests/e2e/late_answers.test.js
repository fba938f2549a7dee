// Answers that arrive long after their call, in the real window. The web
// engine lets go of the script context its messages arrive in once no message
// has come for about ten seconds, and makes a new one for the next; an answer
// that lands after that, among the calls and events that end a file of a
// processing run, must reach the page and leave the program running.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startVelto, sleep, until } from './support/velto.js';
import { pickerFocused, pressKeys } from './support/picker.js';

// Longer than the engine keeps an idle message context, with a second to spare
// for its once-a-second check.
const ENGINE_IDLE_MS = 12000;

let app;
let blob;
before(async () => {
  app = await startVelto();
  blob = join(app.dir, 'blob.bin');
  await writeFile(blob, randomBytes(4 << 20));
});
after(async () => { await app?.stop(); });

test('late answers reach the page across the engine replacing its message context', async () => {
  const [program] = await app.ownProcesses();
  await app.script(`
    window.__events = [];
    window.__VELTO__.listen('late-answer-test', (e) => window.__events.push(e.payload));`);
  await until(() => app.invoke('shell:event.emit', { event: 'late-answer-test', payload: 0 })
    .then(() => app.script('return window.__events.length > 0')), 'the listener');

  // Large answers, as the library's thumbnails and previews are, fill the
  // page's side with text just before the message context goes idle.
  const largeAnswers = (count) => `Promise.all(Array.from({ length: ${count} }, () =>
    window.__VELTO__.invoke('read_file_as_base64', { filePath: ${JSON.stringify(blob)} })
      .then((text) => text.length, (e) => String(e))))`;
  const encodedLength = 4 * Math.ceil((4 << 20) / 3);
  for (let round = 1; round <= 3; round++) {
    const lengths = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      ${largeAnswers(10)}.then(done, (e) => done(String(e)));`);
    assert.deepEqual(lengths, Array(10).fill(encodedLength));
    await app.invokeLater(`picker${round}`, 'open_folder_dialog', {});
    await pickerFocused();
    await sleep(ENGINE_IDLE_MS);
    // What the page does as a file of a run ends: a status write and the
    // next file's, an event, quick calls, all in flight as the answer lands.
    await app.script(`
      const call = (name, args) => window.__VELTO__.invoke(name, args).catch((e) => e);
      window.__burst = Promise.all([
        call('update_file_processing_status', { filepath: '/nowhere/a.jpg', status: 'completed' }),
        call('shell:event.emit', { event: 'late-answer-test', payload: arguments[0] }),
        call('get_platform_info', {}),
        call('update_file_processing_status', { filepath: '/nowhere/b.jpg', status: 'processing' }),
        call('get_all_file_items', {}),
        ${largeAnswers(10)},
      ]).then((answers) => { window.__burstDone = answers; });`, round);
    pressKeys('Escape');
    assert.deepEqual(await app.answer(`picker${round}`), { error: 'No folder selected' });
    const burst = await until(() => app.script('return window.__burstDone'), 'the other calls');
    assert.deepEqual(burst.slice(0, 3), [null, null, 'linux']);
    assert.deepEqual(burst[5], Array(10).fill(encodedLength));
    assert.ok(await until(() => app.script('return window.__events.includes(arguments[0])', round),
      `event ${round}`));
  }
  assert.deepEqual(await app.invoke('get_platform_info', {}), { ok: 'linux' });
  assert.deepEqual(await app.ownProcesses(), [program]);
});
