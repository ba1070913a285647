// Media file transcription in the real program: the accepted formats, every container giving
// its segments with the progress stages in order, the checks of the file and the account, a
// missing model, no speech, and a cancel while a long file is decoded.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { repoRoot, sleep, startQuorin, until } from '../driver/index.js';

const FORMATS = ['wav', 'mp3', 'flac', 'aac', 'm4a', 'ogg', 'mp4', 'mkv', 'webm', 'mov'];
const START_STAGES = ['正在分析媒体信息...', '正在解码音频...', '正在加载模型...'];
const python = process.env.QUORIN_PYTHON
  || (fs.existsSync(path.join(repoRoot, '.venv/bin/python')) ? path.join(repoRoot, '.venv/bin/python') : 'python3');
const mediaDir = path.join(repoRoot, 'build', 'fixtures', 'media');

function makeMedia(...names) {
  execFileSync(python, [path.join(repoRoot, 'tests/fixtures/make_media.py'), mediaDir, ...names], { stdio: 'inherit' });
  return names.map((n) => path.join(mediaDir, n));
}

// A HOME whose model cache holds the five synthetic models at their published sizes.
function homeWithModels() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-media-'));
  execFileSync(python, [path.join(repoRoot, 'tests/fixtures/make_models.py'), '--home', home, '--exact-sizes'],
    { stdio: 'inherit' });
  return home;
}

// The plain JSON that older versions wrote, with a token that expires in 2100.
function writeToken(home) {
  const dir = path.join(home, '.local/share/Quorin');
  fs.mkdirSync(dir, { recursive: true });
  const payload = Buffer.from(JSON.stringify({ exp: 4102444800 })).toString('base64url');
  fs.writeFileSync(path.join(dir, 'user_token.json'),
    JSON.stringify({ token: `eyJhbGciOiJIUzI1NiJ9.${payload}.c2ln`, token_type: 'Bearer' }));
}

const progress = (events) => events.filter(([name]) => name === 'transcribe_progress').map(([, p]) => p);
const done = (events) => progress(events).some((p) => p.stage === '转录完成');

async function transcribe(q, filePath) {
  return q.invoke('settings', 'transcribe_media_file', { filePath });
}

