// Hostile input against one running program: a settings file nested too deep before the
// start, broken and greedy requests to the MCP port that every local process can reach, a
// media file that declares an absurd sample rate, chat services that answer too much, too
// deep, with a huge error, or never, and outside text too long for a log line. After all of
// them a dictation still lands in the focused window, the log has no overlong line and the
// program still runs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { writeToken } from '../driver/account_api.js';
import { chatReply, startChatApi, writeProviders } from '../driver/chat_api.js';
import {
  clipboardText, clipSeconds, micFifo, PasteProbe, setClipboard, setSinkMute, speak, speechClip, takeMicTurn,
} from '../driver/dictation.js';
import { alive, isMapped, LOOKUP_DEADLINE_MS, sleep, startQuorin, until, withDeadline } from '../driver/index.js';
import { dictationHome } from '../driver/models.js';

const MCP = { host: '127.0.0.1', port: 36058 };
// The request deadline of the MCP server: a slow client is dropped once it has passed.
const REQUEST_DEADLINE_MS = 10000;
const PARSE_FAILED = /^Failed to parse the request body as JSON: /;
const BODY_TOO_LONG = 'Failed to buffer the request body: length limit exceeded';
const MiB = 1024 * 1024;

const nested = (depth) => '['.repeat(depth) + ']'.repeat(depth);

// A PCM WAV of `bytes` bytes of a tone that declares `rate` samples a second.
function wavAt(rate, bytes) {
  const data = Buffer.alloc(bytes);
  for (let i = 0; i < bytes / 2; i += 1) data.writeInt16LE(Math.round(8000 * Math.sin(i / 3)), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + bytes, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20); // PCM
  head.writeUInt16LE(1, 22); // mono
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(bytes, 40);
  return Buffer.concat([head, data]);
}

// One request to the MCP port on a connection of its own: { status, headers, text }.
// `send(req)` writes the body (by default `body`, then the end); the connection is dropped
// once the answer has been read.
function request({ method = 'POST', path: target = '/message', headers = {}, body = '', send, localAddress,
  ms = LOOKUP_DEADLINE_MS } = {}) {
  let req;
  const exchange = new Promise((resolve, reject) => {
    req = http.request({ ...MCP, method, path: target, agent: false, localAddress,
      headers: method === 'POST' ? { 'Content-Type': 'application/json', ...headers } : headers });
    let answered = false;
    // A body the server refused may end in a reset once the answer is read.
    req.on('error', (err) => { if (!answered) reject(err); });
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        answered = true;
        resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString('utf8') });
      });
      res.on('error', reject);
    });
    if (send) send(req);
    else req.end(body);
  });
  return withDeadline(() => exchange, ms, `${method} ${target}`).finally(() => req.destroy());
}

const rpc = (payload, options = {}) => request({ body: typeof payload === 'string' ? payload : JSON.stringify(payload),
  ...options });

// The text of a request that never finishes, sent one byte a second.
const DRIP = `POST /message HTTP/1.1\r\nHost: 127.0.0.1:36058\r\nContent-Type: application/json\r\n`
  + `Content-Length: 200\r\n\r\n{"jsonrpc":"2.0","id":1,"method":"initialize"}`;

// A connection from `localAddress`; `closed` once the server has ended it, `answer` what it sent.
function connectClient(localAddress) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ ...MCP, localAddress });
    const client = { socket, answer: '', closed: false, sent: 0, timer: null };
    socket.setEncoding('utf8');
    socket.on('data', (d) => { client.answer += d; });
    const ended = () => {
      client.closed = true;
      clearInterval(client.timer);
    };
    socket.on('end', ended);
    socket.on('close', ended);
    socket.on('error', ended);
    socket.once('connect', () => resolve(client));
    socket.once('error', reject);
  });
}

function drip(client) {
  client.timer = setInterval(() => {
    if (!client.closed && client.sent < DRIP.length) client.socket.write(DRIP[client.sent++]);
  }, 1000);
  client.socket.write(DRIP[client.sent++]);
}

const named = (events, name) => events.filter(([n]) => n === name).map(([, payload]) => payload);

