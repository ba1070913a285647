// The MCP panel of the real settings window: its switch starts the server, saves the choice
// for the next start, and the badge shows the running server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { isMapped, startQuorin, until } from '../driver/index.js';

const CHINESE = { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };

const click = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  if (!el) return false;
  el.click();
  return true;`, selector);
const textOf = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  return el ? el.textContent.trim() : null;`, selector);

async function waitFor(check, what, ms = 10000) {
  assert.ok(await until(check, ms), `timed out waiting for ${what}`);
}

describe('MCP panel', () => {
  let q;
  before(async () => {
    q = await startQuorin({ env: CHINESE });
    // A hidden web view draws no frames, and the page transitions wait for one.
    assert.deepEqual(await q.invoke('widget', 'show_window', { label: 'settings' }), { ok: true, value: null });
    const settings = () => q.xWindows().find((w) => w.name === 'settings');
    assert.ok(await until(() => settings() && isMapped(settings().id)), 'settings is shown');
  });
  after(async () => {
    await q?.stop();
  });

  test('a click on the switch starts the server and keeps the choice', async () => {
    // Clicked again until the tab shows: a click before the page is ready is lost.
    await waitFor(async () => (await click(q, '.nav-item[data-id=ai]'))
      && (await textOf(q, '.pane-item[data-id=mcp]')) === 'MCP 服务', 'the AI page', 20000);
    assert.equal(await click(q, '.pane-item[data-id=mcp]'), true);
    await waitFor(async () => (await textOf(q, '.mcp-badge')) === '已停止', 'the stopped badge');
    await assert.rejects(fetch('http://127.0.0.1:36058/health'));

    assert.equal(await click(q, '.mcp-switch input'), true);
    await waitFor(async () => (await textOf(q, '.global-toast')) === 'MCP 服务已启动', 'the started toast');
    await waitFor(async () => (await textOf(q, '.mcp-badge')) === '运行中 (端口: 36058)', 'the running badge');
    const health = await fetch('http://127.0.0.1:36058/health');
    assert.equal(health.status, 200);
    assert.equal((await health.json()).status, 'ok');
    assert.equal(fs.readFileSync(path.join(q.dataDir, 'mcp_config.json'), 'utf8'),
      '{\n  "enabled": true,\n  "port": 36058\n}');
  });
});
