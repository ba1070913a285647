// The first start where the models cannot be fetched: the widget and the speech model view say
// why in words and show where which files go by hand, and a press of the hotkey is answered at
// once with 请先下载模型 while nothing is recorded.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { isMapped, startQuorin, until, x11 } from '../driver/index.js';
import { MODEL_IDS, modelDir } from '../driver/models.js';
import { CHINESE, exists, textOf, waitFor, waitForToast } from '../driver/pages.js';
import { screenshot } from '../driver/screen.js';

const ENGLISH = { LANG: 'en_US.UTF-8', LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' };

// A HOME whose settings file is there (no first-run guide) and whose model cache is empty.
function offlineHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-offline-'));
  const dataDir = path.join(home, '.local/share/Quorin');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'ui_settings.json'), JSON.stringify({ hold_to_record: true }));
  return home;
}

const widgetText = (q, selector) => q.script('widget', `
  const el = document.querySelector(arguments[0]);
  return el ? el.textContent.trim() : null;`, selector);

const LANGS = [
  { lang: 'zh', env: CHINESE, failed: '模型下载失败', reason: '无法连接模型服务器',
    refused: '请先下载模型', toast: '下载失败: 无法连接模型服务器', download: '下载' },
  { lang: 'en', env: ENGLISH, failed: '模型下载失败', reason: 'Cannot reach the model server',
    refused: 'Please download model first', toast: 'Download failed: Cannot reach the model server',
    download: 'Download' },
];

describe('first start without network', () => {
  for (const { lang, env, failed, reason, refused, toast } of LANGS) {
    test(`${lang}: the widget says why, F2 records nothing, and 手动下载 shows the files and where they go`, async () => {
      // The hub is a closed loopback port: every request fails as without network.
      const q = await startQuorin({ home: offlineHome(), env });
      try {
        await waitFor(async () => (await widgetText(q, '.status-line')) === failed, 'the failure in the widget', 30000);
        assert.equal(await widgetText(q, '.error-reason'), reason);
        screenshot(`offline-${lang}-widget`);

        await q.clearEvents();
        x11('xdotool', 'keydown', 'F2');
        await waitFor(async () => (await widgetText(q, '.status-line')) === refused, `"${refused}" in the widget`, 5000);
        assert.equal(await q.script('widget', `
          const el = document.querySelector('.status-line');
          return el.scrollHeight <= el.clientHeight + 1;`), true, 'the whole answer is drawn');
        screenshot(`offline-${lang}-f2`);
        x11('xdotool', 'keyup', 'F2');
        const capsule = q.xWindows().find((w) => w.name === 'Recording').id;
        assert.equal(isMapped(capsule), false, 'no capsule with a running timer');
        assert.ok(await q.waitForLog('未加载语音识别引擎，不录音: 请先下载模型'));
        const events = await q.events('widget');
        assert.deepEqual(events.filter(([n]) => n === 'transcribe-state'), [], 'no recording started');
        assert.equal(q.logText().includes('ASR 引擎未初始化'), false, 'no speech thrown away');

        await q.page('widget');
        await q.driver.findElement(By.css('.manual-download')).click();
        const settings = () => q.xWindows().find((w) => w.name === 'settings');
        await waitFor(() => settings() !== undefined && isMapped(settings().id), 'the settings window');
        await waitFor(() => exists(q, '.manual-box'), 'the manual download box');
        assert.equal(await textOf(q, '.download-failure'), reason);
        const listed = await q.script('settings', `
          return [...document.querySelectorAll('.manual-model')].map((m) => ({
            folder: m.querySelector('.manual-folder').textContent.trim(),
            files: [...m.querySelectorAll('.manual-file')].map((f) => f.textContent.trim()),
          }));`);
        assert.deepEqual(listed, [
          { folder: `${modelDir(q.home, MODEL_IDS.ParaformerChinese)}/`,
            files: ['config.yaml', 'tokens.json', 'am.mvn', 'model_quant.onnx'] },
          { folder: `${modelDir(q.home, MODEL_IDS.punctuation)}/`, files: ['config.yaml', 'tokens.json', 'model_quant.onnx'] },
          { folder: `${modelDir(q.home, MODEL_IDS.vad)}/`,
            files: ['config.yaml', 'am.mvn', 'configuration.json', 'model_quant.onnx'] },
        ]);

        await q.page('settings');
        await q.driver.findElement(By.css('.model-row[data-model=ParaformerChinese] .model-action')).click();
        await waitForToast(q, toast);
        screenshot(`offline-${lang}-advanced`);
      } finally {
        await q.stop();
      }
    });
  }

  test('a hub that answers 503 is named as a server error', async () => {
    const server = http.createServer((req, res) => {
      res.writeHead(503);
      res.end('busy');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const q = await startQuorin({ home: offlineHome(), env: { ...CHINESE,
      QUOR_MODEL_HUB_URL: `http://127.0.0.1:${server.address().port}` } });
    try {
      await waitFor(async () => (await widgetText(q, '.error-reason')) === '模型服务器出错（HTTP 503）',
        'the server error in the widget', 60000);
    } finally {
      await q.stop();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    }
  });
});
