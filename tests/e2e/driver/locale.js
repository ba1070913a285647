// A Chinese desktop as the tests need one: a zh_CN.UTF-8 locale generated for this test run
// (`localedef` into a folder of its own, found through LOCPATH: the machine need not have it), and
// fcitx5 with its pinyin on a session bus of the test's own.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { until } from './index.js';
import { busNameOwned, requireTools, SessionProcess, startSessionBus } from './wayland.js';

let localeDir;

// The environment of a program that runs in the generated `zh_CN.UTF-8`.
export function chineseLocale() {
  if (!localeDir) {
    requireTools(['localedef'], 'run scripts/setup (locales)');
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-locale-'));
    process.once('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    // localedef's warnings about the locale's sources do not stop it writing the locale.
    try {
      execFileSync('localedef', ['-i', 'zh_CN', '-f', 'UTF-8', path.join(dir, 'zh_CN.UTF-8')], { stdio: 'pipe' });
    } catch (err) {
      if (!fs.existsSync(path.join(dir, 'zh_CN.UTF-8', 'LC_CTYPE'))) throw new Error(`localedef failed: ${err.stderr}`);
    }
    localeDir = dir;
  }
  return { LOCPATH: localeDir, LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '', LC_CTYPE: '' };
}

// The profile of a user who types Chinese with pinyin: the input method on from the start.
function writeFcitxProfile(configHome) {
  const dir = path.join(configHome, 'fcitx5');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'profile'), `[Groups/0]
Name=Default
Default Layout=us
DefaultIM=pinyin

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=pinyin
Layout=

[GroupOrder]
0=Default
`);
  fs.writeFileSync(path.join(dir, 'config'), '[Behavior]\nActiveByDefault=True\nShareInputState=All\n');
}

// fcitx5 on the test's display and a session bus of its own, for the user whose HOME is `home`;
// answers { env, stop } once it serves input contexts, `env` being what a GTK program needs to
// type through it.
export async function startFcitx5(home) {
  requireTools(['fcitx5', 'dbus-daemon', 'dbus-send'],
    'run scripts/setup (fcitx5, fcitx5-chinese-addons, fcitx5-frontend-gtk3, dbus-daemon)');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-fcitx-'));
  const configHome = path.join(home, '.config');
  writeFcitxProfile(configHome);
  const bus = await startSessionBus(dir);
  const env = { ...chineseLocale(), DBUS_SESSION_BUS_ADDRESS: bus.address, GTK_IM_MODULE: 'fcitx', XMODIFIERS: '@im=fcitx' };
  // Only what an X11 desktop has: no Wayland front end, no tray item.
  const fcitx = new SessionProcess('fcitx5', ['fcitx5', '--disable=wayland,waylandim,notificationitem,kimpanel'], {
    ...process.env, ...env, HOME: home, XDG_CONFIG_HOME: configHome, XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'), XDG_RUNTIME_DIR: dir,
  });
  const stop = async () => {
    await fcitx.stop();
    await bus.process.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  if (!(await until(() => busNameOwned(bus.address, 'org.fcitx.Fcitx5') || !fcitx.running, 20000)) || !fcitx.running) {
    const tail = fcitx.tail();
    await stop();
    throw new Error(`fcitx5 did not come up${tail}`);
  }
  return { env, stop, tail: () => fcitx.tail() };
}
