// The provider catalogue and the AI settings that a first start writes, and a provider key
// that rests sealed on disk and is read back after a restart.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { removeTree, repoRoot, startQuorin } from '../driver/index.js';

const KEY = 'sk-secret-123';
const KEY_BASE64 = Buffer.from(KEY).toString('base64');

// Every regular file below `dir`.
function regularFiles(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...regularFiles(full));
    else if (entry.isFile()) found.push(full);
  }
  return found;
}

// Copies the regular files below `from` (the program's sockets and locks are left out).
function copyFiles(from, to) {
  if (!fs.existsSync(from)) return;
  for (const file of regularFiles(from)) {
    const target = path.join(to, path.relative(from, file));
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.copyFileSync(file, target);
  }
}

describe('AI providers', () => {
  let first;
  let second;
  let secondHome;
  after(async () => {
    await first?.stop();
    await second?.stop();
    if (secondHome && fs.existsSync(secondHome)) await removeTree(secondHome);
  });

  test('a first start writes the built-in catalogue and the AI settings', async () => {
    first = await startQuorin();
    const text = fs.readFileSync(path.join(first.dataDir, 'ai_providers.json'), 'utf8');
    assert.ok(text.startsWith('{\n  "providers": ['), text.slice(0, 40));
    assert.ok(text.endsWith('"version": 1\n}'));
    const providers = JSON.parse(text).providers;
    assert.deepEqual(providers.map((p) => p.display_name), [
      '通义千问(推荐)', 'DeepSeek', '智谱AI', '豆包', '硅基流动', 'ollama', 'lmstudio', 'Kimi', 'Gemini', '龙猫',
      'OpenAI', '小米', 'Anthropic',
    ]);
    for (const p of providers) {
      assert.equal(p.api_key_protected, '');
      assert.ok(!('api_key' in p), p.id);
    }
    assert.equal(
      fs.readFileSync(path.join(first.dataDir, 'ai_settings.json'), 'utf8'),
      fs.readFileSync(path.join(repoRoot, 'tests/ai_optimizer/default_ai_settings.json'), 'utf8'));
  });

  test('a key rests sealed and is read back after a restart', async () => {
    const stored = await first.invoke('settings', 'get_provider', { providerId: 'deepseek' });
    assert.equal(stored.ok, true, JSON.stringify(stored.value));
    const updated = await first.invoke('settings', 'update_provider', { provider: { ...stored.value, api_key: KEY } });
    assert.equal(updated.ok, true, JSON.stringify(updated.value));
    for (const file of regularFiles(first.home)) {
      const bytes = fs.readFileSync(file);
      assert.ok(!bytes.includes(KEY), file);
      assert.ok(!bytes.includes(KEY_BASE64), file);
    }

    // The same files under a new program.
    secondHome = fs.mkdtempSync(path.join(os.tmpdir(), 'quorin-e2e-'));
    for (const dir of ['.local/share/Quorin', '.config/Quorin']) {
      copyFiles(path.join(first.home, dir), path.join(secondHome, dir));
    }
    await first.stop();
    first = undefined;
    second = await startQuorin({ home: secondHome });
    const read = await second.invoke('settings', 'get_provider', { providerId: 'deepseek' });
    assert.equal(read.ok, true, JSON.stringify(read.value));
    assert.equal(read.value.api_key, KEY);
  });
});
