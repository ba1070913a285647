// An installation without an account service (none in the environment, none in the build)
// and without a sign-in: every feature that asks for a signed-in user elsewhere works for the
// local user. The dictionary and the hotwords saved on their pages, a prompt template made and
// used by its own shortcut against a chat service without a key, a file transcribed from the
// transcription page and by the MCP tool; after a restart on the same files all of it is
// still there.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startChatApi, writeProviders } from '../driver/chat_api.js';
import { PasteProbe, dictateHolding, takeMicTurn } from '../driver/dictation.js';
import { connect, result, submit, waitForStatus } from '../driver/mcp.js';
import { dictationHome, makeMedia } from '../driver/models.js';
import { startQuorin, until } from '../driver/index.js';
import {
  CHINESE, click, exists, openTab, saveReplaceRule, showSettings, type, waitFor, waitForToast,
} from '../driver/pages.js';

// Neither the environment nor the build names an account service.
const LOCAL = { ...CHINESE, QUOR_API_BASE_URL: undefined };
const TEMPLATE = { name: '改写', content: 'SYS', shortcut: 'Ctrl+Alt+T', provider_id: 'gen', model_id: 'm1', timeout_ms: 5000 };

const values = (q, selector) => q.script('settings',
  'return [...document.querySelectorAll(arguments[0])].map((el) => el.value);', selector);

describe('a local installation, without a sign-in', () => {
  let q;
  let home;
  let dataDir;
  let chat;
  let releaseMicrophone;
  let bursts;
  let fullText;

  before(async () => {
    releaseMicrophone = (await takeMicTurn()).release;
    chat = await startChatApi();
    [bursts] = makeMedia('bursts.wav');
    ({ home, dataDir } = dictationHome('quorin-e2e-local-'));
    fs.writeFileSync(path.join(dataDir, 'mcp_config.json'), '{"enabled": true, "port": 36058}');
    // A local model server: no key.
    writeProviders(dataDir, chat.baseUrl, '');
    q = await startQuorin({ home, env: LOCAL });
    await waitFor(async () => (await q.invoke('settings', 'get_asr_engine_status')).value?.status === 'ready',
      'the speech engine', 60000);
    await showSettings(q);
  });

  after(async () => {
    await q?.stop();
    await chat?.stop();
    releaseMicrophone?.();
  });

  test('a replace rule and a hotword are saved on the dictionary page', async () => {
    await saveReplaceRule(q, '因位', '因为');
    assert.equal(JSON.parse(fs.readFileSync(path.join(dataDir, 'postprocess.json'), 'utf8')).replace_map['因位'], '因为');

    await click(q, '.pane-item[data-id=proper_nouns]');
    await waitFor(() => exists(q, '.hotword-grid'), 'the hotword editor');
    assert.equal(await exists(q, '.login-banner'), false);
    await click(q, '.add-hotword');
    await type(q, '.hotword-cell .hotword-input', '英伟达');
    await click(q, '.save-hotwords');
    await waitForToast(q, '已保存');
    assert.deepEqual(fs.readFileSync(path.join(dataDir, 'hotwords.txt'), 'utf8').split('\n').filter(Boolean), ['英伟达']);
  });

  test('a template made without a sign-in rewrites by its shortcut through a service asked without a key', async () => {
    const created = await q.invoke('settings', 'create_prompt_template', { req: TEMPLATE });
    assert.equal(created.ok, true, JSON.stringify(created.value));
    assert.ok(await q.waitForLog('[快捷键] 已注册模板快捷键: control+alt+KeyT -> 改写'));

    const probe = await PasteProbe.start();
    try {
      chat.setAnswer({ content: '本地的改写' });
      const { transcript, pasted } = await dictateHolding(q, probe, 'ctrl+alt+t');
      assert.ok(await until(() => pasted().some((t) => t.endsWith('本地的改写')), 15000), `pasted: ${pasted()}`);
      assert.equal(chat.requests.length, 1);
      const [request] = chat.requests;
      assert.equal(request.path, '/v1/chat/completions');
      assert.equal(request.authorization, undefined);
      assert.deepEqual(request.body.messages, [{ role: 'system', content: 'SYS' }, { role: 'user', content: transcript }]);
    } finally {
      probe.stop();
    }
  });

  test('a file is transcribed from the transcription page, and by the MCP tool', { timeout: 120000 }, async () => {
    await openTab(q, 'transcribe', '.page-scroller[data-page=transcribe] .drop-zone');
    const direct = await q.invoke('settings', 'transcribe_media_file', { filePath: bursts }, { ms: 60000 });
    assert.equal(direct.ok, true, JSON.stringify(direct.value));
    fullText = direct.value.fullText;
    assert.ok(fullText.length > 0);

    assert.ok(await q.waitForLog('[MCP] 服务器启动成功\n', 20000), q.logText());
    const client = await connect();
    try {
      const submitted = await submit(client, bursts);
      const done = await waitForStatus(client, submitted.job_id, ['completed', 'failed']);
      assert.equal(done.status, 'completed', JSON.stringify(done));
      assert.deepEqual((await result(client, submitted.job_id)).content, [{ type: 'text', text: fullText }]);
    } finally {
      await client.close();
    }
  });

  test('started again on the same files, the rule, the hotword and the template are still there', async () => {
    await q.stop({ keepHome: true });
    q = undefined;
    q = await startQuorin({ home, env: LOCAL });
    await showSettings(q);

    await openTab(q, 'dictionary', '.pane-item[data-id=replace_dictionary]');
    await click(q, '.pane-item[data-id=replace_dictionary]');
    await waitFor(async () => (await values(q, '.rule-row .rule-wrong')).includes('因位'), 'the saved rule');
    const wrong = await values(q, '.rule-row .rule-wrong');
    assert.equal((await values(q, '.rule-row .rule-correct'))[wrong.indexOf('因位')], '因为');

    await click(q, '.pane-item[data-id=proper_nouns]');
    await waitFor(async () => (await values(q, '.hotword-input')).includes('英伟达'), 'the saved hotword');

    const templates = await q.invoke('settings', 'list_prompt_templates');
    assert.equal(templates.ok, true, JSON.stringify(templates.value));
    const [stored] = templates.value.filter((t) => t.name === TEMPLATE.name);
    assert.equal(stored?.content, TEMPLATE.content);
    assert.ok(await q.waitForLog('[快捷键] 已注册模板快捷键: control+alt+KeyT -> 改写'));
    // Nothing along the way signed anyone in.
    assert.equal(fs.existsSync(path.join(dataDir, 'user_token.json')), false);
  });
});
