// The tray icon and its menu: with trayer as an XEmbed tray host, and as a StatusNotifier
// item where only a StatusNotifier watcher is there.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { alive, isMapped as mapped, quorinBinary, removeTree, sleep, startQuorin, until } from '../driver/index.js';
import { dictationHome } from '../driver/models.js';
import { screenshot } from '../driver/screen.js';
import {
  clickTrayIcon, pickTrayItem, TRAY_MENU, startSessionBus, startTrayHost, trayerAvailable, trayIconCentre, watcherAvailable,
} from '../driver/tray.js';


// A fresh HOME with a private runtime folder, and the environment of a program started in it.
function freshHome(extra = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-tray-'));
  fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: path.join(home, 'run'), MESA_SHADER_CACHE_DISABLE: 'true',
    QUOR_MODEL_HUB_URL: 'http://127.0.0.1:9', ...extra };
  return { home, env, log: () => fs.readFileSync(path.join(home, '.local/share/Quorin/logs/Quorin.log'), 'utf8') };
}

describe('tray', { skip: !trayerAvailable() && 'trayer is not installed' }, () => {
  let host;
  let bus;
  before(async () => {
    host = await startTrayHost();
    // A StatusNotifier watcher as well: the XEmbed host is preferred.
    if (watcherAvailable()) {
      bus = await startSessionBus();
      await bus.startWatcher();
    }
  });
  after(async () => {
    await host?.stop();
    await bus?.stop();
  });

  test('词典 opens settings on the dictionary tab; a left click shows the widget', async () => {
    const q = await startQuorin({ env: bus ? { DBUS_SESSION_BUS_ADDRESS: bus.address } : {} });
    try {
      const icon = await trayIconCentre();
      if (bus) assert.deepEqual(bus.items(), [], 'no StatusNotifier item beside the XEmbed icon');
      await q.clearEvents();
      await pickTrayItem(icon, '词典');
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
      await pickTrayItem(icon, '退出');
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

describe('tray through StatusNotifier', { skip: !watcherAvailable() && 'no StatusNotifier watcher is installed' }, () => {
  let bus;
  before(async () => {
    bus = await startSessionBus();
  });
  after(async () => {
    await bus?.stop();
  });

  const waitForItem = async (ms = 10000) => {
    assert.ok(await until(() => bus.items().length === 1, ms), 'one StatusNotifier item is registered');
    const [item] = bus.items();
    return { item, ...bus.item(item) };
  };

  test('without an XEmbed host the menu is a StatusNotifier item: 词典 and 主窗口 work', async () => {
    await bus.startWatcher();
    const { home, env } = freshHome();
    const q = await startQuorin({ home, env: { DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_RUNTIME_DIR: env.XDG_RUNTIME_DIR } });
    try {
      const { item, props, entries } = await waitForItem();
      assert.equal(props.Title, 'Quorin');
      assert.deepEqual(entries.map((e) => e.label), TRAY_MENU);
      const png = fs.readFileSync(path.join(props.IconThemePath, `${props.IconName}.png`));
      assert.deepEqual([...png.subarray(1, 4)], [...Buffer.from('PNG')]);
      const id = (label) => entries.find((e) => e.label === label).id;

      await q.clearEvents();
      bus.clickMenuEntry(item, props.Menu, id('词典'));
      const settings = q.xWindows().find((w) => w.name === 'settings').id;
      assert.ok(await until(() => mapped(settings)));
      const events = await q.waitForEvents('settings', (e) => e.some(([n]) => n === 'switch-settings-tab'));
      assert.deepEqual(events.filter(([n]) => n === 'switch-settings-tab'), [['switch-settings-tab', 'dictionary']]);

      const widget = q.xWindows().find((w) => w.name === 'Quorin').id;
      await q.invoke('widget', 'hide_window', { label: 'widget' });
      assert.ok(await until(() => !mapped(widget)));
      bus.clickMenuEntry(item, props.Menu, id('主窗口'));
      assert.ok(await until(() => mapped(widget)));
    } finally {
      await q.stop();
    }
  });

  test('a watcher that comes after the start gets the item; 退出 ends the program with status 0', async () => {
    // The watcher of the test before is gone: the program starts without any tray host.
    await bus.stop();
    bus = await startSessionBus();
    const { home, env, log } = freshHome({ DBUS_SESSION_BUS_ADDRESS: bus.address });
    const child = spawn(quorinBinary, [], { env, stdio: 'ignore' });
    const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
    try {
      // A second launch is answered from the event loop, which runs once the tray exists.
      assert.ok(await until(() => { try { return log().includes('应用版本'); } catch { return false; } }, 15000));
      assert.equal(spawnSync(quorinBinary, [], { env, timeout: 10000 }).status, 0);
      assert.ok(await until(() => log().includes('检测到应用已在运行，将显示现有窗口')));
      assert.deepEqual(bus.items(), []);
      await bus.startWatcher();
      const { item, props, entries } = await waitForItem();
      assert.deepEqual(entries.map((e) => e.label), TRAY_MENU);
      assert.ok(fs.existsSync(props.IconThemePath));

      bus.clickMenuEntry(item, props.Menu, entries.find((e) => e.label === '退出').id);
      const result = await Promise.race([exited, sleep(15000).then(() => 'timeout')]);
      assert.deepEqual(result, { code: 0, signal: null });
      assert.match(log(), /\[INFO\]\[quorin_lib::menu_setup\] 用户通过托盘退出\n/);
      assert.equal(fs.existsSync(props.IconThemePath), false, 'the icon folder is removed at exit');
    } finally {
      if (child.exitCode === null) child.kill('SIGKILL');
      await removeTree(home);
    }
  });
});

// Where no tray host is found nothing would be left of Quorin once the widget hid itself, and
// the only 退出 is in the tray's menu: the widget stays shown, the log says why, and the
// widget carries its own 退出.
describe('without any tray host', () => {
  const LANGS = [
    { lang: 'zh', env: { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' }, idle: '按 F2 或点击开始', quit: '退出' },
    { lang: 'en', env: { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' }, idle: 'Press F2 or Click', quit: 'Quit' },
  ];
  for (const { lang, env, idle, quit } of LANGS) {
    test(`${lang}: the widget stays shown once the models are loaded and its ${quit} ends the program`, async () => {
      const { home } = dictationHome('quorin-tray-');
      // No bus: no StatusNotifier watcher; no trayer: no XEmbed host.
      const q = await startQuorin({ home, env: { ...env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' } });
      const pid = q.pid;
      try {
        assert.ok(await q.waitForLog('no system tray host (XEmbed tray or StatusNotifier watcher) was found', 15000),
          'the log names the missing tray');
        const widget = q.xWindows().find((w) => w.name === 'Quorin').id;
        const widgetText = (selector) => q.script('widget', `
          const el = document.querySelector(arguments[0]);
          return el ? el.textContent.trim() : null;`, selector);
        assert.ok(await until(async () => (await widgetText('.status-line')) === idle, 60000), 'the models are loaded');
        assert.ok(await until(async () => (await q.script('widget',
          'return document.querySelector(".quit-button")?.title ?? null;')) === quit), `the widget's ${quit}`);
        // The widget hid itself 300 ms after the models were loaded; it stays now.
        assert.equal(await until(() => !mapped(widget), 3000), false, 'the widget stays shown');
        screenshot(`tray-${lang}-no-host`);

        await q.page('widget');
        const quitButton = await q.driver.findElement(By.css('.quit-button'));
        try {
          await quitButton.click();
        } catch {
          // The program may end before the click's answer reaches the driver.
        }
        assert.ok(await until(() => !alive(pid), 15000), 'the program ended');
        assert.match(fs.readFileSync(path.join(q.dataDir, 'logs/Quorin.log'), 'utf8'),
          /\[INFO\]\[quorin_lib::menu_setup\] 用户通过小窗退出\n/);
      } finally {
        await q.stop();
      }
    });
  }
});
