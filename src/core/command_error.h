#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace quorin {

// The structured error of the commands whose failures the front end localises by key.
struct CommandError {
  int32_t code = 0;
  std::string message;
  std::string error_key;
  std::optional<std::string> details;

  static CommandError make(int32_t code, std::string error_key, std::string message);

  static CommandError server_parse_error(std::string details);
  static CommandError server_serialize_error(std::string details);
  static CommandError audio_decode_failed(std::string details);
  static CommandError model_load_failed(std::string details);
  static CommandError process_failed(std::string details);
  static CommandError resource_limit(std::string details);
  static CommandError unknown(std::string message);

  CommandError with_details(std::string text) &&;

  // {"code", "errorKey", "message"[, "details"]}
  Json to_json() const;
  // "[{code}] {errorKey}: {message}"
  std::string fmt() const;
  // CommandError { code: 1105, message: "…", error_key: "…", details: None }
  std::string debug() const;

  bool operator==(const CommandError&) const = default;
};

}  // namespace quorin
