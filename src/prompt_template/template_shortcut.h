#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "prompt_template/template_store.h"

// The templates' own shortcuts: which template a shortcut belongs to, and keeping the
// desktop-wide registrations in step with the stored templates. A key combination is
// registered through the shortcut channel; a mouse button or a lone modifier is left to the
// input monitor, which looks the template up at every event. What a press and a release do
// lives with the hotkey handlers, which the channel's registrations reach.
//
// Threads: any. Nothing is kept here; the registrations are the facility's.
namespace quorin::prompt_template {

// The hotkey notation's normaliser: the normalised text or its error text.
using ShortcutNormalizer = std::function<std::expected<std::string, std::string>(std::string_view)>;

// The first template in display order whose shortcut, normalised (or only trimmed when it
// cannot be), equals `shortcut` normalised; none when no template has it. Fails with the
// normaliser's text for `shortcut` or with the listing's text. Writes no log line.
std::expected<std::optional<PromptTemplateRecord>, std::string> find_template_by_shortcut(
    std::string_view shortcut, const ShortcutNormalizer& normalize);

// Registers the template's shortcut: "模板没有快捷键" without one; a mouse button or lone
// modifier needs nothing; a combination goes to the channel, whose error is returned.
std::expected<void, std::string> register_template_shortcut(AppHandle& app, const PromptTemplateRecord& record);

// Undoes a registration; nothing to do for a mouse button or lone modifier.
std::expected<void, std::string> unregister_template_shortcut(AppHandle& app, const std::string& shortcut);

// Once at start-up: the shortcut of every stored template that has one. A template whose
// registration fails is logged and skipped; only a failed listing fails.
std::expected<void, std::string> register_all_template_shortcuts(AppHandle& app);

}  // namespace quorin::prompt_template
