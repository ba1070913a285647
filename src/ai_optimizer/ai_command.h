#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/data_protection.h"

// The AI commands that work on the AI settings' prompt list, and those that send a text
// through a provider without a template: summary, correction and the key test. Failures are
// plain texts. The login token and the catalogue's API keys are opened with `keys`.
//
// Threads: runtime tasks. A prompt-list change holds the AI settings lock from its load to its
// save; summary, correction and key test take no lock and wait for the provider's reply.
namespace quorin::ai_optimizer {

// The system prompt of a summary: 24 lines, `description` at the end of line 8.
std::string summary_system_prompt(std::string_view description);
// The system prompt of a correction (602 bytes).
std::string_view correction_system_prompt();

// "Prompt ID {id} 已存在" for an id the list has; no login needed.
std::expected<void, std::string> add_prompt(const std::string& id, const std::string& name, const std::string& content);
// "Prompt ID {id} 不存在" for an id the list lacks; needs a login.
std::expected<void, std::string> update_prompt(data_protection::KeyStore& keys, const std::string& id,
                                               const std::string& name, const std::string& content);
// "不能删除默认Prompt模板" for "default"; an unknown id removes nothing. Needs a login.
std::expected<void, std::string> delete_prompt(data_protection::KeyStore& keys, const std::string& id);

std::expected<std::string, std::string> ai_summary(data_protection::KeyStore& keys, const std::string& text,
                                                   const std::string& description, const std::string& provider_id,
                                                   const std::string& model_id);
std::expected<std::string, std::string> ai_correction(data_protection::KeyStore& keys, const std::string& text,
                                                      const std::string& provider_id, const std::string& model_id);
// One tiny request ("hi", 10 s) with the given key and model name; the reply is not looked at.
std::expected<void, std::string> test_api_key(data_protection::KeyStore& keys, const std::string& provider,
                                              const std::string& api_key, const std::string& model);

}  // namespace quorin::ai_optimizer
