// A second launch, and the restart the page asks for after an update; what saves cut short
// by a kill left beside the program's files goes at the next start.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  CALL_DEADLINE_MS, commandLine, descendants, isMapped, quorinBinary, removeTree, sleep, startQuorin, until,
} from '../driver/index.js';

const count = (text, fragment) => text.split(fragment).length - 1;

// Temporaries as a save killed halfway leaves them, and files of the same folder that stay.
const LEFTOVERS = ['ui_settings.json.tmp-4711-3fa9c01b2e', 'hotwords.txt.tmp', 'postprocess.json.tmp'];
const KEPT = ['notes.tmp.txt', 'ui_settings.json.old-1-ab'];

describe('lifecycle', () => {
  let q;
  before(async () => {
    q = await startQuorin();
  });
  after(async () => {
    await q?.stop();
  });

  test('a second launch shows the running widget and ends itself', async () => {
    await q.invoke('widget', 'hide_window', { label: 'widget' });
    const env = { ...process.env, HOME: q.home, XDG_DATA_HOME: path.join(q.home, '.local/share'),
      XDG_CONFIG_HOME: path.join(q.home, '.config') };
    const data = path.join(q.home, '.local/share/Quorin');
    for (const name of [...LEFTOVERS, ...KEPT]) fs.writeFileSync(path.join(data, name), 'partial');
    const second = spawnSync(quorinBinary, [], { env, timeout: 10000 });
    assert.equal(second.status, 0);
    // A save of the running instance may be under way: a second launch touches nothing.
    for (const name of [...LEFTOVERS, ...KEPT]) assert.ok(fs.existsSync(path.join(data, name)), name);
    assert.ok(await q.waitForLog('检测到应用已在运行，将显示现有窗口'));
    const widget = q.xWindows().find((w) => w.name === 'Quorin').id;
    assert.ok(await until(() => isMapped(widget)));
    assert.equal(count(q.logText(), '应用启动'), 1);
  });

  test('process restart starts the program anew in the same place', async () => {
    const pid = q.pid;
    // The session ends with the old program, which may take the script's answer with it.
    await q.script('settings', `window.__QUORIN__.invoke('plugin:process|restart', {}); return null;`).catch(() => {});
    assert.ok(await until(() => count(q.logText(), '应用启动') === 2, 10000), q.logText());
    assert.ok(fs.existsSync(`/proc/${pid}`), 'the new program replaced the old one in its process');
    const data = path.join(q.home, '.local/share/Quorin');
    for (const name of LEFTOVERS) assert.equal(fs.existsSync(path.join(data, name)), false, name);
    for (const name of KEPT) assert.equal(fs.readFileSync(path.join(data, name), 'utf8'), 'partial', name);
    assert.ok(q.logText().includes(`已删除中断的保存留下的临时文件: "${path.join(data, 'hotwords.txt.tmp')}"`));
  });
});

// A person who starts Quorin twice from the menu while a busy machine has not yet given the
// first one its windows: the first instance is held still (SIGSTOP) right after its log's first
// line, the second launch comes then, and the first answers it once it runs on.
describe('a second launch while the first still starts', () => {
  test('is answered once the first runs on, and ends itself', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-early-'));
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache'),
      MESA_SHADER_CACHE_DISABLE: 'true' };
    const logFile = path.join(home, '.local/share/Quorin/logs/Quorin.log');
    const logText = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
    const first = spawn(quorinBinary, [], { env, stdio: 'ignore' });
    const exited = new Promise((r) => first.once('exit', (code, signal) => r({ code, signal })));
    try {
      // The log is written from a thread of its own: its first line may reach the file a moment
      // after the lock was taken, never before.
      assert.ok(await until(() => logText().includes('应用启动'), 20000), 'the first instance started its log');
      first.kill('SIGSTOP');
      const second = spawnSync(quorinBinary, [], { env, timeout: 20000 });
      assert.equal(second.status, 0, `the second launch ended with ${second.status}: ${second.stderr}`);
      first.kill('SIGCONT');
      assert.ok(await until(() => logText().includes('检测到应用已在运行，将显示现有窗口'), 20000),
        `the first instance answered the second launch:\n${logText()}`);
      assert.equal(count(logText(), '应用启动'), 1);
    } finally {
      if (first.exitCode === null) {
        first.kill('SIGCONT');
        first.kill('SIGTERM');
        await Promise.race([exited, sleep(15000)]);
        if (first.exitCode === null) first.kill('SIGKILL');
      }
      await removeTree(home);
    }
  });
});

// The web processes of the program's pages, found below the program.
const webProcesses = (pid) => descendants(pid).filter((p) => commandLine(p).includes('WebKitWebProcess'));

describe('a page process that crashes', () => {
  let q;
  before(async () => {
    q = await startQuorin();
  });
  after(async () => {
    // The crash ended the WebDriver session too: stop ends what is left.
    await q?.stop();
  });

  test('the four pages are loaded again in one new process', async () => {
    const pid = q.pid;
    const [crashed] = webProcesses(pid);
    assert.ok(crashed, 'the pages have a web process');
    const loads = count(q.logText(), '加载替换词典');
    // As the kernel's out-of-memory killer ends it (the process handles SIGSEGV itself).
    process.kill(crashed, 'SIGKILL');
    for (const label of ['widget', 'settings', 'floating_ball', 'onboarding']) {
      assert.ok(await q.waitForLog(`窗口 ${label} 的页面进程崩溃，重新加载页面`), label);
    }
    assert.ok(await until(() => webProcesses(pid).some((p) => p !== crashed)), 'a new web process');
    assert.equal(webProcesses(pid).length, 1, 'one process for the four pages');
    // The pages asked the program for their data again: a new web process starting and
    // loading four pages may take as long as a script may on a busy machine.
    assert.ok(await until(() => count(q.logText(), '加载替换词典') > loads, CALL_DEADLINE_MS), 'the pages run again');
  });
});
