/*
 * Finds the template that owns a shortcut and registers or unregisters shortcuts with the channel.
 * Each path normalises the text first and then asks whether the input monitor watches it; only the
 * remaining combinations are registered. No state is kept here, so callers must pair registering
 * and unregistering with their changes to the stored templates.
 */
#include "prompt_template/template_shortcut.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"
#include "prompt_template/shortcut_channel.h"
#include "prompt_template/template_service.h"

namespace quorin::prompt_template {
namespace {

constexpr const char* kTarget = "quorin_lib::prompt_template::shortcut";

}  // namespace

std::expected<std::optional<PromptTemplateRecord>, std::string> find_template_by_shortcut(
    std::string_view shortcut, const ShortcutNormalizer& normalize) {
  auto wanted = normalize(shortcut);
  if (!wanted) return std::unexpected(wanted.error());
  // The list is a copy and the connection is released again by the time the loop calls the
  // normaliser.
  auto templates = list_templates();
  if (!templates) return std::unexpected(templates.error());
  for (auto& record : *templates) {
    if (!record.shortcut) continue;
    auto own = normalize(*record.shortcut);
    const std::string own_text = own ? *own : std::string(unicode::trim(*record.shortcut));
    // Moving out of the list is fine because the function returns at once and the list is dropped.
    if (own_text == *wanted) return std::optional<PromptTemplateRecord>(std::move(record));
  }
  return std::optional<PromptTemplateRecord>{};
}

std::expected<void, std::string> register_template_shortcut(AppHandle& app, const PromptTemplateRecord& record) {
  if (!record.shortcut) return std::unexpected(std::string("模板没有快捷键"));
  const auto channel = shortcut_channel();
  auto normalized = channel->normalize(*record.shortcut);
  if (!normalized) return std::unexpected(normalized.error());
  // Decided before registering, since a watched shortcut has no registration to make; the monitor
  // finds it through the stored row, which must therefore exist by now.
  if (channel->watched_by_monitor(*normalized)) {
    logging::info(kTarget, fmt::format("[快捷键] 模板快捷键 {} 使用内部监听通道: {}", record.name, *normalized));
    // The monitor grabs what the stored templates name; it looks again now.
    channel->monitored_shortcuts_changed();
    return {};
  }
  if (auto registered = channel->register_combination(app, record.id, *normalized); !registered) return registered;
  logging::info(kTarget, fmt::format("[快捷键] 已注册模板快捷键: {} -> {}", *normalized, record.name));
  return {};
}

std::expected<void, std::string> unregister_template_shortcut(AppHandle&, const std::string& shortcut) {
  const auto channel = shortcut_channel();
  auto normalized = channel->normalize(shortcut);
  if (!normalized) return std::unexpected(normalized.error());
  // Succeeds without telling the monitor, as the row may still name the shortcut at this point.
  // The update and delete commands notify it once the row has changed.
  if (channel->watched_by_monitor(*normalized)) return {};
  if (auto unregistered = channel->unregister_combination(*normalized); !unregistered) return unregistered;
  logging::info(kTarget, "[快捷键] 已注销快捷键: " + *normalized);
  return {};
}

std::expected<void, std::string> register_all_template_shortcuts(AppHandle& app) {
  auto templates = list_templates();
  if (!templates) return std::unexpected(templates.error());
  size_t count = 0;
  for (const auto& record : *templates) {
    if (!record.shortcut) continue;
    if (auto registered = register_template_shortcut(app, record); registered) {
      // Counts successes, including shortcuts left to the monitor. Of four templates, one without
      // a shortcut, one failing, one watched and one registered, the log reports 2.
      ++count;
    } else {
      logging::warn(kTarget, fmt::format("[快捷键] 注册模板 {} 的快捷键 {} 失败: {}", record.name, *record.shortcut,
                                         registered.error()));
    }
  }
  logging::info(kTarget, fmt::format("[快捷键] 已注册 {} 个模板快捷键", count));
  return {};
}

}  // namespace quorin::prompt_template
