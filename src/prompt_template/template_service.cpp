/*
 * Decodes the create and update requests and carries out the template operations on the database,
 * returning errors as text. Each database operation obtains the connection first and keeps it
 * until it returns, passing it down to helpers such as free_shortcut and shortcut_in_use.
 * Shortcuts are compared in the form given by the channel's normalize, so differently written
 * texts of one key count as equal. The two seeding functions fill the table only while it is
 * empty.
 */
#include "prompt_template/template_service.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/log.h"
#include "common/unicode.h"
#include "prompt_template/shortcut_channel.h"
#include "settings/ui_settings.h"

namespace quorin {

using prompt_template::CreateTemplateRequest;
using prompt_template::UpdateTemplateRequest;

namespace {

// The fields that both requests carry, in their order after the update's `id`.
template <class Request>
std::expected<Request, std::string> read_template_fields(JsonObjectReader& reader, Request r) {
  // r arrives with its member defaults, so timeout_ms already holds 5000 before the optional field
  // is read. The reader collects the outcome of the whole chain, and one test at the end covers
  // it.
  reader.required("name", r.name)
      .required("content", r.content)
      .required("shortcut", r.shortcut)
      .required("provider_id", r.provider_id)
      .required("model_id", r.model_id)
      .optional("timeout_ms", r.timeout_ms);
  if (!reader.ok()) return std::unexpected(reader.error());
  return r;
}

}  // namespace

std::expected<CreateTemplateRequest, std::string> JsonDecoder<CreateTemplateRequest>::decode(const Json& v) {
  JsonObjectReader reader(v, "CreateTemplateRequest", 6);
  return read_template_fields(reader, CreateTemplateRequest{});
}

std::expected<UpdateTemplateRequest, std::string> JsonDecoder<UpdateTemplateRequest>::decode(const Json& v) {
  UpdateTemplateRequest r;
  JsonObjectReader reader(v, "UpdateTemplateRequest", 7);
  // No test is needed here: read_template_fields uses the same reader, and its final check covers
  // id as well.
  reader.required("id", r.id);
  return read_template_fields(reader, std::move(r));
}

}  // namespace quorin

