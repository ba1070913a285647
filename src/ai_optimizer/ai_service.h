#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ai_providers/provider_records.h"
#include "core/app_handle.h"

// The AI step of a recording that a prompt template's shortcut started: the transcript goes
// with the template's text as the system prompt to the template's provider and model, and
// the reply replaces it. Every missing piece is an error text of its own; the recording job
// then delivers the transcript unchanged.
//
// Threads: the transcription worker, where it blocks until the reply or the template's time
// limit. It changes nothing and takes the database lock only to read the template.
namespace quorin::ai_optimizer {

// The text to deliver, or why the transcript stays as it is.
std::expected<std::string, std::string> optimize_with_template(AppHandle& app, const std::string& template_id,
                                                               const std::string& text);

// The template's model id, or "模板未配置模型".
std::expected<std::string, std::string> template_model_id(const std::optional<std::string>& model_id);

// The first model with this id, or "模型 {id} 不存在".
std::expected<ai_providers::Model, std::string> find_provider_model(const std::vector<ai_providers::Model>& models,
                                                                    const std::string& model_id);

}  // namespace quorin::ai_optimizer
