// The pages' language comes from the system locale.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startQuorin } from '../driver/index.js';

for (const [locale, expected] of [['zh_CN.UTF-8', 'zh-CN'], ['en_GB.UTF-8', 'en-GB']]) {
  test(`locale ${locale} gives the pages ${expected}`, async () => {
    const q = await startQuorin({ env: { LANG: locale, LANGUAGE: '', LC_ALL: '', LC_MESSAGES: '' } });
    try {
      assert.equal(await q.script('settings', 'return navigator.language;'), expected);
    } finally {
      await q.stop();
    }
  });
}