namespace quorin::prompt_template {
namespace {

constexpr const char* kTarget = "quorin_lib::prompt_template::service";

bool is_builtin_id(std::string_view id) {
  return std::find(kBuiltinTemplateIds.begin(), kBuiltinTemplateIds.end(), id) != kBuiltinTemplateIds.end();
}

// The shortcut a request gives the template: none when absent or blank, else normalised.
std::expected<std::optional<std::string>, std::string> requested_shortcut(const std::optional<std::string>& given) {
  // Tested before normalising, so a blank text means no shortcut instead of reaching the channel
  // as one.
  if (!given || unicode::trim(*given).empty()) return std::optional<std::string>{};
  auto normalized = shortcut_channel()->normalize(*given);
  if (!normalized) return std::unexpected(normalized.error());
  return std::optional<std::string>(std::move(*normalized));
}

// The candidate shortcut when no template but `exclude_id` has it yet.
std::expected<std::optional<std::string>, std::string> free_shortcut(database::Connection& db,
                                                                     const std::optional<std::string>& given,
                                                                     const std::optional<std::string>& exclude_id) {
  auto candidate = requested_shortcut(given);
  // Passes on either an error or the empty optional. Having no shortcut is never a conflict, so
  // many templates may lack one.
  if (!candidate || !*candidate) return candidate;
  auto in_use = shortcut_in_use(db, **candidate, exclude_id);
  if (!in_use) return std::unexpected(in_use.error());
  if (*in_use) return std::unexpected(fmt::format("快捷键 {} 已被占用", **candidate));
  return candidate;
}

// Inserts the records one by one on an empty table, logging each with `line`.
template <class Line>
std::expected<void, std::string> seed(database::Connection& db, const std::vector<PromptTemplateRecord>& records,
                                      Line line) {
  for (const auto& record : records) {
    if (auto inserted = insert_template(db, record); !inserted) return inserted;
    logging::info(kTarget, line(record));
  }
  return {};
}

}  // namespace

std::expected<std::vector<PromptTemplateRecord>, std::string> list_templates() {
  auto db = database::get_connection();
  if (!db) return std::unexpected(db.error());
  return find_all_templates(**db);
}

std::expected<std::optional<PromptTemplateRecord>, std::string> get_template(const std::string& id) {
  auto db = database::get_connection();
  if (!db) return std::unexpected(db.error());
  return find_template_by_id(**db, id);
}

std::expected<PromptTemplateRecord, std::string> create_template(const CreateTemplateRequest& request) {
  auto db = database::get_connection();
  if (!db) return std::unexpected(db.error());
  // The new template has no row yet, so there is no id to exclude and every stored shortcut
  // counts.
  auto shortcut = free_shortcut(**db, request.shortcut, std::nullopt);
  if (!shortcut) return std::unexpected(shortcut.error());
  const int64_t now = unix_seconds_now();
  // The id uses milliseconds while the two times at the end use seconds: at 1762443033628 ms the
  // id is "prompt_1762443033628" and both times are 1762443033.
  PromptTemplateRecord record{"prompt_" + std::to_string(unix_millis_now()),
                              request.name,
                              request.content,
                              std::move(*shortcut),
                              request.provider_id,
                              request.model_id,
                              request.timeout_ms,
                              false,
                              0,
                              now,
                              now};
  if (auto inserted = insert_template(**db, record); !inserted) return std::unexpected(inserted.error());
  logging::info(kTarget, "[模板服务] 创建模板: " + record.name);
  return record;
}

std::expected<PromptTemplateRecord, std::string> update_template(const UpdateTemplateRequest& request) {
  auto db = database::get_connection();
  if (!db) return std::unexpected(db.error());
  // The old row is needed for more than the existence test: it supplies the built-in flag, sort
  // order and creation time, which a request cannot change.
  auto existing = find_template_by_id(**db, request.id);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return std::unexpected(fmt::format("模板 {} 不存在", request.id));
  // Excluding the template's own id lets it keep its shortcut; otherwise every update that leaves
  // the shortcut alone would be refused as a conflict with itself.
  auto shortcut = free_shortcut(**db, request.shortcut, request.id);
  if (!shortcut) return std::unexpected(shortcut.error());
  // The whole row is rebuilt from the request, so a provider, model or shortcut that is empty
  // there is cleared, not left as it was.
  PromptTemplateRecord record{
      request.id,        request.name,       request.content,         std::move(*shortcut),    request.provider_id,
      request.model_id,  request.timeout_ms, (*existing)->is_builtin, (*existing)->sort_order, (*existing)->created_at,
      unix_seconds_now()};
  if (auto updated = update_template_row(**db, record); !updated) return std::unexpected(updated.error());
  logging::info(kTarget, "[模板服务] 更新模板: " + record.name);
  return record;
}

std::expected<void, std::string> delete_template(const std::string& id) {
  auto db = database::get_connection();
  if (!db) return std::unexpected(db.error());
  // Read first so that an unknown id is an error instead of a delete without effect, and so that
  // the name is still at hand for the log line.
  auto existing = find_template_by_id(**db, id);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return std::unexpected(fmt::format("模板 {} 不存在", id));
  if (auto deleted = delete_template_row(**db, id); !deleted) return deleted;
  logging::info(kTarget, "[模板服务] 删除模板: " + (*existing)->name);
  return {};
}

std::expected<bool, std::string> shortcut_in_use(database::Connection& connection, const std::string& normalized,
                                                 const std::optional<std::string>& exclude_id) {
  // Reads through the caller's connection instead of list_templates, which would ask for the
  // connection again while the caller holds it.
  auto templates = find_all_templates(connection);
  if (!templates) return std::unexpected(templates.error());
  const auto channel = shortcut_channel();
  for (const auto& record : *templates) {
    // An empty exclude_id equals no id, so in that case no template is skipped.
    if (record.id == exclude_id || !record.shortcut) continue;
    auto own = channel->normalize(*record.shortcut);
    // A stored text that no longer normalises must not fail the whole search. It is compared
    // trimmed instead, so " abc " would count as "abc".
    const std::string own_text = own ? *own : std::string(unicode::trim(*record.shortcut));
    if (own_text == normalized) return true;
  }
  return false;
}

// The answer holds only while the connection is held, which ends on return. That is why
// create_template and update_template test again under the same hold as their write and do not
// rely on an earlier yes.
std::expected<bool, std::string> is_shortcut_available(std::string_view shortcut,
                                                       const std::optional<std::string>& exclude_id) {
  auto db = database::get_connection();
  if (!db) return std::unexpected(db.error());
  auto normalized = shortcut_channel()->normalize(shortcut);
  if (!normalized) return std::unexpected(normalized.error());
  auto in_use = shortcut_in_use(**db, *normalized, exclude_id);
  if (!in_use) return std::unexpected(in_use.error());
  return !*in_use;
}

std::optional<std::string> check_single_modifier(std::string_view normalized) {
  // An exact, case-sensitive match, so the argument must already be normalised. "Ctrl" is refused,
  // while "Ctrl" joined with another key passes. The returned text is the reason for refusal; an
  // empty result means accepted.
  if (normalized == "Ctrl" || normalized == "Win") {
    return fmt::format("单修饰键仅支持 Alt（Windows），{} 不受支持", normalized);
  }
  return std::nullopt;
}

std::expected<bool, std::string> is_recording_hotkey(const std::string& normalized) {
  // Loaded at each call, so a changed recording hotkey counts from the next check on.
  const std::string stored = settings::load_ui_settings().recording_hotkey;
  // With no recording hotkey set nothing can collide. Normalising the blank text would instead
  // give an error, and every template shortcut would be refused with it.
  if (unicode::trim(stored).empty()) return false;
  auto hotkey = shortcut_channel()->normalize(stored);
  if (!hotkey) return std::unexpected(hotkey.error());
  return *hotkey == normalized;
}

// Separates two kinds of no: a shortcut that is well formed but taken or unsupported gives false,
// while one that cannot be normalised, or a failing lookup, gives an error. The checks that need
// no database run first.
std::expected<bool, std::string> validate_prompt_shortcut(std::string_view shortcut,
                                                          const std::optional<std::string>& exclude_id) {
  auto normalized = shortcut_channel()->normalize(shortcut);
  if (!normalized) return std::unexpected(normalized.error());
  if (check_single_modifier(*normalized)) return false;
  auto recording = is_recording_hotkey(*normalized);
  if (!recording) return std::unexpected(recording.error());
  if (*recording) return false;
  // The text is normalised a second time in there, so this relies on normalize leaving its own
  // output unchanged.
  return is_shortcut_available(*normalized, exclude_id);
}

PromptTemplateRecord new_builtin_template(std::string id, std::string name, std::string content, int32_t sort_order) {
  // One reading of the clock serves both times, so a fresh template shows equal creation and
  // update times.
  const int64_t now = unix_seconds_now();
  return PromptTemplateRecord{std::move(id),
                              std::move(name),
                              std::move(content),
                              std::nullopt,
                              std::nullopt,
                              std::nullopt,
                              kDefaultTimeoutMs,
                              true,
                              sort_order,
                              now,
                              now};
}

std::expected<void, std::string> init_builtin_templates(std::span<const SeedPrompt> builtins) {
  auto db = database::get_connection();
  if (!db) return std::unexpected(db.error());
  auto existing = find_all_templates(**db);
  if (!existing) return std::unexpected(existing.error());
  // Rows in the table are the only sign of earlier seeding. Any template, even one made by the
  // user, prevents it, and a table emptied by deletes is seeded again at the next call.
  if (!existing->empty()) {
    logging::info(kTarget, "[模板服务] 已有模板，跳过初始化");
    return {};
  }
  logging::info(kTarget, "[模板服务] 初始化内置模板");
  std::vector<PromptTemplateRecord> records;
  int32_t order = 0;
  // The position in the span becomes the sort order: three prompts get 0, 1 and 2. Ids come from
  // the prompts and are not checked against kBuiltinTemplateIds.
  for (const auto& prompt : builtins)
    records.push_back(new_builtin_template(prompt.id, prompt.name, prompt.content, order++));
  return seed(**db, records, [](const PromptTemplateRecord& r) { return "[模板服务] 创建内置模板: " + r.name; });
}

// Tests the same table as init_builtin_templates, so whichever of the two stores rows first turns
// the other into a no-op. The order in which they are called therefore decides where the first
// templates come from.
std::expected<void, std::string> migrate_from_json(std::span<const SeedPrompt> prompts) {
  auto db = database::get_connection();
  if (!db) return std::unexpected(db.error());
  auto existing = find_all_templates(**db);
  if (!existing) return std::unexpected(existing.error());
  if (!existing->empty()) {
    logging::info(kTarget, "[模板服务] 已有模板数据，跳过迁移");
    return {};
  }
  logging::info(kTarget, fmt::format("[模板服务] 开始迁移 {} 个模板", prompts.size()));
  const int64_t now = unix_seconds_now();
  std::vector<PromptTemplateRecord> records;
  int32_t order = 0;
  for (const auto& prompt : prompts) {
    // Keeps the prompt's own id, and that id alone decides the flag: "default" becomes built-in,
    // an id outside kBuiltinTemplateIds does not. Both kinds share one running sort order, so the
    // old list's sequence is kept.
    records.push_back(PromptTemplateRecord{prompt.id, prompt.name, prompt.content, std::nullopt, std::nullopt,
                                           std::nullopt, kDefaultTimeoutMs, is_builtin_id(prompt.id), order++, now,
                                           now});
  }
  return seed(**db, records, [](const PromptTemplateRecord& r) {
    return fmt::format("[模板服务] 迁移模板: {} (内置={})", r.name, r.is_builtin);
  });
}

}  // namespace quorin::prompt_template
