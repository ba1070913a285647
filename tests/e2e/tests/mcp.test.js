// The MCP server of the real program, driven by the official MCP TypeScript SDK over its
// streamable HTTP transport: the start at launch, the three tools, a transcript equal to the
// front end's, the failures, the bounded queue, a stop during a job, and the configuration file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { connect, result, status, submit, waitForStatus } from '../driver/mcp.js';
import { makeMedia, mediaDir, writeModelFolders } from '../driver/models.js';
import { startQuorin, until } from '../driver/index.js';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const STOPPED = 'MCP 服务已停止，任务已取消';

// Thirty minutes of silence at 48 kHz: long enough to keep the worker busy while the queue fills.
function longFlac() {
  const target = path.join(mediaDir, 'long_48k.flac');
  if (!fs.existsSync(target)) {
    fs.mkdirSync(mediaDir, { recursive: true });
    const partial = path.join(mediaDir, `.long_48k.${process.pid}.flac`);
    execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', partial, 'trim', '0', '1800']);
    fs.renameSync(partial, target);
  }
  return target;
}

function newHome() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-mcp-'));
}

function dataDir(home) {
  const dir = path.join(home, '.local/share/Quorin');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// A HOME whose model cache holds the five synthetic models at their published sizes.
function homeWithModels() {
  const home = newHome();
  writeModelFolders(home);
  return home;
}

// A token that expires in 2100, in the plain JSON that older versions wrote.
function writeToken(home) {
  const payload = Buffer.from(JSON.stringify({ exp: 4102444800 })).toString('base64url');
  fs.writeFileSync(path.join(dataDir(home), 'user_token.json'),
    JSON.stringify({ token: `eyJhbGciOiJIUzI1NiJ9.${payload}.c2ln`, token_type: 'Bearer' }));
}

async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof McpError, String(error));
    assert.equal(error.code, code);
    if (message) assert.equal(error.message, `MCP error ${code}: ${message}`);
    return true;
  });
}

