// The account and statistics pages of the real program: a sign-in typed into the page
// against the loopback stand-in of the account web API, the user card when the server is
// gone or refuses the token, and the share image on the X clipboard.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startQuorin } from '../driver/index.js';
import { envelope, startAccountApi } from '../driver/account_api.js';
import {
  CHINESE, click, exists, openTab, saveReplaceRule, showSettings, textOf, type, waitFor, waitForToast,
} from '../driver/pages.js';

const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
// A login token valid for an hour, and the one the server renews it with.
const JWT = `${part({ alg: 'HS256', typ: 'JWT' })}.${part({ exp: Math.floor(Date.now() / 1000) + 3600 })}.c2lnbmF0dXJl`;
const RENEWED = `${part({ alg: 'HS256', typ: 'JWT' })}.${part({ exp: Math.floor(Date.now() / 1000) + 7200 })}.cmVuZXdlZA`;

async function reopenAccount(q, ready) {
  await openTab(q, 'stats', '.page-scroller[data-page=stats] .summary-card');
  await openTab(q, 'account', `.page-scroller[data-page=account] ${ready}`);
}

function clipboard(target) {
  return execFileSync('xclip', ['-selection', 'clipboard', '-t', target, '-o'], {
    env: process.env,
    stdio: ['ignore', 'pipe', 'ignore'],
    timeout: 5000,
  });
}

describe('account page', () => {
  let api;
  let q;
  before(async () => {
    api = await startAccountApi();
    q = await startQuorin({ env: { ...CHINESE, QUOR_API_BASE_URL: api.baseUrl } });
    await showSettings(q);
  });
  after(async () => {
    await q?.stop();
    await api?.stop();
  });

  test('a sign-in typed into the page shows the user; offline without the server, signed out after a 401', async () => {
    api.setAnswer('/api/v1/users/send-email-code', { body: envelope(true) });
    api.setAnswer('/api/v1/users/email-login', { body: envelope({ token: JWT, tokenType: 'Bearer' }) });
    api.setAnswer('/api/v1/users/info', {
      body: envelope({ id: 'u1', email: 'a@b.co' }),
      headers: { 'X-New-Token': RENEWED },
    });

    await openTab(q, 'account', '.login-card');
    await type(q, '.email-input', 'a@b.co');
    await click(q, '.send-button');
    await waitForToast(q, '验证码已发送，请查收邮箱');
    await waitFor(async () => /^\d+秒后重试$/.test(await textOf(q, '.send-button')), 'the countdown');
    await type(q, '.code-input', '123456');
    await click(q, '.login-button');
    await waitFor(() => exists(q, '.user-card'), 'the user card');
    assert.equal(await textOf(q, '.user-email'), 'a@b.co');
    assert.equal(await exists(q, '.offline-mark'), false);

    const sent = api.requests.map((r) => [r.method, r.path]);
    assert.deepEqual(sent.slice(0, 3), [
      ['POST', '/api/v1/users/send-email-code'],
      ['POST', '/api/v1/users/email-login'],
      ['GET', '/api/v1/users/info'],
    ]);
    assert.deepEqual(JSON.parse(api.requests[0].body), { email: 'a@b.co' });
    assert.deepEqual(JSON.parse(api.requests[1].body), { email: 'a@b.co', code: '123456' });
    assert.equal(api.requests[2].authorization, `Bearer ${JWT}`);

    // Neither token reaches the log.
    assert.ok(await q.waitForLog('[User] 获取用户信息成功'), 'the sign-in is logged');
    const log = q.logText();
    assert.ok(!log.includes(JWT), 'the JWT is not logged');
    assert.ok(!log.includes(RENEWED), 'the renewed token is not logged');

    // The server gone: the cached user, marked 离线.
    const { port } = api;
    await api.stop();
    await reopenAccount(q, '.user-card');
    await waitFor(() => exists(q, '.offline-mark'), 'the offline mark');
    assert.equal(await textOf(q, '.offline-text'), '离线');
    assert.equal(await textOf(q, '.user-email'), 'a@b.co');

    // The server back, refusing the token: the login card, even though the cache showed the user.
    api = await startAccountApi({ port });
    api.setAnswer('/api/v1/users/info', { status: 401, body: envelope(undefined, 401, 'unauthorized') });
    await reopenAccount(q, '.account-card');
    await waitFor(() => exists(q, '.login-card'), 'the login card after the 401');
    assert.equal(api.requests.length, 1);
    assert.equal(api.requests[0].authorization, `Bearer ${RENEWED}`);
  });
});

describe('an installation without an account service', () => {
  let q;
  before(async () => {
    // Neither the environment nor the build names an account service.
    q = await startQuorin({ env: { ...CHINESE, QUOR_API_BASE_URL: undefined } });
    await showSettings(q);
  });
  after(async () => {
    await q?.stop();
  });

  test('the account page says so in one line, and the dictionary and hotwords save without a sign-in', async () => {
    await openTab(q, 'account', '.page-scroller[data-page=account] .local-installation');
    assert.equal(await textOf(q, '.local-installation'), '此安装未配置账户服务：无需登录，所有功能均可直接使用');
    assert.equal(await exists(q, '.login-card'), false);
    assert.equal(await exists(q, '.user-card'), false);

    const file = path.join(q.dataDir, 'postprocess.json');
    await saveReplaceRule(q, '因位', '因为');
    assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).replace_map['因位'], '因为');
    assert.equal(fs.existsSync(path.join(q.dataDir, 'user_token.json')), false);

    await click(q, '.pane-item[data-id=proper_nouns]');
    await waitFor(() => exists(q, '.hotword-grid'), 'the hotword editor');
    assert.equal(await exists(q, '.login-banner'), false);
  });
});

describe('statistics page', () => {
  let q;
  before(async () => {
    q = await startQuorin({ env: CHINESE });
    await showSettings(q);
  });
  after(async () => {
    await q?.stop();
  });

  test('the share image goes to the X clipboard as a 1125×2040 PNG', async () => {
    await openTab(q, 'stats', '.summary-card');
    await waitFor(async () => (await textOf(q, '.saved-time')) === '0时0分', 'the figures');
    await click(q, '.share-button');
    await waitFor(() => exists(q, '.modal-dialog .share-preview-image'), 'the share dialog', 20000);
    assert.equal(await textOf(q, '.modal-title'), '分享统计');
    await click(q, '.copy-image-button');
    await waitForToast(q, '已复制到剪贴板');

    const targets = clipboard('TARGETS').toString('utf8').split('\n');
    assert.ok(targets.includes('image/png'), `targets: ${targets.join(' ')}`);
    const png = clipboard('image/png');
    assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1125, 2040]);
  });
});
