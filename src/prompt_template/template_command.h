#pragma once

#include <expected>
#include <string>

#include "core/app_handle.h"
#include "prompt_template/template_service.h"

// What the template editor's three commands do: each needs a signed-in account, checks a
// given shortcut (a lone Ctrl or Win, the recording hotkey), calls the template service and
// keeps the shortcut registrations in step with the stored templates. A registration that
// fails is logged and never fails the command. Failures are plain texts.
//
// Threads: runtime tasks; no lock is held from one step to the next.
namespace quorin::prompt_template {

std::expected<PromptTemplateRecord, std::string> create_prompt_template(AppHandle& app, CreateTemplateRequest request);
std::expected<PromptTemplateRecord, std::string> update_prompt_template(AppHandle& app, UpdateTemplateRequest request);
std::expected<void, std::string> delete_prompt_template(AppHandle& app, const std::string& id);

}  // namespace quorin::prompt_template