describe('hostile input against the running program', {
  skip: !micFifo && 'no test sound daemon: QUORIN_TEST_MIC_FIFO is unset (scripts/test starts one)',
}, () => {
  let q;
  let chat;
  let turn;
  let probe;
  let scratch;
  let deepSettings;
  const settingsFile = () => path.join(q.dataDir, 'ui_settings.json');

  before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-hostile-'));
    chat = await startChatApi();
    const { home, dataDir } = dictationHome('quorin-e2e-hostile-');
    writeToken(dataDir);
    writeProviders(dataDir, chat.baseUrl, 'k');
    fs.writeFileSync(path.join(dataDir, 'mcp_config.json'), '{"enabled": true, "port": 36058}');
    // Read at the start: it used to end every start in a crash of the reader's recursion.
    deepSettings = `{"x":${nested(60000)},"y":1}`;
    fs.writeFileSync(path.join(dataDir, 'ui_settings.json'), deepSettings);
    // The microphone pipe and the sink are shared with the other sound tests.
    turn = await takeMicTurn();
    setSinkMute(false);
    q = await startQuorin({ home, env: { LANG: 'zh_CN.UTF-8' } });
    assert.ok(await q.waitForLog('[MCP] 服务器启动成功\n', 20000), 'the MCP server started');
    assert.ok(await q.waitForLog('✅ transcribe-ready 事件已发送', 60000), 'the engines are loaded');
  });

  after(async () => {
    probe?.stop();
    await q?.stop();
    await chat?.stop();
    if (turn) {
      setSinkMute(false);
      await turn.release();
    }
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  test('a settings file nested 60,000 deep: the program starts on the defaults and keeps the file', async () => {
    assert.ok(/\[UI配置\] 解析配置文件失败: .*, 使用默认值\n/.test(q.logText()), 'the fallback is logged');
    assert.equal(fs.readFileSync(settingsFile(), 'utf8'), deepSettings, 'the file is left as it was');
    // Read again from the page: the defaults, whatever the file holds.
    const snapshot = await q.invoke('settings', 'get_system_settings_snapshot');
    assert.equal(snapshot.ok, true, JSON.stringify(snapshot.value));
    assert.deepEqual(snapshot.value.preference, {
      filter_filler_words: false, save_dataset: false, remove_trailing_period: false, convert_chinese_number: false,
      hold_to_record: true, floating_ball_enabled: true, mute_on_recording: false, keep_microphone_alive: false,
      keep_output_in_clipboard: false,
    }, 'the settings in use are the defaults');
  });

  test('MCP: a body nested 70,000 deep is answered as a broken body', async () => {
    const deep = await rpc(`{"jsonrpc":"2.0","id":${nested(70000)},"method":"initialize"}`);
    assert.equal(deep.status, 400, 'the answer of a broken body');
    assert.match(deep.text, PARSE_FAILED, 'the answer of a broken body');
  });

  test('MCP: an id past the doubles or the 64-bit integers is refused; one at their edge comes back unchanged',
    async () => {
      const cases = [
        { id: '1e400', status: 400, text: PARSE_FAILED },
        { id: '1180591620717411303424', status: 200, error: -32600 }, // 2^70
        { id: '-1180591620717411303424', status: 200, error: -32600 },
        { id: '18446744073709551615', status: 200, echoed: true }, // 2^64 - 1
        { id: '-9223372036854775808', status: 200, echoed: true }, // -2^63
      ];
      for (const c of cases) {
        const answer = await rpc(`{"jsonrpc":"2.0","id":${c.id},"method":"initialize"}`);
        assert.equal(answer.status, c.status, `id ${c.id}: ${answer.text}`);
        assert.ok(!Object.keys(answer.headers).some((h) => /exception/i.test(h)), `id ${c.id}: no exception header`);
        if (c.text) assert.match(answer.text, c.text, `id ${c.id}`);
        if (c.error) {
          assert.deepEqual(JSON.parse(answer.text), { jsonrpc: '2.0', error: { code: c.error, message: 'Invalid Request' } },
            `id ${c.id}`);
        }
        if (c.echoed) {
          assert.ok(answer.text.includes(`"id":${c.id},`), `id ${c.id} comes back as sent: ${answer.text.slice(0, 80)}`);
          assert.ok(answer.text.includes('"result":'), `id ${c.id}`);
        }
      }
    });

  test('MCP: a body announced past 1 MiB is refused from its head; a chunked one is cut at 1 MiB', async () => {
    // Nothing of the body is ever sent: only an answer from the head arrives before the
    // request deadline would end the connection.
    const announced = await request({ headers: { 'Content-Length': String(10 * 1000 * MiB) },
      send: (req) => req.flushHeaders(), ms: REQUEST_DEADLINE_MS / 2 });
    assert.equal(announced.status, 413, 'an announced body past the cap is refused');
    assert.equal(announced.text, BODY_TOO_LONG);
    assert.match(announced.headers.connection, /^close\b/, 'and its connection ends');

    const chunked = await request({
      send: (req) => {
        const piece = Buffer.alloc(64 * 1024, 0x20);
        for (let i = 0; i < 24; i += 1) req.write(piece); // 1.5 MiB of spaces
        req.end('{}');
      },
    });
    assert.equal(chunked.status, 413, 'a chunked body past the cap is refused');
    assert.equal(chunked.text, BODY_TOO_LONG);
    assert.match(chunked.headers.connection, /^close\b/, 'and its connection ends');
  });

  test('MCP: 70 connections of the user\'s own dripping a byte a second: past 64 they take places in reserve or '
    + 'the place of the longest waiting, /health answers every second, and the request deadline drops them',
  { timeout: 60000 }, async () => {
    const clients = [];
    try {
      for (let i = 0; i < 70; i += 1) clients.push(await connectClient('127.0.0.2'));
      for (const c of clients) drip(c);

      // Other clients are served meanwhile, each before the next probe is due.
      const started = Date.now();
      const probes = [];
      while (Date.now() - started < REQUEST_DEADLINE_MS) {
        const health = await request({ method: 'GET', path: '/health', ms: 2000 });
        probes.push(health.status === 200 && JSON.parse(health.text).status === 'ok');
        await sleep(1000 - ((Date.now() - started) % 1000));
      }
      assert.ok(probes.length >= 9 && probes.every(Boolean), `health probes: ${probes}`);
      const init = await rpc({ jsonrpc: '2.0', id: 1, method: 'initialize' }, { ms: 2000 });
      assert.equal(init.status, 200, 'an MCP request is served meanwhile');

      assert.ok(await until(() => clients.every((c) => c.closed), REQUEST_DEADLINE_MS / 2),
        `${clients.filter((c) => !c.closed).length} slow clients still held after the request deadline`);
      assert.ok(clients.every((c) => c.sent < DRIP.length), 'each was dropped with its request unfinished');
      // Closed to make room, or at the deadline: none was answered as if its request were whole.
      assert.ok(clients.every((c) => c.answer === '' || /^HTTP\/1\.1 (408|400|503) /.test(c.answer)),
        clients.map((c) => c.answer).filter(Boolean).join('\n'));
    } finally {
      for (const c of clients) {
        clearInterval(c.timer);
        c.socket.destroy();
      }
    }
  });

  test('an 8 Hz WAV is refused with 4001 from the page and from MCP', async () => {
    const wav = path.join(scratch, 'eight_hertz.wav');
    fs.writeFileSync(wav, wavAt(8, 100 * 1000));

    const direct = await q.invoke('settings', 'transcribe_media_file', { filePath: wav });
    assert.equal(direct.ok, false, 'the page\'s transcription refuses the file');
    assert.equal(direct.value.code, 4001, JSON.stringify(direct.value));
    assert.match(direct.value.details, /采样率过低: 8Hz/, 'for its sample rate');

    const submitted = await rpc({ jsonrpc: '2.0', id: 2, method: 'tools/call',
      params: { name: 'transcribe_file', arguments: { file_path: wav } } });
    const jobId = JSON.parse(submitted.text).result.job_id;
    let status;
    assert.ok(await until(async () => {
      const answer = await rpc({ jsonrpc: '2.0', id: 3, method: 'tools/call',
        params: { name: 'get_transcription_status', arguments: { job_id: jobId } } });
      status = JSON.parse(answer.text).result;
      return status.status === 'failed' || status.status === 'completed';
    }, 30000), `the job ends: ${JSON.stringify(status)}`);
    assert.equal(status.status, 'failed', 'the MCP job fails');
    assert.equal(status.error_message, direct.value.message, 'with the text of 4001');
  });

  test('chat services that answer too much, too deep or with a huge error get their error texts', async () => {
    const keyTest = () => q.invoke('settings', 'test_api_key', { provider: 'gen', apiKey: 'k', model: 'gpt-x' });
    const manyKeys = `{${Array.from({ length: 160000 }, (_, i) => `"k${i}":0,`).join('')}${chatReply('ok').slice(1)}`;
    const errorBody = `oops\n[ERROR][forged] line\n${'x'.repeat(MiB)}`;
    const cases = [
      { what: 'a reply of 20 MB', answer: { body: `{"pad":"${'x'.repeat(20 * MiB)}"}` }, expected: '读取AI响应失败' },
      { what: 'a reply with 160,000 keys', answer: { body: manyKeys }, ok: true, expected: null },
      { what: 'a reply nested 60,000 deep', answer: { body: `{"x":${nested(60000)}}` }, expected: '解析AI响应失败' },
      { what: 'an error of 1 MB', answer: { status: 500, body: errorBody }, expected: 'API调用失败: 500 Internal Server Error' },
    ];
    for (const c of cases) {
      chat.setAnswer(c.answer);
      assert.deepEqual(await keyTest(), { ok: c.ok ?? false, value: c.expected }, c.what);
    }
    const logged = q.logText().split('\n').filter((l) => l.includes('API返回错误: 500'));
    assert.equal(logged.length, 1, 'the error is logged once');
    assert.ok(logged[0].endsWith(`（共 ${Buffer.byteLength(errorBody)} 字节）`), 'as an excerpt with its length');
    assert.ok(logged[0].includes('oops\\n[ERROR][forged] line'), 'its line break escaped');
    assert.ok(!q.logText().includes('\n[ERROR][forged]'), 'no forged line');
  });

  test('paths of 3 MB from the page and 1 MB from MCP are refused and logged as excerpts', async () => {
    // Folders of 200 letters down to `bytes` bytes, then ".wav".
    const longPath = (bytes) => {
      const folder = `${scratch}/${'d'.repeat(200)}/`;
      return folder.repeat(Math.ceil(bytes / folder.length)).slice(0, bytes) + '.wav';
    };
    const fromPage = await q.invoke('settings', 'transcribe_media_file', { filePath: longPath(3 * 1000 * 1000) });
    assert.equal(fromPage.ok, false, 'the page\'s long path is refused');

    // Through MCP a path of 3 MB is past the body cap; one of 1 MB is taken.
    const tool = (filePath) => ({ jsonrpc: '2.0', id: 4, method: 'tools/call',
      params: { name: 'transcribe_file', arguments: { file_path: filePath } } });
    assert.equal((await rpc(tool(longPath(3 * 1000 * 1000)))).status, 413, 'a 3 MB MCP body is refused');
    const submitted = await rpc(tool(longPath(1000 * 1000)));
    assert.equal(submitted.status, 200, `the MCP job is taken: ${submitted.text.slice(0, 200)}`);
    const jobId = JSON.parse(submitted.text).result.job_id;
    assert.ok(await until(async () => {
      const answer = await rpc({ jsonrpc: '2.0', id: 5, method: 'tools/call',
        params: { name: 'get_transcription_status', arguments: { job_id: jobId } } });
      return JSON.parse(answer.text).result.status === 'failed';
    }, 30000), 'the job with the long path fails');
    assert.ok(/\[MCP\] 提交转录任务: .*…（共 1000004 字节）\n/.test(q.logText()), 'the MCP path is logged as an excerpt');
    assert.ok(/文件路径: .*…（共 3000004 字节）\n/.test(q.logText()), 'the page\'s path is logged as an excerpt');
  });

  test('16 key tests waiting on a silent service hold neither other commands nor a dictation', { timeout: 120000 },
    async () => {
      const windows = q.xWindows();
      const widget = windows.find((w) => w.name === 'Quorin').id;
      // Without a tray host the widget stays shown: it is closed before the probe comes.
      await q.invoke('widget', 'hide_window', { label: 'widget' });
      assert.ok(await until(() => !isMapped(widget), 10000), 'the widget is closed');
      probe = await PasteProbe.start();
      const clip = speechClip('你好世界');

      chat.setAnswer({ delayMs: 600000 });
      const asked = chat.requests.length;
      await q.script('settings', `
        window.__keyTests = [];
        for (let i = 0; i < 16; i += 1) {
          window.__QUORIN__.invoke('test_api_key', { provider: 'gen', apiKey: 'k', model: 'gpt-x' }).then(
            (value) => window.__keyTests.push({ ok: true, value }),
            (value) => window.__keyTests.push({ ok: false, value }));
        }
        return null;`);
      const settled = () => q.script('settings', 'return window.__keyTests.length;');
      assert.ok(await until(() => chat.requests.length > asked), 'the silent service is asked');
      // More than the network pool's threads still wait: the pool is full and has a queue.
      const stillWaiting = async (what) => {
        const waiting = 16 - (await settled());
        assert.ok(waiting >= 5, `${what} while only ${waiting} key tests still waited`);
      };

      assert.deepEqual(await q.invoke('settings', 'get_mcp_status'), { ok: true, value: { running: true, port: 36058 } });
      assert.equal((await q.invoke('widget', 'get_asr_engine_status')).value?.status, 'ready');
      await stillWaiting('other commands answered');

      assert.ok(await until(() => probe.hasFocus(), 10000), 'the probe holds the focus');
      setClipboard('OLD');
      await q.clearEvents();
      assert.deepEqual(await q.invoke('widget', 'start_recording'), { ok: true, value: null });
      await q.waitForEvents('widget', (ev) => named(ev, 'transcribe-state').length > 0);
      speak(clip);
      await sleep(clipSeconds(clip) * 1000);
      assert.deepEqual(await q.invoke('widget', 'stop_recording'), { ok: true, value: 'ok' });
      const events = await q.waitForEvents('widget', (ev) => named(ev, 'transcribe-result').length > 0, 30000);
      const [result] = named(events, 'transcribe-result');
      assert.ok(result && result.text.length > 0, `a text was recognised: ${JSON.stringify(result)}`);
      assert.ok(await until(() => probe.text === result.text, 15000), `the probe shows "${result.text}": "${probe.text}"`);
      await stillWaiting('the dictation was pasted');
      assert.ok(await until(() => clipboardText() === 'OLD'), 'the clipboard is given back');

      // The service goes away: every call, running or queued, ends with an error.
      await chat.stop();
      chat = undefined;
      assert.ok(await until(async () => (await settled()) === 16, 20000), 'all 16 key tests answered');
      const answers = await q.script('settings', 'return window.__keyTests;');
      assert.ok(answers.every((a) => a.ok === false && typeof a.value === 'string'), JSON.stringify(answers));
    });

  test('afterwards the log has no line over 4 KB and the program still runs', async () => {
    const longest = q.logText().split('\n').reduce((a, l) => (Buffer.byteLength(l) > Buffer.byteLength(a) ? l : a), '');
    assert.ok(Buffer.byteLength(longest) <= 4096, `a log line of ${Buffer.byteLength(longest)} bytes: ${longest.slice(0, 200)}`);
    assert.ok(alive(q.pid), 'the program runs');
    const health = await request({ method: 'GET', path: '/health' });
    assert.equal(health.status, 200, 'the MCP server answers');
    assert.deepEqual(await q.invoke('settings', 'get_mcp_status'), { ok: true, value: { running: true, port: 36058 } });
  });
});
