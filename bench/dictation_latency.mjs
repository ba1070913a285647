// Run by bench/dictation_latency, which starts the display, the sound daemon and the model
// run timer: dictates RUNS times (default 20) into a probe window and prints the medians of
//   - the whole way from `stop_recording` (taken in the page as it calls the command) to
//     the probe window holding the text (taken as the probe reports its new text),
//   - the model runs in between (recogniser and punctuation, timed inside the runtime by
//     ort_run_timer.c),
//   - our own work: the rest (command, queue, features, text steps, statistics, clipboard,
//     key simulation and the probe fetching the text),
// and then, RUNS times in the same run, the floor: the probe receiving the paste keystroke
// with its two 10 ms pauses (sent by QUORIN_PASTE_FLOOR) of a text already on the clipboard.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { sleep, startQuorin, until, isMapped } from '../tests/e2e/driver/index.js';
import { writeModelFolders } from '../tests/e2e/driver/models.js';
import { clipSeconds, PasteProbe, speak, speechClip, takeMicTurn } from '../tests/e2e/driver/dictation.js';

const runs = Number(process.argv[2] || 20);
const timesFile = process.env.QUORIN_ORT_TIMES;
const timer = process.env.QUORIN_ORT_TIMER;
const floorSender = process.env.QUORIN_PASTE_FLOOR;
if (!(runs > 0) || !timesFile || !timer || !floorSender) {
  console.error('usage: bench/dictation_latency [RUNS]');
  process.exit(2);
}

// The recogniser's first input is "speech", the punctuation model's "inputs".
const MODEL_OF_INPUT = { speech: 'recogniser', inputs: 'punctuation' };

function modelRuns(fromMs, toMs) {
  const spent = { recogniser: 0, punctuation: 0, other: 0 };
  for (const line of fs.readFileSync(timesFile, 'utf8').split('\n')) {
    const [input, start, end] = line.split(' ');
    if (!end) continue;
    const [s, e] = [Number(start) / 1000, Number(end) / 1000];
    if (s >= fromMs && e <= toMs) spent[MODEL_OF_INPUT[input] ?? 'other'] += e - s;
  }
  return spent;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// The floor, `runs` times: the paste keystroke of a text that xclip holds on the clipboard,
// from the Ctrl press to the probe holding the text.
async function measureFloor(probe) {
  const owner = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end('你好世界');
  const sender = spawn(floorSender, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const began = [];
  sender.stdout.setEncoding('utf8');
  sender.stdout.on('data', (chunk) => {
    for (const line of chunk.split('\n')) if (line) began.push(Number(line));
  });
  const times = [];
  try {
    await sleep(300);
    for (let i = 0; i < runs; i++) {
      const seen = probe.lines.length;
      const sent = began.length;
      sender.stdin.write('paste\n');
      const pasted = () => probe.lines.slice(seen).find((l) => l.text.startsWith('text '));
      if (!(await until(() => pasted() && began.length > sent, 5000))) throw new Error(`floor ${i + 1}: no text reached the probe`);
      times.push(performance.timeOrigin + pasted().at - began[sent]);
      await sleep(200);
    }
  } finally {
    sender.kill();
    owner.kill();
  }
  return times;
}

// Calls stop_recording from the widget's page; answers the page's wall-clock time at the call.
async function stopFromPage(q) {
  await q.page('widget');
  return q.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const at = performance.timeOrigin + performance.now();
    window.__QUORIN__.invoke('stop_recording', {}).then(
      (value) => done({ at, ok: true, value }), (value) => done({ at, ok: false, value }));`);
}

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-bench-'));
writeModelFolders(home);
const dataDir = path.join(home, '.local/share/Quorin');
fs.mkdirSync(dataDir, { recursive: true });
// Default settings; the file's presence keeps the first-run guide away.
fs.writeFileSync(path.join(dataDir, 'ui_settings.json'), '{}');

const turn = await takeMicTurn();
const q = await startQuorin({
  home,
  env: { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LD_PRELOAD: timer, QUORIN_ORT_TIMES: timesFile },
});
let probe;
const results = [];
let floor = [];
try {
  if (!(await q.waitForLog('✅ transcribe-ready 事件已发送', 60000))) throw new Error('the engines did not load');
  const widget = q.xWindows().find((w) => w.name === 'Quorin').id;
  await until(() => !isMapped(widget), 5000);
  probe = await PasteProbe.start();
  const clip = speechClip('你好世界');

  for (let i = 1; i <= runs; i++) {
    const started = await q.invoke('widget', 'start_recording');
    if (!started.ok) throw new Error(`start_recording: ${started.value}`);
    speak(clip);
    await sleep(clipSeconds(clip) * 1000);

    const seen = probe.lines.length;
    const stop = await stopFromPage(q);
    if (!stop.ok) throw new Error(`stop_recording: ${stop.value}`);
    const pasted = () => probe.lines.slice(seen).find((l) => l.text.startsWith('text '));
    if (!(await until(() => pasted(), 30000))) throw new Error(`dictation ${i}: no text reached the probe`);
    const textAt = performance.timeOrigin + pasted().at;
    // The queue is idle again (the clipboard given back) before the next recording.
    if (!(await q.waitForLog(`queue=transcribe seq=${i} event=finished`, 10000))) {
      throw new Error(`dictation ${i} did not finish`);
    }
    const models = modelRuns(stop.at, textAt);
    const total = textAt - stop.at;
    const recognition = models.recogniser + models.punctuation + models.other;
    results.push({ total, recognition, ...models, own: total - recognition });
  }
  floor = await measureFloor(probe);
} finally {
  probe?.stop();
  await q.stop();
  await turn.release();
}

const m = (key) => median(results.map((r) => r[key])).toFixed(1);
console.log(`dictation latency, medians over ${results.length} dictations (ms)`);
console.log(`  stop_recording -> text in the window  ${m('total')}`);
console.log(`  recognition (model runs)              ${m('recognition')}  (recogniser ${m('recogniser')}, punctuation ${m('punctuation')})`);
console.log(`  our own work                          ${m('own')}`);
const low = (values) => Math.min(...values).toFixed(1);
const totals = results.map((r) => r.total);
console.log(`  floor: Ctrl+V of clipboard text       ${median(floor).toFixed(1)}  (min ${low(floor)})`);
console.log(`  ours - floor                          ${(median(totals) - median(floor)).toFixed(1)}  (ours min ${low(totals)})`);
