import type { Catalogue } from './types'

const en: Catalogue = {
  settings: {},
  tabs: {},
  hotword: {},
  dictionary: {},
  stats: {},
  widget: {
    title: 'Voice Input',
  },
  account: {},
  transcribe: {},
  ai: {},
  success: {
    code_sent: 'Verification code sent, please check your email',
    login: 'Login successful!',
    logout: 'Logged out',
  },
  errors: {
    unknown: 'Operation failed, please retry',
    email: {
      invalid_format: 'Invalid email format',
      rate_limit: 'Too many requests, please try again later',
      send_failed: 'Failed to send verification code',
    },
    auth: {
      code_invalid: 'Verification code is invalid or expired',
      code_wrong: 'Incorrect verification code',
      login_failed: 'Login failed, please try again',
      user_not_found: 'User not found',
      unauthorized: 'Unauthorized request, please login first',
    },
    server: {
      unavailable: 'Server temporarily unavailable, please try again later',
      parse_error: 'Failed to parse server response',
      serialize_error: 'Failed to process request data',
      no_jwt: 'Server did not return authentication info',
      no_user_info: 'Server did not return user info',
    },
    file: {
      not_found: 'File not found',
      unsupported_format: 'Unsupported file format',
    },
    transcribe: {
      audio_decode_failed: 'Audio decode failed, please check file format',
      model_load_failed: 'Model load failed, please restart app and try again',
      process_failed: 'Transcription processing failed, please retry',
      no_speech_detected: 'No speech content detected',
      resource_limit: 'Insufficient available memory on this device to decode the media. Close other apps and try again.',
    },
  },
}

export default en
