// A second launch, and the restart the page asks for after an update.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { isMapped, quorinBinary, startQuorin, until } from '../driver/index.js';

const count = (text, fragment) => text.split(fragment).length - 1;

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
    const second = spawnSync(quorinBinary, [], { env, timeout: 10000 });
    assert.equal(second.status, 0);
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
  });
});
