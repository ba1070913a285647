// The tray icon and its menu, with trayer as the tray host.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { isMapped as mapped, quorinBinary, removeTree, sleep, startQuorin, until } from '../driver/index.js';
import { clickTrayIcon, pickTrayItem, startTrayHost, trayerAvailable, trayIconCentre } from '../driver/tray.js';


describe('tray', { skip: !trayerAvailable() && 'trayer is not installed' }, () => {
  let host;
  before(async () => {
    host = await startTrayHost();
  });
  after(async () => {
    await host?.stop();
  });

  test('词典 opens settings on the dictionary tab; a left click shows the widget', async () => {
    const q = await startQuorin();
    try {
      const icon = await trayIconCentre();
      await q.clearEvents();
      await pickTrayItem(icon, ['Down', 'Down']);
      const settings = q.xWindows().find((w) => w.name === 'settings').id;
      assert.ok(await until(() => mapped(settings)));
      const events = await q.waitForEvents('settings', (e) => e.some(([n]) => n === 'switch-settings-tab'));
      assert.deepEqual(events.filter(([n]) => n === 'switch-settings-tab'), [['switch-settings-tab', 'dictionary']]);

      const widget = q.xWindows().find((w) => w.name === 'Quorin').id;
      await q.invoke('widget', 'hide_window', { label: 'widget' });
      assert.ok(await until(() => !mapped(widget)));
      clickTrayIcon(icon);
      assert.ok(await until(() => mapped(widget)));
    } finally {
      await q.stop();
    }
  });

  test('退出 logs the quit and ends the program with status 0', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-tray-'));
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache'),
      MESA_SHADER_CACHE_DISABLE: 'true' };
    const child = spawn(quorinBinary, [], { env, stdio: 'ignore' });
    const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
    try {
      const icon = await trayIconCentre();
      await pickTrayItem(icon, ['Up']);
      const result = await Promise.race([exited, sleep(15000).then(() => 'timeout')]);
      assert.deepEqual(result, { code: 0, signal: null });
      const log = fs.readFileSync(path.join(home, '.local/share/Quorin/logs/Quorin.log'), 'utf8');
      assert.match(log, /\[INFO\]\[quorin_lib::menu_setup\] 用户通过托盘退出\n/);
    } finally {
      if (child.exitCode === null) child.kill('SIGKILL');
      await removeTree(home);
    }
  });
});
