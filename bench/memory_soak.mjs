// Run by bench/memory_soak, which starts the display and the sound daemon: keeps one program
// (the synthetic models, MCP on) busy with FILES file jobs through MCP (a 28-minute speech
// file of the fixture generator, each job waited for until it completed) and DICTATIONS
// dictations through the microphone pipe, printing the main process's resident memory 2 s
// after each, and with --long the idle memory before and after one 2-hour file job.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sleep, startQuorin } from '../tests/e2e/driver/index.js';
import { connect, status, submit } from '../tests/e2e/driver/mcp.js';
import { makeMedia, writeModelFolders } from '../tests/e2e/driver/models.js';
import { clipSeconds, speak, speechClip, takeMicTurn } from '../tests/e2e/driver/dictation.js';

function usage() {
  console.error('usage: bench/memory_soak [--files N] [--dictations N] [--long] [--settle SECONDS]');
  process.exit(2);
}

const options = { files: 25, dictations: 100, long: false, settle: 2 };
for (let i = 2; i < process.argv.length; i++) {
  const arg = process.argv[i];
  const count = () => {
    const value = Number(process.argv[++i]);
    if (!Number.isInteger(value) || value < 0) usage();
    return value;
  };
  if (arg === '--files') options.files = count();
  else if (arg === '--dictations') options.dictations = count();
  else if (arg === '--settle') options.settle = count();
  else if (arg === '--long') options.long = true;
  else usage();
}

const JOB_DEADLINE_MS = 60 * 60 * 1000;

// The main process's resident memory in MB, from /proc/<pid>/status.
function rssMB(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(text.match(/^VmRSS:\s+(\d+) kB$/m)[1]) / 1024;
}

const mb = (value) => `${value.toFixed(1)} MB`;

// Prints the figures of a series: each after its item, then first, last and the growth.
function summary(name, values) {
  if (values.length === 0) return;
  const [first, last] = [values[0], values[values.length - 1]];
  const growth = last - first;
  console.log(`${name}: after the first ${mb(first)}, after the last ${mb(last)}, ` +
    `${growth >= 0 ? '+' : ''}${growth.toFixed(1)} MB, highest ${mb(Math.max(...values))}`);
}

// A token that expires in 2100: the file tools need a signed-in user.
function writeToken(dataDir) {
  const payload = Buffer.from(JSON.stringify({ exp: 4102444800 })).toString('base64url');
  fs.writeFileSync(path.join(dataDir, 'user_token.json'),
    JSON.stringify({ token: `eyJhbGciOiJIUzI1NiJ9.${payload}.c2ln`, token_type: 'Bearer' }));
}

// Submits the file and polls its status every half second until it completed.
async function runJob(client, file) {
  const submitted = await submit(client, file);
  const end = Date.now() + JOB_DEADLINE_MS;
  for (;;) {
    const last = await status(client, submitted.job_id);
    if (last.status === 'completed') return;
    if (last.status === 'failed') throw new Error(`the job failed: ${JSON.stringify(last)}`);
    if (Date.now() > end) throw new Error('the job did not end');
    await sleep(500);
  }
}

const wanted = ['speech_28min.wav', ...(options.long ? ['speech_2h.wav'] : [])];
const [speech, longSpeech] = makeMedia(...wanted);

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-soak-'));
writeModelFolders(home);
const dataDir = path.join(home, '.local/share/Quorin');
fs.mkdirSync(dataDir, { recursive: true });
// Default settings (the file's presence keeps the first-run guide away), MCP on, signed in.
fs.writeFileSync(path.join(dataDir, 'ui_settings.json'), '{}');
fs.writeFileSync(path.join(dataDir, 'mcp_config.json'), '{"enabled": true, "port": 36058}');
writeToken(dataDir);

const turn = options.dictations > 0 ? await takeMicTurn() : null;
const q = await startQuorin({ home, env: { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '' } });
const files = [];
const dictations = [];
let client;
try {
  if (!(await q.waitForLog('✅ transcribe-ready 事件已发送', 60000))) throw new Error('the engines did not load');
  if (!(await q.waitForLog('[MCP] 服务器启动成功\n', 20000))) throw new Error('the MCP server did not start');
  const pid = q.pid;
  client = await connect();
  await sleep(options.settle * 1000);
  console.log(`start: ${mb(rssMB(pid))}`);

  for (let i = 1; i <= options.files; i++) {
    const started = Date.now();
    await runJob(client, speech);
    await sleep(options.settle * 1000);
    files.push(rssMB(pid));
    console.log(`file job ${i} (${((Date.now() - started) / 1000).toFixed(0)} s): ${mb(files[files.length - 1])}`);
  }

  const clip = options.dictations > 0 ? speechClip('你好世界') : null;
  for (let i = 1; i <= options.dictations; i++) {
    const started = await q.invoke('widget', 'start_recording');
    if (!started.ok) throw new Error(`start_recording: ${started.value}`);
    speak(clip);
    await sleep(clipSeconds(clip) * 1000);
    const stopped = await q.invoke('widget', 'stop_recording');
    if (!stopped.ok) throw new Error(`stop_recording: ${stopped.value}`);
    if (!(await q.waitForLog(`queue=transcribe seq=${i} event=finished`, 30000))) {
      throw new Error(`dictation ${i} did not finish`);
    }
    await sleep(options.settle * 1000);
    dictations.push(rssMB(pid));
    console.log(`dictation ${i}: ${mb(dictations[dictations.length - 1])}`);
  }

  summary(`${files.length} file jobs`, files);
  summary(`${dictations.length} dictations`, dictations);

  if (longSpeech) {
    const before = rssMB(pid);
    const started = Date.now();
    await runJob(client, longSpeech);
    await sleep(options.settle * 1000);
    const after = rssMB(pid);
    console.log(`2-hour file (${((Date.now() - started) / 1000).toFixed(0)} s): idle before ${mb(before)}, ` +
      `after ${mb(after)}, ${after >= before ? '+' : ''}${(after - before).toFixed(1)} MB`);
  }
} finally {
  await client?.close().catch(() => {});
  await q.stop();
  await turn?.release();
}
