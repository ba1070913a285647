/*
 * Feeds the same two unreadable documents, one malformed and one nested 60,000 arrays deep, to
 * each reader in a table and requires the same outcome from both. A table entry wraps one loader
 * or parser and turns its result into a string. For each run, outcome() makes a fresh home, writes
 * the file if the reader has one, calls the reader and adds the file's fate and the log lines. It
 * then masks what may rightly differ between the inputs, so a plain string comparison is enough. A
 * parser that overflowed the stack on the deep document would bring down the whole test program.
 */
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ai_optimizer/ai_settings.h"
#include "ai_optimizer/chat_records.h"
#include "ai_providers/providers_file.h"
#include "common/json.h"
#include "common/replace_all.h"
#include "desktop/updater/update_manifest.h"
#include "http_utils/app_api_http.h"
#include "http_utils/token_storage.h"
#include "mcp/mcp_config.h"
#include "replace_dict/replace_dict_file.h"
#include "settings/ui_settings.h"
#include "support/fake_key_store.h"
#include "support/signed_in.h"
#include "support/test_env.h"
#include "transcribe/asr/token_decoder.h"
#include "usage_stats/usage_stats.h"
#include "user/user_storage.h"

// Every reader of a settings file, a model file or a service's answer meets a document
// nested far too deep exactly as it meets a broken one: it falls back the same way, and the
// program goes on.
namespace quorin {
namespace {

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A record with one member nested 60,000 arrays deep before a member that is fine.
const std::string kDeep = "{\"x\":" + repeat("[", 60'000) + repeat("]", 60'000) + ",\"y\":1}";
// Malformed at the comma right after the opening bracket. The deep document has balanced brackets
// and valid syntax, so its depth alone is what a reader can object to.
const std::string kBroken = "{\"x\":[,\"y\":1}";

// T cannot be deduced from a lambda passed as a std::function, so callers name it, as in
// error_or<mcp::McpConfig>(...).
template <class T>
std::string error_or(const std::expected<T, std::string>& read, const std::function<std::string(const T&)>& show) {
  // The prefix keeps an error apart from the text shown for a successful read.
  return read ? show(*read) : "error: " + read.error();
}

// For results whose content does not matter here, only that reading succeeded. It is a template
// because of the auto parameter, so ok<T> picks the instance to pass as `show`.
std::string ok(const auto&) { return "ok"; }

// One way into the program's JSON reading. Readers of a file ignore `text`, which outcome() has
// already written to disk; the others parse `text` itself.
struct Reader {
  const char* name;
  const char* file;  // in the application data folder; null for a text read directly
  std::function<std::string(const std::string& text, const test::TempHome& home)> read;
};

const Reader kReaders[] = {
    {"ui_settings.json", "ui_settings.json",
     [](const std::string&, const test::TempHome&) {
       // The loader takes no path and finds the file through the temporary home. It returns plain
       // settings and no error, so all of them are written out to make a differing fallback
       // visible.
       return to_compact_json(settings::ui_settings_to_json(settings::load_ui_settings()));
     }},
    {"ai_settings.json", "ai_settings.json",
     [](const std::string&, const test::TempHome&) {
       return to_compact_json(ai_optimizer::to_json(ai_optimizer::load_ai_settings()));
     }},
    {"ai_providers.json", "ai_providers.json",
     [](const std::string&, const test::TempHome&) {
       // Only the ids, in order, stand for the loaded providers; a difference in another field
       // would not be seen.
       std::string ids;
       test::FakeKeyStore keys;
       for (const auto& p : ai_providers::load_providers(keys).providers) ids += p.id + " ";
       return ids;
     }},
    {"mcp_config.json", "mcp_config.json",
     [](const std::string&, const test::TempHome&) {
       return error_or<mcp::McpConfig>(mcp::load_mcp_config(),
                                       [](const mcp::McpConfig& c) { return to_compact_json(mcp::to_json(c)); });
     }},
    {"user_cache.json", "user_cache.json",
     [](const std::string&, const test::TempHome&) {
       return error_or<user::UserCache>(user::load_user_cache(), ok<user::UserCache>);
     }},
    {"user_token.json", "user_token.json",
     [](const std::string&, const test::TempHome&) {
       test::FakeKeyStore keys;
       return error_or<http_utils::TokenStorage>(http_utils::load_token(keys), ok<http_utils::TokenStorage>);
     }},
    {"postprocess.json", "postprocess.json",
     [](const std::string&, const test::TempHome& home) {
       return error_or<ReplaceDictConfig>(
           replace_dict::load_replace_dict_file(home.data_dir() / "postprocess.json"),
           [](const ReplaceDictConfig& c) { return to_compact_json(replace_dict::replace_dict_to_json(c)); });
     }},
    {"usage_stats.json", "usage_stats.json",
     [](const std::string&, const test::TempHome& home) {
       // A fixed day keeps the result independent of the clock.
       return to_compact_json(
           usage_stats::to_json(usage_stats::load_usage_stats(home.data_dir() / "usage_stats.json", "2025-01-01")));
     }},
    {"update manifest", nullptr,
     [](const std::string& text, const test::TempHome&) {
       return error_or<desktop::updater::UpdateManifest>(desktop::updater::parse_update_manifest(text),
                                                         ok<desktop::updater::UpdateManifest>);
     }},
    {"account answer", nullptr,
     [](const std::string& text, const test::TempHome&) {
       return error_or<http_utils::ApiResponse<Json>>(http_utils::parse_api_response<Json>(text),
                                                      ok<http_utils::ApiResponse<Json>>);
     }},
    {"login token payload", nullptr,
     [](const std::string& text, const test::TempHome&) {
       // The text becomes the middle part of a three-part token. The answer is a bare yes or no,
       // so a payload that cannot be read shows only as "expired" or "valid".
       const std::string token = "e30." + test::base64_url(text) + ".c2ln";
       return http_utils::is_token_expired(token, 0) ? std::string("expired") : std::string("valid");
     }},
    {"chat answer", nullptr,
     [](const std::string& text, const test::TempHome&) {
       // Both services' parsers get the same text, and the joined results show a difference in
       // either one.
       return error_or<ai_optimizer::DeepSeekChatResponse>(ai_optimizer::read_deepseek_response(text),
                                                           ok<ai_optimizer::DeepSeekChatResponse>) +
              " / " +
              error_or<ai_optimizer::ZhipuChatResponse>(ai_optimizer::read_zhipu_response(text),
                                                        ok<ai_optimizer::ZhipuChatResponse>);
     }},
    {"tokens.json", nullptr,
     [](const std::string& text, const test::TempHome&) {
       return error_or<std::vector<std::string>>(transcribe::asr::parse_token_list(text), ok<std::vector<std::string>>);
     }},
};

// What a reader did with `text`: its result, what became of the file it read, and its log
// lines. The reader's own parse error, the temporary home and numbers (the time in the
// names of kept copies) are masked, so that two inputs that fail alike read the same.
std::string outcome(const Reader& reader, const std::string& text) {
  // A new home for each call, so nothing a reader wrote or renamed in an earlier run can affect
  // this one.
  test::TempHome home;
  const auto file = reader.file ? home.data_dir() / reader.file : std::filesystem::path();
  if (reader.file) test::write_text(file, text);
  test::LogCapture log;
  std::string seen = reader.read(text, home);
  if (reader.file) {
    // A reader may leave, rewrite or move away a file it cannot parse. An untouched file is
    // recorded as "unchanged", since its content differs between the two inputs and would make
    // equal behaviour look different.
    const std::string after = std::filesystem::exists(file) ? test::read_text(file) : "(removed)";
    seen += "\nfile: " + (after == text ? "unchanged" : after);
  }
  for (const auto& message : log.messages()) seen += "\nlog: " + message;
  // Parses the text again to learn the error message a reader may have quoted. This needs a text
  // that the strict parser rejects: error() may not be called on a successful result.
  replace_all(seen, parse_json_strict(text, keep_repeated_key).error(), "<parse error>");
  replace_all(seen, home.home().string(), "<home>");
  // Has to come last: the parse error and the home path may contain digits, and once those were
  // replaced the exact matches above would miss. A run of digits of any length becomes one #, so
  // 17 and 60000 read the same.
  return std::regex_replace(seen, std::regex("[0-9]+"), "#");
}

TEST(JsonReadersTest, ADocumentNestedTooDeepFallsBackLikeABrokenOne) {
  for (const Reader& reader : kReaders) {
    const std::string broken = outcome(reader, kBroken);
    // EXPECT lets the loop go on after a mismatch, so one run reports all readers that differ, by
    // name.
    EXPECT_EQ(outcome(reader, kDeep), broken) << reader.name;
  }
}

}  // namespace
}  // namespace quorin
