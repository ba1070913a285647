// The provider page of the real program: a provider and a model added there land in
// ai_providers.json, the key sealed.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { isMapped, startQuorin, until } from '../driver/index.js';

const CHINESE = { LANG: 'zh_CN.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };
const NAME = 'Local Chat';
const BASE_URL = 'http://127.0.0.1:9/v1';
const KEY = 'sk-page-key-42';

const click = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  if (!el) return false;
  el.click();
  return true;`, selector);
const fill = (q, selector, value) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  el.value = arguments[1];
  el.dispatchEvent(new Event('input', { bubbles: true }));`, selector, value);
const exists = (q, selector) => q.script('settings', 'return document.querySelector(arguments[0]) !== null;', selector);
const textOf = (q, selector) => q.script('settings', `
  const el = document.querySelector(arguments[0]);
  return el ? el.textContent.trim() : null;`, selector);

async function waitFor(check, what, ms = 10000) {
  assert.ok(await until(check, ms), `timed out waiting for ${what}`);
}

const waitForToast = (q, text) => waitFor(async () => (await textOf(q, '.global-toast')) === text, `the toast "${text}"`);

function storedProvider(q) {
  const file = path.join(q.dataDir, 'ai_providers.json');
  if (!fs.existsSync(file)) return undefined;
  return JSON.parse(fs.readFileSync(file, 'utf8')).providers.find((p) => p.display_name === NAME);
}

describe('provider page', () => {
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

  test('a provider and its model added on the page are in ai_providers.json', async () => {
    assert.equal(await click(q, '.nav-item[data-id=ai]'), true);
    await waitFor(() => exists(q, '.pane-item[data-id=model_service]'), 'the AI page');
    assert.equal(await click(q, '.pane-item[data-id=model_service]'), true);
    await waitFor(() => exists(q, '.provider-card[data-provider=deepseek]'), 'the built-in providers');

    assert.equal(await click(q, '.add-provider'), true);
    await waitFor(() => exists(q, '.provider-form'), 'the provider dialog');
    await fill(q, '.input-provider-name', NAME);
    await fill(q, '.input-base-url', BASE_URL);
    await fill(q, '.input-api-key', KEY);
    assert.equal(await click(q, '.provider-save'), true);
    await waitForToast(q, '保存成功');
    await waitFor(async () => !(await exists(q, '.modal-overlay')), 'the dialog closed');

    const provider = storedProvider(q);
    assert.ok(provider, 'the new provider is stored');
    assert.match(provider.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(provider.base_url, BASE_URL);
    assert.deepEqual(provider.models, []);
    assert.ok(provider.created_at > 0);
    assert.notEqual(provider.api_key_protected, '');
    assert.ok(!fs.readFileSync(path.join(q.dataDir, 'ai_providers.json'), 'utf8').includes(KEY));

    // The reloaded list shows it; its card takes a model.
    const card = `.provider-card[data-provider="${provider.id}"]`;
    await waitFor(async () => (await textOf(q, `${card} .provider-name`)) === NAME, 'the new card');
    assert.equal(await click(q, `${card} .provider-header`), true);
    await waitFor(() => exists(q, `${card} .add-model`), 'the model list');
    assert.equal(await click(q, `${card} .add-model`), true);
    await waitFor(() => exists(q, '.model-form'), 'the model dialog');
    await fill(q, '.input-model-name', 'Chat');
    await fill(q, '.input-model-api-name', 'chat-1');
    await fill(q, '.input-max-tokens', '');
    assert.equal(await click(q, '.model-save'), true);
    await waitFor(() => storedProvider(q)?.models.length === 1, 'the model in ai_providers.json');
    const [model] = storedProvider(q).models;
    assert.deepEqual(
      { display_name: model.display_name, api_model_name: model.api_model_name, max_tokens: model.max_tokens },
      { display_name: 'Chat', api_model_name: 'chat-1', max_tokens: null });
    await waitFor(async () => (await textOf(q, `${card} .model-line .model-api-name`)) === 'chat-1', 'the model line');
    await waitFor(async () => !(await exists(q, '.modal-overlay')), 'the dialog closed');
    const stored = JSON.parse(fs.readFileSync(path.join(q.dataDir, 'ai_providers.json'), 'utf8')).providers;
    assert.equal(stored.filter((p) => p.display_name === NAME).length, 1);

    // The program answers the key it sealed.
    const read = await q.invoke('settings', 'get_provider', { providerId: provider.id });
    assert.equal(read.ok, true, JSON.stringify(read.value));
    assert.equal(read.value.api_key, KEY);
  });
});
