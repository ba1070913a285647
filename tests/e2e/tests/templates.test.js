// A prompt template's own shortcut end to end: the template is made with the program's
// command, its combination is held with xdotool while speech plays into the test microphone,
// the transcript goes to a chat-completions stand-in with the template's text as the system
// prompt, and the reply is pasted into the probe window; when the service cannot be used the
// transcript is pasted instead.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { writeToken } from '../driver/account_api.js';
import { writeProviders } from '../driver/chat_api.js';
import { dictateHolding, startDictation } from '../driver/dictation.js';
import { removeTree, startQuorin, until } from '../driver/index.js';

describe('prompt template shortcut', () => {
  let dictation;
  let q;
  let probe;
  let chat;
  let dataDir;

  before(async () => {
    dictation = await startDictation();
    ({ q, probe, chat, dataDir } = dictation);
  });

  after(() => dictation?.stop());

  test('holding the template shortcut pastes the service rewrite of the transcript', async () => {
    const created = await q.invoke('settings', 'create_prompt_template', {
      req: { name: '改写', content: 'SYS', shortcut: 'Ctrl+Alt+T', provider_id: 'gen', model_id: 'm1', timeout_ms: 5000 },
    });
    assert.equal(created.ok, true, JSON.stringify(created.value));
    assert.equal(created.value.shortcut, 'control+alt+KeyT');
    assert.ok(await q.waitForLog('[快捷键] 已注册模板快捷键: control+alt+KeyT -> 改写'));

    chat.setAnswer({ content: '服务的改写' });
    const { transcript, pasted } = await dictateHolding(q, probe, 'ctrl+alt+t');
    assert.ok(await until(() => pasted().some((t) => t.endsWith('服务的改写')), 15000), `pasted: ${pasted()}`);
    assert.ok(!pasted().some((t) => t.endsWith(transcript)), 'the transcript itself is not pasted');
    assert.ok(!probe.saw('key t'), 'the window never saw the shortcut');

    assert.equal(chat.requests.length, 1);
    const [request] = chat.requests;
    assert.equal(request.path, '/v1/chat/completions');
    assert.equal(request.authorization, 'Bearer k');
    assert.equal(request.body.model, 'gpt-x');
    assert.deepEqual(request.body.messages, [{ role: 'system', content: 'SYS' }, { role: 'user', content: transcript }]);
    assert.ok(await q.waitForLog('[录音] AI 优化成功'));
  });

  test('a provider without a key, as a local model server is, is asked without one and its rewrite is pasted', async () => {
    writeProviders(dataDir, chat.baseUrl, '');
    chat.setAnswer({ content: '本地模型的改写' });
    const { pasted } = await dictateHolding(q, probe, 'ctrl+alt+t');
    assert.ok(await until(() => pasted().some((t) => t.endsWith('本地模型的改写')), 15000), `pasted: ${pasted()}`);
    assert.equal(chat.requests.length, 2);
    assert.equal(chat.requests[1].path, '/v1/chat/completions');
    assert.equal(chat.requests[1].authorization, undefined);
  });

  test('a silent service: once the template time limit has passed the transcript is pasted', async () => {
    writeProviders(dataDir, chat.baseUrl, 'k');
    const [stored] = (await q.invoke('settings', 'list_prompt_templates')).value.filter((t) => t.name === '改写');
    const updated = await q.invoke('settings', 'update_prompt_template', {
      req: { ...stored, timeout_ms: 1500 },
    });
    assert.equal(updated.ok, true, JSON.stringify(updated.value));
    chat.setAnswer({ content: '太迟了', delayMs: 20000 });
    const { transcript, pasted } = await dictateHolding(q, probe, 'ctrl+alt+t');
    assert.ok(await until(() => pasted().some((t) => t.endsWith(transcript)), 15000), `pasted: ${pasted()}`);
    assert.equal(chat.requests.length, 3);
    assert.match(q.logText(), /\[WARN\]\[quorin_lib::recording\] \[录音\] AI 优化失败: AI优化超时，使用原文/);
    assert.ok(!pasted().some((t) => t.endsWith('太迟了')));
  });
});

describe('built-in templates', () => {
  let first;
  let second;
  let secondHome;
  after(async () => {
    await first?.stop();
    await second?.stop();
    if (secondHome && fs.existsSync(secondHome)) await removeTree(secondHome);
  });

  const BUILTIN_IDS = ['default', 'prompt_1762443033628', 'prompt_1762443033627', 'prompt_1762443052557',
    'prompt_1762443052558'];

  function expectBuiltins(templates, prompts) {
    assert.deepEqual(templates.map((t) => t.id), BUILTIN_IDS);
    templates.forEach((t, i) => {
      // No shortcut, provider or model key (WebDriver hands the object over with its keys reordered).
      assert.deepEqual(Object.keys(t).sort(), ['content', 'created_at', 'id', 'is_builtin', 'name', 'sort_order',
        'timeout_ms', 'updated_at'], t.id);
      assert.equal(t.sort_order, i);
      assert.equal(t.is_builtin, true);
      assert.equal(t.timeout_ms, 5000);
      assert.equal(t.name, prompts[i].name);
      assert.equal(t.content, prompts[i].content);
    });
  }

  test('a first start lists the five built-ins; deleted all, with no prompts left, a restart brings them back', async () => {
    first = await startQuorin();
    const settingsFile = path.join(first.dataDir, 'ai_settings.json');
    const { prompts } = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    const listed = await first.invoke('settings', 'list_prompt_templates');
    assert.equal(listed.ok, true, JSON.stringify(listed.value));
    expectBuiltins(listed.value, prompts);

    const refused = await first.invoke('settings', 'delete_prompt_template', { id: 'default' });
    assert.deepEqual(refused, { ok: false, value: '操作失败，请先登录: [1105] error.auth.unauthorized: 未授权的请求，请先登录' });
    writeToken(first.dataDir);
    for (const id of BUILTIN_IDS) {
      assert.deepEqual(await first.invoke('settings', 'delete_prompt_template', { id }), { ok: true, value: null });
    }
    assert.deepEqual(await first.invoke('settings', 'list_prompt_templates'), { ok: true, value: [] });
    const settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, prompts: [] }, null, 2));

    // The same files under a new program.
    secondHome = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-'));
    const secondData = path.join(secondHome, '.local/share/Quorin');
    fs.mkdirSync(secondData, { recursive: true });
    for (const name of ['quorin.db', 'ai_settings.json', 'ai_providers.json', 'user_token.json']) {
      fs.copyFileSync(path.join(first.dataDir, name), path.join(secondData, name));
    }
    await first.stop();
    first = undefined;
    second = await startQuorin({ home: secondHome });
    const again = await second.invoke('settings', 'list_prompt_templates');
    assert.equal(again.ok, true, JSON.stringify(again.value));
    expectBuiltins(again.value, prompts);
    secondHome = undefined;
  });
});