describe('the MCP server started at launch', () => {
  let q;
  let client;
  let bursts;
  let long;
  before(async () => {
    [bursts] = makeMedia('bursts.wav');
    long = longFlac();
    const home = homeWithModels();
    writeToken(home);
    fs.writeFileSync(path.join(dataDir(home), 'mcp_config.json'), '{"enabled": true, "port": 40000}');
    q = await startQuorin({ home });
    assert.ok(await q.waitForLog('[MCP] 服务器启动成功\n', 20000), q.logText());
    assert.ok(await until(async () => {
      const engine = await q.invoke('settings', 'get_asr_engine_status');
      return engine.value?.status === 'ready';
    }, 60000), 'the models load');
    client = await connect();
  });
  after(async () => {
    await client?.close();
    await q?.stop();
  });

  test('it listens on 36058 whatever port the file names', async () => {
    assert.deepEqual(await q.invoke('settings', 'get_mcp_config'), { ok: true, value: { enabled: true, port: 40000 } });
    assert.deepEqual(await q.invoke('settings', 'get_mcp_status'), { ok: true, value: { running: true, port: 36058 } });
    await assert.rejects(fetch('http://127.0.0.1:40000/health'));
    const health = await (await fetch('http://127.0.0.1:36058/health')).json();
    assert.equal(health.worker_running, true);
  });

  test('three tools, in order', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['transcribe_file', 'get_transcription_status', 'get_transcription_result']);
    assert.deepEqual(tools[0].inputSchema.required, ['file_path']);
  });

  test('a file gives the transcript of the front end\'s command', { timeout: 120000 }, async () => {
    const submitted = await submit(client, bursts);
    assert.match(submitted.job_id, UUID_V4);
    assert.equal(submitted.status, 'pending');
    assert.deepEqual(submitted.content, [{ type: 'text', text: `任务已提交，job_id: ${submitted.job_id}` }]);

    const done = await waitForStatus(client, submitted.job_id, ['completed', 'failed']);
    assert.equal(done.status, 'completed', JSON.stringify(done));
    assert.equal(done.progress, 100);
    const fetched = await result(client, submitted.job_id);
    assert.equal(fetched.isError, false);

    const direct = await q.invoke('settings', 'transcribe_media_file', { filePath: bursts });
    assert.equal(direct.ok, true, JSON.stringify(direct.value));
    assert.ok(direct.value.fullText.length > 0);
    assert.deepEqual(fetched.content, [{ type: 'text', text: direct.value.fullText }]);
  });

  test('a missing file, an unknown id and a signed-out user', { timeout: 120000 }, async () => {
    const missing = await submit(client, '/no/such.wav');
    const failed = await waitForStatus(client, missing.job_id, ['failed', 'completed']);
    assert.equal(failed.status, 'failed');
    assert.equal(failed.error_message, '文件不存在');
    assert.deepEqual(failed.content, [{ type: 'text', text: '任务失败: 文件不存在' }]);
    const fetched = await result(client, missing.job_id);
    assert.equal(fetched.isError, true);
    assert.deepEqual(fetched.content, [{ type: 'text', text: '转录失败: 文件不存在' }]);

    await rejectsWith(status(client, '00000000-0000-4000-8000-000000000000'), -32004, '任务不存在或已过期');
    await rejectsWith(result(client, 'nope'), -32004);

    const token = path.join(q.dataDir, 'user_token.json');
    const saved = fs.readFileSync(token);
    fs.rmSync(token);
    try {
      const signedOut = await submit(client, bursts);
      const refused = await waitForStatus(client, signedOut.job_id, ['failed', 'completed']);
      assert.equal(refused.error_message, '未授权的请求，请先登录');
    } finally {
      fs.writeFileSync(token, saved);
    }
  });

  test('ten jobs wait behind a long one, the eleventh is refused, and a stop fails them all', { timeout: 180000 },
    async () => {
      const running = await submit(client, long);
      await waitForStatus(client, running.job_id, ['running'], 30000);
      const waiting = [];
      for (let i = 0; i < 10; i += 1) waiting.push((await submit(client, '/no/such.wav')).job_id);
      for (const [index, jobId] of waiting.entries()) {
        const s = await status(client, jobId);
        assert.equal(s.status, 'pending');
        assert.equal(s.queue_position, index + 1);
      }
      await rejectsWith(submit(client, '/no/such.wav'), -32003, '任务队列已满，请稍后重试');
      assert.equal((await status(client, running.job_id)).status, 'running', 'the long job still runs');

      // The stop and a status query sent meanwhile, from the page; the status waits for the stop.
      await q.page('settings');
      const timing = await q.driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const t0 = performance.now();
        const answer = (p) => p.then((value) => ({ ok: true, value, at: performance.now() - t0 }),
                                     (value) => ({ ok: false, value, at: performance.now() - t0 }));
        const stop = answer(window.__QUORIN__.invoke('stop_mcp_server', {}));
        const polled = new Promise((r) => setTimeout(r, 20))
          .then(() => answer(window.__QUORIN__.invoke('get_mcp_status', {})));
        Promise.all([stop, polled]).then(done);`);
      const [stop, polled] = timing;
      assert.equal(stop.ok, true);
      assert.equal(stop.value, null);
      assert.ok(stop.at >= 100, `the stop answered after ${stop.at} ms`);
      assert.deepEqual(polled.value, { running: false, port: 36058 });
      // Sent 20 ms into the stop, it waited for the stop's end (both answers then race to the page).
      assert.ok(polled.at >= 100, `the status answered at ${polled.at} ms, the stop at ${stop.at} ms`);
      assert.deepEqual(await q.invoke('settings', 'stop_mcp_server'), { ok: false, value: 'MCP 服务未在运行' });

      // The job table outlives the server: after a restart the jobs read failed.
      assert.deepEqual(await q.invoke('settings', 'start_mcp_server'), { ok: true, value: null });
      for (const jobId of [running.job_id, ...waiting]) {
        const s = await status(client, jobId);
        assert.equal(s.status, 'failed', jobId);
        assert.equal(s.error_message, STOPPED);
      }
      assert.deepEqual(await q.invoke('settings', 'start_mcp_server'), { ok: false, value: 'MCP 服务已在运行' });
    });
});

describe('the MCP configuration file', () => {
  test('no file: defaults, nothing written; a save writes the fixed port and starts nothing', async () => {
    const q = await startQuorin({ home: newHome() });
    try {
      const file = path.join(q.dataDir, 'mcp_config.json');
      assert.ok(await q.waitForLog('[MCP] 配置未启用，跳过自动启动', 10000), q.logText());
      assert.deepEqual(await q.invoke('settings', 'get_mcp_config'), { ok: true, value: { enabled: false, port: 36058 } });
      assert.ok(fs.statSync(q.dataDir).isDirectory());
      assert.equal(fs.existsSync(file), false);

      assert.deepEqual(await q.invoke('settings', 'save_mcp_config', { enabled: true }), { ok: true, value: null });
      assert.equal(fs.readFileSync(file, 'utf8'), '{\n  "enabled": true,\n  "port": 36058\n}');
      assert.deepEqual(await q.invoke('settings', 'get_mcp_status'), { ok: true, value: { running: false, port: 36058 } });
    } finally {
      await q.stop();
    }
  });

  test('a file without its port is an error at launch and starts no server', async () => {
    const home = newHome();
    fs.writeFileSync(path.join(dataDir(home), 'mcp_config.json'), '{"enabled": true}');
    const q = await startQuorin({ home });
    try {
      assert.ok(await q.waitForLog('[MCP] 加载配置失败: 解析配置文件失败: ', 10000), q.logText());
      assert.deepEqual(await q.invoke('settings', 'get_mcp_status'), { ok: true, value: { running: false, port: 36058 } });
      const answer = await q.invoke('settings', 'get_mcp_config');
      assert.equal(answer.ok, false);
      assert.match(answer.value, /^解析配置文件失败: /);
    } finally {
      await q.stop();
    }
  });
});
