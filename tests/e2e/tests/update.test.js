// Self-update of the real program against a loopback HTTPS update server with a
// certificate and a minisign key made for the test: from a copy in the bundle layout, or run
// as an AppImage, the verified package replaces the bundle or the image and the program
// starts the installed one with its arguments; a package that does not verify, an older
// signed package offered as newer, or a program that runs from the build tree, changes
// nothing; a stalled download shows what arrived and the person can stop it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { isMapped, quorinBinary, removeTree, startQuorin, until } from '../driver/index.js';
import { makeAppImagePackage, makeBundlePackage, makeMinisignKeys, startUpdateServer } from '../driver/update_server.js';
import { click as clickAsAPerson, exists, openTab, showSettings } from '../driver/pages.js';
import { screenshot } from '../driver/screen.js';

const CHINESE = { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };
const ENGLISH = { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };
const PLATFORM = `linux-${os.machine()}-tarball`;
const NOTES = '新增：自动更新\n修复：一些已知问题';
// The package's program: it writes its arguments, one a line, into the marker file.
const PROGRAM = '#!/bin/sh\nprintf \'%s\\n\' "$@" > "$QUORIN_E2E_MARKER"\n';
// The same as an AppImage's image, which ends before the version record that follows it.
const APPIMAGE_PROGRAM = `${PROGRAM}exit 0\n`;

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// The names and contents of every file below `dir`.
function tree(dir) {
  const out = {};
  for (const entry of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    out[path.relative(dir, file)] = entry.isFile() ? sha256(file) : 'folder';
  }
  return out;
}

async function waitFor(check, what, ms = 15000) {
  assert.ok(await until(check, ms), `timed out waiting for ${what}`);
}

const pageText = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  return el ? el.textContent.trim() : null;`, selector);
const click = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  if (!el) return false;
  el.click();
  return true;`, selector);

// Shows the settings window on the about page and asks for the update found there.
async function openUpdateDialog(q) {
  assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'settings' }), { ok: true, value: null });
  const settings = q.xWindows().find((w) => w.name === 'settings').id;
  await waitFor(() => isMapped(settings), 'the settings window');
  assert.equal(await click(q, '.nav-item[data-id=about]'), true);
  await waitFor(async () => (await pageText(q, '.version-label')) === 'Quorin v1.4.2', 'the about page');
  assert.equal(await click(q, '.update-btn'), true);
  await waitFor(async () => (await pageText(q, '.modal-title')) === '发现新版本 1.4.10', 'the update dialog');
  assert.equal(await q.script('settings', 'return document.querySelector(".update-notes").textContent;'), NOTES);
}

