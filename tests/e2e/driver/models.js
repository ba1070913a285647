// Files from the fixture generators of tests/fixtures: speech model folders for a test HOME,
// with the exact file sizes that the cache check expects (sparse, so they take little disk
// space), and media files to transcribe.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { repoRoot } from './index.js';

export const MODEL_IDS = {
  ParaformerChinese: 'speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx',
  ParaformerEnglish: 'speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx',
  ParaformerChineseContextual: 'speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx',
  vad: 'speech_fsmn_vad_zh-cn-16k-common-onnx',
  punctuation: 'punc_ct-transformer_zh-cn-common-vocab272727-onnx',
};

function python() {
  if (process.env.QUORIN_PYTHON) return process.env.QUORIN_PYTHON;
  const venv = path.join(repoRoot, '.venv', 'bin', 'python');
  return fs.existsSync(venv) ? venv : 'python3';
}

// The folder of a model id inside HOME's model cache.
export function modelDir(home, modelId) {
  return path.join(home, '.cache', 'modelscope', 'hub', 'models', 'iic', modelId);
}

// Writes complete folders of the given model ids (all five when none are given).
export function writeModelFolders(home, modelIds = []) {
  execFileSync(python(), [path.join(repoRoot, 'tests', 'fixtures', 'make_models.py'), '--home', home, '--exact-sizes',
    ...modelIds], { stdio: ['ignore', 'ignore', 'inherit'] });
}

// Where makeMedia writes, inside the build folder.
export const mediaDir = path.join(repoRoot, 'build', 'fixtures', 'media');

// Makes the named media files (tests/fixtures/make_media.py names the ones it knows) unless
// they are there already; answers their paths.
export function makeMedia(...names) {
  execFileSync(python(), [path.join(repoRoot, 'tests', 'fixtures', 'make_media.py'), mediaDir, ...names],
    { stdio: 'inherit' });
  return names.map((n) => path.join(mediaDir, n));
}

// A fresh HOME ready to dictate in hold mode: the synthetic models, and `ui_settings.json`
// asking for press-and-hold recording. Answers the HOME and its data folder.
export function dictationHome(prefix = 'quorin-e2e-') {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  writeModelFolders(home);
  const dataDir = path.join(home, '.local/share/Quorin');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'ui_settings.json'), JSON.stringify({ hold_to_record: true }));
  return { home, dataDir };
}
