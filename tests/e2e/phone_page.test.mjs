// The phone upload page in headless Chromium against the real upload server,
// started through velto-invoke on 127.0.0.1 and a free port. Faults are
// injected by intercepting the page's requests.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { closeSync, copyFileSync, ftruncateSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const invokeBinary = process.env.VELTO_INVOKE ?? path.join(here, '../../build/velto-invoke');

// velto-invoke in line mode, run from a folder of its own so that its
// uploads folder is a fresh one.
class Invoker {
  constructor() {
    this.dir = mkdtempSync(path.join(tmpdir(), 'velto-phone-'));
    const binary = path.join(this.dir, 'velto-invoke');
    copyFileSync(invokeBinary, binary);
    this.child = spawn(binary, [], {
      cwd: this.dir,
      env: { ...process.env, VELTO_UPLOAD_HOST: '127.0.0.1' },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.waiting = [];
    this.events = [];
    createInterface({ input: this.child.stdout }).on('line', (line) => this.waiting.shift()?.(line));
    createInterface({ input: this.child.stderr }).on('line', (line) => {
      const match = /^event (\S+) (.*)$/.exec(line);
      if (match) this.events.push({ name: match[1], payload: JSON.parse(match[2]) });
    });
  }

  call(name, args = {}) {
    return new Promise((resolve, reject) => {
      this.waiting.push((line) => {
        if (line.startsWith('ok ')) resolve(JSON.parse(line.slice(3)));
        else reject(new Error(line));
      });
      this.child.stdin.write(`${name} ${JSON.stringify(args)}\n`);
    });
  }

  async close() {
    this.child.stdin.end();
    await new Promise((resolve) => this.child.once('exit', resolve));
    rmSync(this.dir, { recursive: true, force: true });
  }
}

function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The access token, read the way a phone reads it: from the QR code.
async function tokenFromQrCode(invoker) {
  const url = await invoker.call('get_server_qr_code');
  const file = path.join(invoker.dir, 'qr.png');
  writeFileSync(file, Buffer.from(url.replace('data:image/png;base64,', ''), 'base64'));
  const address = execFileSync('zbarimg', ['-q', '--raw', file], { stdio: ['ignore', 'pipe', 'ignore'] })
    .toString()
    .trim();
  return new URL(address).searchParams.get('t');
}

const photo = (name, size = 1000, mimeType = 'image/jpeg') => ({
  name,
  mimeType,
  buffer: Buffer.alloc(size, name.length),
});

// A file of `size` bytes on disk that takes no room: large files go to the
// browser by path, not inside one protocol message.
function sparseFile(dir, name, size) {
  const file = path.join(dir, name);
  const fd = openSync(file, 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
  return file;
}

let invoker;
let port;
let token;
let browser;
let userDataDir;
let page;

before(async () => {
  invoker = new Invoker();
  port = await freePort();
  await invoker.call('start_http_server', { port });
  token = await tokenFromQrCode(invoker);
  userDataDir = mkdtempSync(path.join(tmpdir(), 'velto-chromium-'));
  browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
  await invoker?.call('stop_http_server').catch(() => {});
  await invoker?.close();
  rmSync(userDataDir, { recursive: true, force: true });
});

beforeEach(async () => {
  page = await browser.newPage();
  // Every text a file's status chip is changed to, in order.
  await page.addInitScript(() => {
    window.statusHistory = [];
    new MutationObserver((records) => {
      for (const r of records) {
        const chip = r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : r.target;
        if (chip?.classList?.contains('file-status')) window.statusHistory.push(chip.textContent);
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(`http://127.0.0.1:${port}/?t=${token}`);
});

afterEach(async () => {
  await page.close();
});

const text = (selector) => page.locator(selector).textContent();
const statuses = () => page.locator('#fileList .file-status').allTextContents();
const waitForText = (selector, expected) =>
  page.waitForFunction(
    ([s, e]) => document.querySelector(s)?.textContent === e,
    [selector, expected],
  );
const choose = (files) => page.setInputFiles('#fileInput', files);

// The page's timers run on a fake clock from here on, paused from the start,
// so that retry pauses pass only when the test moves the clock. The clock
// keeps its log across the reload: the new document starts paused too.
async function fakeClock() {
  const start = Date.now();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 60_000);
  await page.reload();
}

test('the page loads with nothing chosen', async () => {
  assert.equal(await page.title(), 'Photo Upload - Velto');
  assert.equal(await text('h1'), 'Photo Upload');
  assert.equal(await text('#uploadBtn'), 'Select Photos to Upload');
  assert.equal(await page.locator('#uploadBtn').isDisabled(), true);
  assert.match(await text('#uploadArea'), /Tap to select photos/);
});

test('choosing files checks type, size and emptiness', async () => {
  await choose([photo('a.jpg', 2_000_000), photo('b.txt', 10, 'text/plain'), photo('c.png', 0, 'image/png')]);
  assert.equal(await text('#statusMessage'), '❌ c.png: Empty file detected. Please select a valid image file.');
  assert.match(await page.locator('#statusMessage').getAttribute('class'), /status-error/);
  assert.deepEqual(await page.locator('#fileList .file-name').allTextContents(), ['a.jpg']);
  assert.deepEqual(await statuses(), ['Ready']);
  assert.equal(await text('#uploadBtn'), 'Upload 1 Photo');

  await choose([sparseFile(invoker.dir, 'big.jpg', 25_000_000)]);
  assert.equal(await text('#statusMessage'), '❌ big.jpg: File too large (23.8MB). Maximum size is 20MB.');
  assert.equal(await text('#uploadBtn'), 'Select Photos to Upload');

  await choose([photo('b.txt', 10, 'text/plain')]);
  assert.equal(
    await text('#statusMessage'),
    '❌ b.txt: Unsupported file format. Please select JPEG, PNG, GIF, BMP, WebP, or TIFF images.',
  );

  // A name the browser gives no type is judged by its ending, in any case;
  // mark-up in a name stays text.
  await choose([photo('scan.TIF', 10, ''), photo('<b>x</b> & y.png', 10, 'image/png')]);
  assert.deepEqual(await page.locator('#fileList .file-name').allTextContents(), ['scan.TIF', '<b>x</b> & y.png']);
  assert.equal(await page.locator('#fileList b').count(), 0);
  assert.equal(await text('#uploadBtn'), 'Upload 2 Photos');
});

test('photos are uploaded to the server one request each', async () => {
  const before = (await invoker.call('get_uploaded_files')).length;
  const files = [photo('first.jpg', 3000), photo('second.png', 5000, 'image/png')];
  await choose(files);
  await page.click('#uploadBtn');
  await waitForText('#statusMessage', '✅ Successfully uploaded 2 photos! Check your Velto app to view them.');
  assert.equal(await page.locator('#fileList .file-item').count(), 0);
  assert.equal(await text('#uploadBtn'), 'Select Photos to Upload');
  assert.deepEqual(
    (await page.evaluate(() => window.statusHistory)).filter((s) => s === 'Uploaded ✓'),
    ['Uploaded ✓', 'Uploaded ✓'],
  );
  assert.equal(await page.locator('#progressFill').evaluate((e) => e.style.width), '100%');

  const records = (await invoker.call('get_uploaded_files')).slice(0);
  assert.equal(records.length, before + 2);
  for (const file of files) {
    const record = records.find((r) => r.filename === file.name);
    assert.ok(record, file.name);
    assert.deepEqual(readFileSync(record.file_path), file.buffer);
  }
  const uploaded = invoker.events.filter((e) => e.name === 'file-uploaded').map((e) => e.payload.filename);
  assert.deepEqual(uploaded.slice(-2), ['first.jpg', 'second.png']);
});

test('a server error is retried twice, then reported', async () => {
  let requests = 0;
  await page.route('**/upload?*', (route) => {
    requests++;
    return route.fulfill({ status: 500, body: '' });
  });
  await fakeClock();
  await choose([photo('fails.jpg')]);
  await page.click('#uploadBtn');
  for (const retry of ['Retrying... (1/2)', 'Retrying... (2/2)']) {
    await waitForText('#fileList .file-status', retry);
    await page.clock.runFor(1000);
  }
  await waitForText(
    '#statusMessage',
    '❌ Upload failed completely. Please check your internet connection and try again.',
  );
  assert.equal(requests, 3);
  assert.deepEqual(await page.evaluate(() => window.statusHistory), [
    'Retrying... (1/2)',
    'Retrying... (2/2)',
    'Server Error ✗',
  ]);
  assert.equal(await page.locator('.file-item').getAttribute('data-tooltip'), 'Server encountered an error');
  // Nothing succeeded: the photo stays offered.
  assert.equal(await text('#uploadBtn'), 'Upload 1 Photo');
});

test('a failed connection is retried after growing pauses, then reported', async () => {
  let requests = 0;
  await page.route('**/upload?*', (route) => {
    requests++;
    return route.abort('failed');
  });
  await fakeClock();
  await choose([photo('offline.jpg')]);
  await page.click('#uploadBtn');
  // Pauses of 1 s, then 2 s: a moment short of each, no new attempt yet.
  for (const [retry, pause] of [['Retrying... (1/2)', 1000], ['Retrying... (2/2)', 2000]]) {
    await waitForText('#fileList .file-status', retry);
    const attempts = requests;
    await page.clock.runFor(pause - 100);
    assert.equal(requests, attempts, `no attempt before the ${pause} ms pause ends`);
    await page.clock.runFor(100);
  }
  await waitForText('#fileList .file-status', 'Connection Failed ✗');
  assert.equal(requests, 3);
  assert.equal(
    await page.locator('.file-item').getAttribute('data-tooltip'),
    'Cannot connect to server. Please check if the app is running and try again.',
  );
  const log = await page.evaluate(() => window.statusHistory);
  assert.deepEqual(log, ['Retrying... (1/2)', 'Retrying... (2/2)', 'Connection Failed ✗']);
});

test('a refused photo beside a stored one is a partial success', async () => {
  let requests = 0;
  await page.route('**/upload?*', (route) => {
    requests++;
    return requests === 2 ? route.fulfill({ status: 413, body: '' }) : route.continue();
  });
  await choose([photo('kept.jpg'), photo('refused.jpg')]);
  await page.click('#uploadBtn');
  await waitForText(
    '#statusMessage',
    '⚠️ Partial success: 1 photo uploaded, 1 failed. Check individual file status for details.',
  );
  assert.deepEqual(
    (await page.evaluate(() => window.statusHistory)).filter((s) => s !== 'Ready'),
    ['Uploaded ✓', 'File Too Large ✗'],
  );
  assert.equal(await page.locator('#fileList .file-item').count(), 0);
});

test('a cancel while a photo is sending stops the run', async () => {
  const seen = [];
  let holdSecond;
  const secondHeld = new Promise((resolve) => (holdSecond = resolve));
  await page.route('**/upload?*', (route) => {
    seen.push(route.request().postDataBuffer()?.includes('two.jpg') ? 'two' : 'other');
    if (seen.length === 2) {
      holdSecond();
      return; // left hanging until the page aborts it
    }
    return route.continue();
  });
  await choose([photo('one.jpg'), photo('two.jpg'), photo('three.jpg')]);
  await page.click('#uploadBtn');
  await secondHeld;
  assert.equal(await text('#uploadBtn'), 'Cancel Upload');
  await page.click('#uploadBtn');
  assert.equal(await page.locator('#fileList .file-item').count(), 0);
  assert.equal(await text('#statusMessage'), '❌ Upload cancelled by user');
  assert.equal(await page.locator('#progressBar').isVisible(), false);
  await page.waitForFunction(() => document.querySelector('#uploadBtn').textContent === 'Select Photos to Upload');
  await page.waitForTimeout(300);
  assert.deepEqual(seen, ['other', 'two']);
});

test('a cancel during a retry pause makes no further attempt', async () => {
  let requests = 0;
  await page.route('**/upload?*', (route) => {
    requests++;
    return route.fulfill({ status: 503, body: '' });
  });
  await fakeClock();
  await choose([photo('pause.jpg')]);
  await page.click('#uploadBtn');
  await waitForText('#fileList .file-status', 'Retrying... (1/2)');
  await page.click('#uploadBtn');
  await page.clock.runFor(5000);
  await page.waitForFunction(() => document.querySelector('#uploadBtn').textContent === 'Select Photos to Upload');
  assert.equal(requests, 1);
  assert.equal(await text('#statusMessage'), '❌ Upload cancelled by user');
  assert.equal(await text('#uploadBtn'), 'Select Photos to Upload');
});

test('the page without the token is refused by the server', async () => {
  await page.goto(`http://127.0.0.1:${port}/`);
  await choose([photo('no-token.jpg')]);
  await page.click('#uploadBtn');
  await waitForText('#fileList .file-status', 'Upload Failed ✗ (403)');
  // The server's reason, as its answer's body gives it.
  assert.equal(
    await page.locator('.file-item').getAttribute('data-tooltip'),
    'The access token is missing or wrong: open the address of the QR code',
  );
});