describe('self-update', () => {
  let work;
  let keys;
  let server;
  let tmp;

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-update-e2e-'));
    keys = makeMinisignKeys(work);
    server = await startUpdateServer(work);
  });
  after(async () => {
    await server?.stop();
    if (work) await removeTree(work);
  });

  // A copy of the program in the bundle layout under a folder of its own.
  function bundleCopy(name) {
    const root = path.join(work, name, 'quorin');
    fs.mkdirSync(path.join(root, 'bin'), { recursive: true });
    fs.copyFileSync(quorinBinary, path.join(root, 'bin', 'quorin'));
    fs.chmodSync(path.join(root, 'bin', 'quorin'), 0o755);
    fs.writeFileSync(path.join(root, '.quorin-bundle'), '');
    return root;
  }

  // A copy of the program run as an AppImage runs it: from its mounted image (APPDIR), with
  // APPIMAGE naming the image file that an update replaces; `folder` holds both.
  function appImageCopy(name) {
    const folder = path.join(work, name);
    const binary = path.join(folder, 'mount', 'usr', 'bin', 'quorin');
    fs.mkdirSync(path.dirname(binary), { recursive: true });
    fs.copyFileSync(quorinBinary, binary);
    fs.chmodSync(binary, 0o755);
    const image = path.join(folder, 'apps', 'Quorin-x86_64.AppImage');
    fs.mkdirSync(path.dirname(image));
    fs.writeFileSync(image, 'the installed image', { mode: 0o755 });
    return { binary, image, folder, env: { APPDIR: path.join(folder, 'mount'), APPIMAGE: image } };
  }

  // The bundle copy in the same form.
  function bundleInstall(name) {
    const root = bundleCopy(name);
    return { binary: path.join(root, 'bin', 'quorin'), folder: path.dirname(root), env: {} };
  }

  // Offers an AppImage as 1.4.10: `built` is the version it records, `name` the file that is
  // signed; `comment: null` signs with minisign's default trusted comment, which names it.
  function publishAppImage({ built, name, comment }) {
    const file = makeAppImagePackage(work, name, APPIMAGE_PROGRAM, built);
    server.publish({ version: '1.4.10', notes: NOTES, package: fs.readFileSync(file),
      signature: keys.sign(file, { comment }), platform: `linux-${os.machine()}-appimage` });
    return fs.readFileSync(file);
  }

  // Offers a package as 1.4.10; `built` is the version the package itself was made as.
  function publish({ flip = false, built = '1.4.10', program = PROGRAM, stalled = false } = {}) {
    const file = makeBundlePackage(work, `quorin-${built}-linux-${os.machine()}`, program, built);
    const signature = keys.sign(file);
    const bytes = fs.readFileSync(file);
    if (flip) bytes[Math.floor(bytes.length / 2)] ^= 0x01;
    server.publish({ version: '1.4.10', notes: NOTES, package: bytes, signature, platform: PLATFORM, stalled });
  }

  function programEnv(name) {
    tmp = path.join(work, `${name}-tmp`);
    fs.mkdirSync(tmp, { recursive: true });
    return { ...CHINESE, ...server.env(keys), TMPDIR: tmp, QUORIN_E2E_MARKER: path.join(work, `${name}-marker`) };
  }

  test('the verified package replaces the bundle and starts with the same arguments', async () => {
    const root = bundleCopy('good');
    publish();
    const env = programEnv('good');
    const q = await startQuorin({ binary: path.join(root, 'bin', 'quorin'), env });
    try {
      const pid = q.pid;
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(1, -1);
      await openUpdateDialog(q);
      assert.equal(await click(q, '.btn-update-now'), true);
      // The server pauses halfway through the package, so the progress stays up a while.
      await waitFor(async () => /^下载中\.\.\. \d+%$/.test((await pageText(q, '.progress-text').catch(() => '')) ?? ''),
        'the download progress');

      await waitFor(() => fs.existsSync(env.QUORIN_E2E_MARKER), 'the marker of the installed program', 30000);
      await waitFor(() => !fs.existsSync(`/proc/${pid}`) || fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z'),
        'the program to end');
      assert.equal(fs.readFileSync(path.join(root, 'bin', 'quorin'), 'utf8'), PROGRAM);
      assert.equal(fs.readFileSync(env.QUORIN_E2E_MARKER, 'utf8'), args.map((a) => `${a}\n`).join(''));
      assert.deepEqual(fs.readdirSync(path.dirname(root)), ['quorin']);
      assert.deepEqual(fs.readdirSync(tmp), []);
    } finally {
      await q.stop();
    }
  });

  // A release AppImage keeps its version out of its file name and is signed with minisign's
  // default comment: the version recorded inside it is what counts.
  test('a genuine AppImage named without its version replaces the image and starts with the same arguments', async () => {
    const copy = appImageCopy('appimage');
    const image = publishAppImage({ built: '1.4.10', name: 'Quorin-x86_64.AppImage', comment: null });
    const env = { ...programEnv('appimage'), ...copy.env };
    const q = await startQuorin({ binary: copy.binary, env });
    try {
      const pid = q.pid;
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(1, -1);
      await openUpdateDialog(q);
      assert.equal(await click(q, '.btn-update-now'), true);
      await waitFor(() => fs.existsSync(env.QUORIN_E2E_MARKER), 'the marker of the installed image', 30000);
      await waitFor(() => !fs.existsSync(`/proc/${pid}`) || fs.readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z'),
        'the program to end');
      assert.deepEqual(fs.readFileSync(copy.image), image);
      assert.equal(fs.statSync(copy.image).mode & 0o777, 0o755);
      assert.equal(fs.readFileSync(env.QUORIN_E2E_MARKER, 'utf8'), args.map((a) => `${a}\n`).join(''));
      assert.deepEqual(fs.readdirSync(path.dirname(copy.image)), ['Quorin-x86_64.AppImage']);
      assert.deepEqual(fs.readdirSync(tmp), []);
    } finally {
      await q.stop();
    }
  });

  // Packages that must not be installed: each is refused with its reason and changes nothing.
  const refusals = [
    { what: 'a package with one byte changed', name: 'flipped', install: bundleInstall, offer: () => publish({ flip: true }),
      toast: '更新失败: 更新包签名校验失败' },
    { what: 'an older signed package offered as newer', name: 'replayed', install: bundleInstall,
      offer: () => publish({ built: '1.4.0' }), toast: '更新失败: 更新包的版本 1.4.0 与更新清单的版本 1.4.10 不符' },
    // Signed with a comment that names no file, as nothing then tells the versions apart but
    // the record inside the image.
    { what: 'an older signed AppImage offered as newer', name: 'replayed-appimage', install: appImageCopy,
      offer: () => publishAppImage({ built: '1.4.0', name: 'Quorin-1.4.0-x86_64.AppImage' }),
      toast: '更新失败: 更新包的版本 1.4.0 与更新清单的版本 1.4.10 不符' },
  ];
  for (const { what, name, install, offer, toast } of refusals) {
    test(`${what} is refused and changes nothing`, async () => {
      const copy = install(name);
      offer();
      const env = { ...programEnv(name), ...copy.env };
      const before = tree(copy.folder);
      const q = await startQuorin({ binary: copy.binary, env });
      try {
        await openUpdateDialog(q);
        assert.equal(await click(q, '.btn-update-now'), true);
        await waitFor(async () => (await pageText(q, '.global-toast')) === toast, 'the failure toast');
        assert.equal(await q.script('settings', 'return document.querySelector(".update-dialog") !== null;'), true);
        assert.equal(await q.script('settings', 'return document.querySelector(".btn-update-now").disabled;'), false);
        assert.ok(server.requests.includes('/package.tar.gz'));
        assert.deepEqual(tree(copy.folder), before);
        assert.equal(fs.existsSync(env.QUORIN_E2E_MARKER), false);
        assert.deepEqual(fs.readdirSync(tmp), []);
      } finally {
        await q.stop();
      }
    });
  }

  test('a stalled download shows what arrived and the person can stop it', async () => {
    const root = bundleCopy('stalled');
    // Random bytes do not compress, so the first half arrives in many pieces.
    publish({ program: PROGRAM + '# ' + crypto.randomBytes(2 * 1024 * 1024).toString('base64') + '\n', stalled: true });
    const env = programEnv('stalled');
    const before = tree(path.dirname(root));
    const q = await startQuorin({ binary: path.join(root, 'bin', 'quorin'), env });
    try {
      await openUpdateDialog(q);
      assert.equal(await click(q, '.btn-update-now'), true);
      await waitFor(async () => (await pageText(q, '.progress-text')) === '下载中... 50%', 'the progress at the stall');
      assert.equal(await pageText(q, '.btn-cancel-update'), '取消下载');
      assert.equal(await click(q, '.btn-cancel-update'), true);
      await waitFor(async () => (await pageText(q, '.global-toast')) === '已取消下载更新', 'the cancel toast');
      assert.equal(await q.script('settings', 'return document.querySelector(".btn-update-now").disabled;'), false);
      assert.deepEqual(tree(path.dirname(root)), before);
      assert.equal(fs.existsSync(env.QUORIN_E2E_MARKER), false);
      assert.deepEqual(fs.readdirSync(tmp), []);
    } finally {
      await q.stop();
    }
  });

  // Where the program cannot replace itself (here the build tree; likewise the Debian
  // package) a newer version is named once, with the way to update, and nothing is offered to
  // install: no dialog, no 立即更新, no dot.
  const LANGS = [
    { lang: 'zh', env: CHINESE, about: '关于',
      note: '新版本 1.4.10 已发布。此安装方式不能自动更新，请下载并安装新版本的软件包。' },
    { lang: 'en', env: ENGLISH, about: 'About',
      note: 'Version 1.4.10 is available. This installation cannot update itself: download and install the newer package.' },
  ];
  for (const { lang, env: language, note } of LANGS) {
    test(`${lang}: the program in the build tree names the newer version and how to get it, and offers no install`,
      async () => {
        publish();
        const env = { ...programEnv(`build-tree-${lang}`), ...language };
        const before = sha256(quorinBinary);
        server.requests.length = 0;
        const q = await startQuorin({ env });
        try {
          await showSettings(q);
          await openTab(q, 'about', '.update-btn');
          await waitFor(async () => (await pageText(q, '.version-label')) === 'Quorin v1.4.2', 'the about page');
          await clickAsAPerson(q, '.update-btn');
          await waitFor(async () => (await pageText(q, '.about-message.note')) === note, `the note "${note}"`);
          screenshot(`update-${lang}-manual`);
          assert.equal(await exists(q, '.modal-title'), false, 'no update dialog');
          assert.equal(await exists(q, '.btn-update-now'), false, 'no 立即更新');
          assert.equal(await exists(q, '.update-dot'), false, 'no dot on the button');
          assert.equal(await exists(q, '.nav-item[data-id=about] .nav-dot'), false,
            'no dot in the sidebar');
          assert.equal(await q.script('widget', 'return document.querySelector(".update-dot") !== null;'), false,
            'no dot on the widget');
          // Asked again, it says the same once more and still offers nothing.
          await clickAsAPerson(q, '.update-btn');
          await waitFor(async () => (await pageText(q, '.about-message.note')) === note, 'the note again');
          assert.equal(await exists(q, '.modal-title'), false);
          assert.equal(server.requests.includes('/package.tar.gz'), false);
          assert.equal(sha256(quorinBinary), before);
        } finally {
          await q.stop();
        }
      });

    test(`${lang}: without an update server 检查更新 says so plainly`, async () => {
      // The test run names an update server for every program; this one has none.
      const q = await startQuorin({ env: { ...language, QUOR_UPDATE_URL: '' } });
      try {
        await showSettings(q);
        await openTab(q, 'about', '.update-btn');
        await clickAsAPerson(q, '.update-btn');
        const plain = lang === 'zh' ? '此版本未配置更新服务器，不检查更新。'
          : 'No update server is configured for this build; updates are not checked.';
        await waitFor(async () => (await pageText(q, '.about-message.note')) === plain, `the note "${plain}"`);
        assert.equal(await exists(q, '.about-message.error'), false, 'no error');
        screenshot(`update-${lang}-not-configured`);
      } finally {
        await q.stop();
      }
    });
  }
});
