// The pickers, driven with xdotool in the real GTK file chooser, and the
// opener, through a stand-in default application registered for the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { startVelto, until } from './support/velto.js';
import { pickerFocused, pressKeys, typePath } from './support/picker.js';

let app;
let files;


// Registers a default application for folders and web addresses that writes
// what it was asked to open into a file.
async function registerRecorder(copy) {
  const applications = join(copy.env.XDG_DATA_HOME, 'applications');
  await mkdir(applications, { recursive: true });
  const recorder = join(copy.dir, 'record-open');
  await writeFile(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(copy.dir, 'opened')}"\n`);
  await chmod(recorder, 0o755);
  await writeFile(join(applications, 'velto-test-recorder.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Recorder', `Exec=${recorder} %u`,
    'MimeType=inode/directory;x-scheme-handler/http;x-scheme-handler/https;', '',
  ].join('\n'));
  await writeFile(join(applications, 'mimeapps.list'), [
    '[Default Applications]', 'inode/directory=velto-test-recorder.desktop',
    'x-scheme-handler/http=velto-test-recorder.desktop',
    'x-scheme-handler/https=velto-test-recorder.desktop', '',
  ].join('\n'));
}

before(async () => {
  app = await startVelto({ prepare: registerRecorder });
  files = join(app.dir, 'pictures');
  await mkdir(join(files, 'chosen folder'), { recursive: true });
  await writeFile(join(files, 'holiday.JPG'), 'not really a picture');
});
after(async () => { await app?.stop(); });

// Starts a picker command and waits until its dialog has the keyboard.
async function openPicker(key, name, args) {
  await app.invokeLater(key, name, args);
  await pickerFocused();
}

test('a cancelled folder picker answers "No folder selected", with or without a start folder',
  async () => {
    for (const [key, args] of [['none', {}], ['empty', { defaultPath: '' }], ['start', { defaultPath: files }]]) {
      await openPicker(key, 'open_folder_dialog', args);
      pressKeys('Escape');
      assert.deepEqual(await app.answer(key), { error: 'No folder selected' }, key);
    }
  });

test('the folder picker answers the chosen folder', async () => {
  const folder = join(files, 'chosen folder');
  await openPicker('folder', 'open_folder_dialog', { defaultPath: folder });
  pressKeys('alt+o');
  assert.deepEqual(await app.answer('folder'), { ok: folder });
});

test('the file picker answers [] when cancelled and the chosen file otherwise', async () => {
  await openPicker('cancelled', 'open_file_dialog', { defaultPath: files });
  pressKeys('Escape');
  assert.deepEqual(await app.answer('cancelled'), { ok: [] });

  const file = join(files, 'holiday.JPG');
  await openPicker('chosen', 'open_file_dialog', {});
  typePath(file);
  assert.deepEqual(await app.answer('chosen'), { ok: [file] });
});

test('the opener hands folders and addresses to the default application', async () => {
  assert.deepEqual(await app.invoke('open_output_folder', { path: files }), { ok: null });
  assert.deepEqual(await app.invoke('open_url_in_browser', { url: 'https://example.org/a?b=1' }),
    { ok: null });
  const opened = await until(async () => {
    const text = await readFile(join(app.dir, 'opened'), 'utf8').catch(() => '');
    return text.split('\n').filter(Boolean).length >= 2 && text;
  }, 'the recorder');
  const lines = opened.split('\n').filter(Boolean);
  assert.ok(lines.includes('https://example.org/a?b=1'), opened);
  // A desktop entry's %u gets a local file as its path or as its file URI.
  assert.ok(lines.includes(files) || lines.includes(pathToFileURL(files).href), opened);
});

test('either opener takes a path or a URL', async () => {
  const folder = join(files, 'chosen folder');
  const address = 'https://example.org/given-as-a-folder';
  assert.deepEqual(await app.invoke('open_output_folder', { path: address }), { ok: null });
  assert.deepEqual(await app.invoke('open_url_in_browser', { url: folder }), { ok: null });
  const opened = await until(async () => {
    const lines = (await readFile(join(app.dir, 'opened'), 'utf8').catch(() => '')).split('\n');
    return lines.includes(address) &&
      (lines.includes(folder) || lines.includes(pathToFileURL(folder).href)) && lines;
  }, 'the recorder to get both');
  assert.ok(opened);
});

test('opener failures carry their prefix and a cause', async () => {
  const missing = await app.invoke('open_output_folder', { path: join(app.dir, 'no such folder') });
  assert.equal(missing.type, 'string');
  assert.ok(missing.error.startsWith('Failed to open folder: '), missing.error);
  assert.ok(missing.error.length > 'Failed to open folder: '.length);
  const url = await app.invoke('open_url_in_browser', { url: 'not a url' });
  assert.ok(url.error.startsWith('Failed to open URL: '), url.error);
  assert.ok(url.error.length > 'Failed to open URL: '.length);
});
