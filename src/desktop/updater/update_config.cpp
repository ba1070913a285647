/*
 * Takes the address and key compiled into the program and lets the environment replace them, along
 * with the CA file, by passing every field through the same override step.
 */
#include "desktop/updater/update_config.h"

#include <cstdlib>
#include <string_view>

#include "common/log.h"

#ifndef QUORIN_UPDATE_ENDPOINT
#define QUORIN_UPDATE_ENDPOINT ""
#endif
#ifndef QUORIN_UPDATE_PUBKEY
#define QUORIN_UPDATE_PUBKEY ""
#endif

namespace quorin::desktop::updater {
namespace {

constexpr const char* kTarget = "quorin_lib::platform::app::updater";

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // Nothing is copied: the view points into the caller's text, and inner blanks stay.
  return s;
}

void override_from(const char* variable, std::string& value, bool show_value) {
  const char* raw = std::getenv(variable);
  if (!raw) return;
  const std::string_view text = trimmed(raw);
  // A blank variable counts as unset, so the environment can replace a built-in value but not
  // clear it. The text is copied below since getenv's storage may change later.
  if (text.empty()) return;
  value = std::string(text);
  // The key is public, but a long Base64 text says nothing in a log line.
  logging::warn(kTarget, show_value ? fmt::format("更新设置已由环境变量 {} 替换: {}", variable, value)
                                    : fmt::format("更新设置已由环境变量 {} 替换", variable));
}

}  // namespace

UpdateConfig load_update_config() {
  UpdateConfig config{QUORIN_UPDATE_ENDPOINT, QUORIN_UPDATE_PUBKEY, ""};
  override_from(kUpdateUrlVariable, config.endpoint, true);
  override_from(kUpdatePubkeyVariable, config.pubkey, false);
  override_from(kUpdateCaFileVariable, config.ca_file, true);
  return config;
}

}  // namespace quorin::desktop::updater
