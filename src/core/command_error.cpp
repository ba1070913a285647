/*
 * Builds structured errors as plain values. The named factories fix a code, a key and a
 * user-facing message through make, and those that take a cause attach it with with_details. The
 * encoders then read the finished value: to_json and debug show the details, while fmt leaves them
 * out.
 */
#include "core/command_error.h"

#include <fmt/format.h>

#include "common/quoted.h"

namespace quorin {

// The struct stores message before error_key while the parameters come key first. Both are
// strings, so the compiler would not notice a swap.
CommandError CommandError::make(int32_t code, std::string error_key, std::string message) {
  return CommandError{code, std::move(message), std::move(error_key), std::nullopt};
}

// Needs an rvalue, such as the fresh result of make: it replaces any earlier details in place,
// then moves the whole error out.
CommandError CommandError::with_details(std::string text) && {
  details = std::move(text);
  return std::move(*this);
}

CommandError CommandError::server_parse_error(std::string details) {
  return make(5002, "error.server.parse_error", "解析服务器响应失败").with_details(std::move(details));
}

CommandError CommandError::server_serialize_error(std::string details) {
  return make(5003, "error.server.serialize_error", "序列化请求失败").with_details(std::move(details));
}

CommandError CommandError::audio_decode_failed(std::string details) {
  return make(4001, "error.transcribe.audio_decode_failed", "音频解码失败，请检查文件格式是否正确")
      .with_details(std::move(details));
}

CommandError CommandError::model_load_failed(std::string details) {
  return make(4002, "error.transcribe.model_load_failed", "模型加载失败，请重启应用后重试")
      .with_details(std::move(details));
}

CommandError CommandError::process_failed(std::string details) {
  return make(4003, "error.transcribe.process_failed", "转写处理失败，请重试").with_details(std::move(details));
}

CommandError CommandError::resource_limit(std::string details) {
  return make(4006, "error.transcribe.resource_limit", "当前设备可用内存不足，媒体解码失败，请关闭部分程序后重试")
      .with_details(std::move(details));
}

CommandError CommandError::unknown(std::string message) { return make(0, "error.unknown", std::move(message)); }

Json CommandError::to_json() const {
  Json j = Json::object();
  j["code"] = code;
  j["errorKey"] = error_key;
  j["message"] = message;
  // Without details the member is left out rather than sent as null; an empty text is still sent.
  if (details) j["details"] = *details;
  return j;
}

std::string CommandError::fmt() const { return fmt::format("[{}] {}: {}", code, error_key, message); }

std::string CommandError::debug() const {
  return fmt::format("CommandError {{ code: {}, message: {}, error_key: {}, details: {} }}", code, quote(message),
                     quote(error_key), details ? fmt::format("Some({})", quote(*details)) : std::string("None"));
}

}  // namespace quorin