describe('media transcription', () => {
  let q;
  let scratch;
  before(async () => {
    makeMedia(...FORMATS.map((f) => `bursts.${f}`), 'silence.wav', 'short_burst.wav', 'long.flac');
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-files-'));
    const home = homeWithModels();
    writeToken(home);
    q = await startQuorin({ home });
    assert.ok(await until(async () => {
      const status = await q.invoke('settings', 'get_asr_engine_status');
      return status.value?.status === 'ready';
    }, 60000), 'the models load');
  });
  after(async () => {
    await q?.stop();
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  test('the ten formats in their order', async () => {
    assert.deepEqual(await q.invoke('settings', 'get_supported_media_formats'), { ok: true, value: FORMATS });
  });

  for (const format of FORMATS) {
    test(`two bursts in ${format} give two segments and every stage`, async () => {
      await q.clearEvents();
      const answer = await transcribe(q, path.join(mediaDir, `bursts.${format}`));
      assert.equal(answer.ok, true, JSON.stringify(answer.value));
      const { segments, fullText } = answer.value;
      assert.equal(segments.length, 2, JSON.stringify(segments));
      assert.ok(segments[0].startMs < 500, JSON.stringify(segments));
      assert.ok(Math.abs(segments[1].startMs - 3000) < 500, JSON.stringify(segments));
      for (const s of segments) assert.ok(s.text.length > 0);
      assert.equal(fullText, segments.map((s) => s.text).join(''));

      const events = progress(await q.waitForEvents('settings', done));
      assert.deepEqual(events.map((p) => p.percent), [0, 0, 0, 5, 20, 55, 90, 90, 100]);
      assert.deepEqual(events.map((p) => p.stage), [...START_STAGES, '正在进行语音检测 (VAD)...', '正在转录 1/2 段...',
        '正在转录 2/2 段...', '转录完成，正在处理...', '正在添加标点符号...', '转录完成']);
    });
  }

  test('the file is checked first, then the account; bad names are refused', async () => {
    const token = path.join(q.dataDir, 'user_token.json');
    const saved = fs.readFileSync(token);
    fs.rmSync(token);
    await q.clearEvents();
    const missing = await transcribe(q, '/no/such.wav');
    assert.equal(missing.ok, false);
    assert.equal(missing.value.code, 5010);
    assert.equal(missing.value.details, '/no/such.wav');
    const signedOut = await transcribe(q, path.join(mediaDir, 'bursts.wav'));
    assert.equal(signedOut.ok, false);
    assert.equal(signedOut.value.code, 1105);
    await sleep(300);
    assert.deepEqual(progress(await q.events('settings')), []);
    fs.writeFileSync(token, saved);

    for (const name of ['notes.txt', 'README']) fs.writeFileSync(path.join(scratch, name), 'x');
    const notes = await transcribe(q, path.join(scratch, 'notes.txt'));
    assert.deepEqual(notes, { ok: false, value: { code: 5011, errorKey: 'error.file.unsupported_format',
      message: '不支持的文件格式: .txt' } });
    assert.equal((await transcribe(q, path.join(scratch, 'README'))).value.message, '不支持的文件格式: .');
    fs.copyFileSync(path.join(mediaDir, 'bursts.mp3'), path.join(scratch, 'Talk.MP3'));
    assert.equal((await transcribe(q, path.join(scratch, 'Talk.MP3'))).ok, true);
  });

  test('silence and a burst too short for the detector have no speech', async () => {
    for (const name of ['silence.wav', 'short_burst.wav']) {
      const answer = await transcribe(q, path.join(mediaDir, name));
      assert.deepEqual(answer, { ok: false, value: { code: 4004, errorKey: 'error.transcribe.no_speech_detected',
        message: '未检测到语音内容' } }, name);
    }
  });

  test('a cancel while a long file is decoded ends the run; the next run completes', async () => {
    await q.clearEvents();
    // The answer is collected in the page, so that the cancel can be sent while it runs.
    await q.script('settings', `window.__mediaAnswer = null;
      window.__QUORIN__.invoke('transcribe_media_file', { filePath: arguments[0] }).then(
        (value) => { window.__mediaAnswer = { ok: true, value }; },
        (value) => { window.__mediaAnswer = { ok: false, value }; });
      return null;`, path.join(mediaDir, 'long.flac'));
    await q.waitForEvents('settings', (events) => progress(events).some((p) => p.stage === '正在解码音频...'), 30000);
    assert.deepEqual(await q.invoke('widget', 'cancel_media_transcribe'), { ok: true, value: null });
    assert.ok(await until(async () => (await q.script('settings', 'return window.__mediaAnswer;')) !== null, 120000));
    const answer = await q.script('settings', 'return window.__mediaAnswer;');
    assert.deepEqual(answer, { ok: false, value: { code: 0, errorKey: 'error.unknown', message: '转录已取消' } });
    const stages = progress(await q.events('settings')).map((p) => p.stage);
    assert.ok(!stages.some((s) => s.startsWith('正在转录')), JSON.stringify(stages));
    assert.ok(q.logText().includes('用户请求取消转录'));

    const next = await transcribe(q, path.join(mediaDir, 'bursts.flac'));
    assert.equal(next.ok, true, JSON.stringify(next.value));
  });
});

describe('media transcription without models', () => {
  let q;
  before(async () => {
    makeMedia('bursts.wav');
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-media-'));
    writeToken(home);
    q = await startQuorin({ home });
  });
  after(async () => {
    await q?.stop();
  });

  test('the missing voice-activity model fails the run after the first three stages', async () => {
    await q.clearEvents();
    const answer = await transcribe(q, path.join(mediaDir, 'bursts.wav'));
    assert.deepEqual(answer, { ok: false, value: { code: 4002, errorKey: 'error.transcribe.model_load_failed',
      message: '模型加载失败，请重启应用后重试', details: '模型目录不存在: speech_fsmn_vad_zh-cn-16k-common-onnx' } });
    await sleep(300);
    assert.deepEqual(progress(await q.events('settings')).map((p) => p.stage), START_STAGES);
  });
});
