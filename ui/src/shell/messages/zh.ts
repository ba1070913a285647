import type { Catalogue } from './types'

const zh: Catalogue = {
  settings: {},
  tabs: {},
  hotword: {},
  dictionary: {},
  stats: {},
  widget: {
    title: '语音输入',
  },
  account: {},
  transcribe: {},
  ai: {},
  success: {
    code_sent: '验证码已发送，请查收邮箱',
    login: '登录成功！',
    logout: '已退出登录',
  },
  errors: {
    unknown: '操作失败，请重试',
    email: {
      invalid_format: '邮箱格式不正确',
      rate_limit: '发送过于频繁，请稍后再试',
      send_failed: '发送验证码失败，请稍后重试',
    },
    auth: {
      code_invalid: '验证码错误或已过期',
      code_wrong: '验证码错误',
      login_failed: '登录失败，请稍后重试',
      user_not_found: '用户不存在',
      unauthorized: '未授权的请求，请先登录',
    },
    server: {
      unavailable: '服务器暂时不可用，请稍后重试',
      parse_error: '解析服务器响应失败',
      serialize_error: '请求数据处理失败',
      no_jwt: '服务器未返回认证信息',
      no_user_info: '服务器未返回用户信息',
    },
    file: {
      not_found: '文件不存在',
      unsupported_format: '不支持的文件格式',
    },
    transcribe: {
      audio_decode_failed: '音频解码失败，请检查文件格式是否正确',
      model_load_failed: '模型加载失败，请重启应用后重试',
      process_failed: '转写处理失败，请重试',
      no_speech_detected: '未检测到语音内容',
      resource_limit: '当前设备可用内存不足，无法完成媒体解码，请关闭部分程序后重试',
    },
  },
}

export default zh
