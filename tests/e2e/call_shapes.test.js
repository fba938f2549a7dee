// Calls of shapes no screen sends, posted straight to the page's message
// handler in the real window: each gets an answer and the program lives on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startVelto } from './support/velto.js';

let app;
before(async () => { app = await startVelto(); });
after(async () => { await app?.stop(); });

// Posts each text as it is, bypassing the bridge script's JSON.stringify, and
// gives the replies' envelopes.
function postTexts(build) {
  return app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const deep = (levels, inner = '') => '['.repeat(levels) + inner + ']'.repeat(levels);
    const texts = (${build})(deep);
    (async () => {
      const replies = [];
      for (const text of texts) {
        // Every answer comes back on the message's error channel, as text.
        try {
          replies.push({ resolved: await window.webkit.messageHandlers.velto.postMessage(text) });
        } catch (error) {
          replies.push(JSON.parse(error.message));
        }
      }
      return replies;
    })().then(done, (error) => done(String(error)));`);
}

test('a call nested a million levels deep is refused where it is read, and the program lives', async () => {
  const replies = await postTexts(`(deep) => [
    '{"name":"check_dir_exists","args":{"path":' + deep(1e6) + '}}',
    '{"args":{"ignored":' + deep(1e6, '{}') + '},"name":"get_platform_info"}',
    '{"name":"check_dir_exists","args":' + deep(1e6) + '}',
    deep(1e6),
  ]`);
  assert.deepEqual(replies, [
    { error: 'invalid args `path` for command `check_dir_exists`: nested deeper than 64 levels' },
    { ok: 'linux' },
    { error: 'invalid args `path` for command `check_dir_exists`: command check_dir_exists missing required key path' },
    { error: "The call's JSON is nested deeper than 64 levels" },
  ]);
  assert.deepEqual(await app.invoke('get_platform_info', {}), { ok: 'linux' });
});

test('a lone surrogate makes the call invalid JSON, not a call without a name', async () => {
  const answers = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const lone = String.fromCharCode(0xd800);
    const call = (name, args) => window.__VELTO__.invoke(name, args).then(
      (ok) => ({ ok }), (error) => ({ error }));
    Promise.all([
      call('check_dir_exists', { path: '/tmp' + lone }),
      call('get_platform_info', { [lone]: 1 }),
      call('get_platform' + lone, {}),
    ]).then(done, (error) => done(String(error)));`);
  assert.equal(answers.length, 3);
  for (const answer of answers) {
    assert.match(answer.error ?? '', /^The call's JSON is not valid: parse error at line 1, column \d+: .*surrogate U\+D800/,
      JSON.stringify(answer));
  }
});

test('a number too large for a double fails only the argument that reads it; nesting counts from the arguments', async () => {
  const replies = await postTexts(`(deep) => [
    '{"name":"get_platform_info","args":{"junk":1e999}}',
    '{"args":{"a":1e999},"name":"Process_image"}',
    '{"name":"get_processing_logs","args":{"offset":"0","limit":1e999}}',
    '{"name":"get_processing_logs","args":{"offset":0,"limit":-1e999}}',
    '{"name":"check_dir_exists","args":[1e999]}',
    '{"name":"check_dir_exists","args":{"path":' + deep(63) + '}}',
    '{"name":"check_dir_exists","args":{"path":' + deep(64) + '}}',
  ]`);
  const prefix = 'invalid args `path` for command `check_dir_exists`: ';
  assert.deepEqual(replies, [
    { ok: 'linux' },
    { error: 'Command Process_image not found' },
    { error: 'invalid args `offset` for command `get_processing_logs`: invalid type: string "0", expected i64' },
    { error: "invalid args `limit` for command `get_processing_logs`: number overflow parsing '-1e999'" },
    { error: `${prefix}command check_dir_exists missing required key path` },
    { error: `${prefix}invalid type: sequence, expected a string` },
    { error: `${prefix}nested deeper than 64 levels` },
  ]);
});

test('a call text is read whole, a NUL byte included, and a huge number only where the grammar reads one', async () => {
  const replies = await postTexts(`() => [
    '{"name":"get_platform_info","args":{"offset":0,"limit":1}}\\u0000garbage',
    '{"name":"check_dir_exists","args":{"path":"/\\u0000"}}',
    '{"name":"check_dir_exists","args":{"path":1e999,"path":"/"}}',
    '{"name":"check_dir_exists","args":{"path":"/","path":1e999}}',
    // Each huge number fails as the ordinary one after it does.
    '{"name":"get_processing_logs","args":{"offset":0,"limit":10,"x":01e999}}',
    '{"name":"get_processing_logs","args":{"offset":0,"limit":10,"x":010000}}',
    '{"name":"x","args":{"x":1.e999}}', '{"name":"x","args":{"x":1.e000}}',
    '{"name":"x","args":{"x":-.5e999}}', '{"name":"x","args":{"x":-.5e000}}',
    '{"name":"x","args":1e999e1}', '{"name":"x","args":1e000e1}',
    '{"name":"x","args":{"a" 1e999}}', '{"name":"x","args":{"a" 10000}}',
  ]`);
  const invalid = "The call's JSON is not valid: parse error at line 1, column ";
  assert.deepEqual(replies.slice(0, 4), [
    { error: `${invalid}59: syntax error while parsing value - invalid literal` },
    { error: `${invalid}45: syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000` },
    { ok: true },
    { error: "invalid args `path` for command `check_dir_exists`: number overflow parsing '1e999'" },
  ]);
  const pairs = replies.slice(4);
  assert.equal(pairs.length, 10);
  for (let i = 0; i < pairs.length; i += 2) {
    assert.deepEqual(pairs[i], pairs[i + 1]);
    assert.ok(pairs[i].error?.startsWith(invalid), JSON.stringify(pairs[i]));
  }
  assert.deepEqual(pairs[8], { error: `${invalid}29: syntax error while parsing object separator - unexpected number literal; expected ':'` });
});

test('a huge number right after another number is no part of it: the text is refused where it stands', async () => {
  const replies = await postTexts(`() => [
    '{"name":"check_dir_exists","args":{"path":15-1e999}}',
    '{"name":"check_dir_exists","args":{"path":1e85-2E+400}}',
    '{"name":"check_dir_exists","args":{"path":[-1e999, 2, {"a": 1e999}]}}',
  ]`);
  const invalid = "The call's JSON is not valid: parse error at line 1, column ";
  assert.deepEqual(replies, [
    { error: `${invalid}50: syntax error while parsing object - unexpected number literal; expected '}'` },
    { error: `${invalid}53: syntax error while parsing object - unexpected number literal; expected '}'` },
    { error: "invalid args `path` for command `check_dir_exists`: number overflow parsing '-1e999'" },
  ]);
});
