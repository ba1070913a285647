import { describe, expect, it } from 'vitest'
import { modelFailureText } from '@/shell/modelFailure'
import { messages } from './helpers'

describe('the reason of a failed model download', () => {
  // The program's error texts (src/model_cache) and what a person reads of them.
  const cases: [string, string, string, string][] = [
    ['发起下载请求失败: Could not resolve host: www.modelscope.cn', 'network', '无法连接模型服务器',
      'Cannot reach the model server'],
    ['发起下载请求失败: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server', 'network',
      '无法连接模型服务器', 'Cannot reach the model server'],
    ['下载数据失败 (model.onnx): Connection died, tried 5 times before giving up', 'a broken transfer',
      '无法连接模型服务器', 'Cannot reach the model server'],
    ['服务器返回错误 (config.yaml): The requested URL returned error: 503', 'server', '模型服务器出错（HTTP 503）',
      'The model server answered with an error (HTTP 503)'],
    ['下载数据失败 (am.mvn): 文件大小不匹配 (实际: 10, 预期: 11203)', 'a short file', '模型服务器返回了错误的文件',
      'The model server sent a wrong file'],
    ['写入文件失败 (model.onnx): No space left on device (os error 28)', 'disk full', '磁盘空间不足', 'The disk is full'],
    ['创建模型目录失败: Permission denied (os error 13)', 'a folder not writable', '无法写入模型目录',
      'The model folder cannot be written'],
    ['模型加载失败', 'not a download', '', ''],
  ]
  it.each(cases)('%s (%s)', (error, _what, zh, en) => {
    expect(modelFailureText(error, messages('zh').t)).toBe(zh)
    expect(modelFailureText(error, messages('en').t)).toBe(en)
  })

  it('says nothing for an error that is no text', () => {
    expect(modelFailureText(undefined, messages('zh').t)).toBe('')
  })
})
