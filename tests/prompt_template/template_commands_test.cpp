/*
 * Sends the template and prompt commands as JSON through a dispatcher and checks the answers
 * together with what they leave behind: table rows, the settings file, log lines and calls to the
 * shortcut facility. Tests that change templates write a login token first, because those changes
 * are refused without one. Rows the commands would not produce are inserted with plain SQL.
 * Seeding is called directly, since it runs on settings and table and not through a command.
 */
#include <thread>

#include <gtest/gtest.h>

#include "ai_optimizer/ai_optimizer_commands.h"
#include "ai_optimizer/ai_settings.h"
#include "core/dispatcher.h"
#include "database/connection.h"
#include "fixtures/account_api_stand_in.h"
#include "hotkey/hotkey_fixture.h"
#include "hotkey/template_shortcuts.h"
#include "lib.h"
#include "prompt_template/prompt_template_commands.h"
#include "prompt_template/shortcut_channel.h"
#include "prompt_template/template_service.h"
#include "support/signed_in.h"

namespace quorin::prompt_template {
namespace {

using hotkey::test_support::chord;

// The complete refusal text, compared whole for each command that needs a login.
const std::string kLoginText = "操作失败，请先登录: [1105] error.auth.unauthorized: 未授权的请求，请先登录";

// The template and prompt commands through the dispatcher, with the hotkey module's shortcut
// channel on a fake facility, the recording hotkey F2 and an empty template table.
class PromptTemplateCommandsTest : public hotkey::test_support::HotkeyTest {
 protected:
  // The base set-up comes first because the channel is built on its hotkeys. An already open
  // database is reused, so rows of an earlier test may still be there until the DELETE removes
  // them.
  void SetUp() override {
    HotkeyTest::SetUp();
    set_shortcut_channel(hotkey::template_shortcut_channel(hotkeys));
    register_commands(dispatcher);
    ai_optimizer::register_commands(dispatcher);
    store_hotkey("F2");
    if (!database::get_connection()) ASSERT_TRUE(database::init_database());
    ASSERT_TRUE(execute("DELETE FROM prompt_templates"));
  }
  // The channel is taken away before the base tears down, so that none onto this fixture's hotkeys
  // stays set for later code.
  void TearDown() override {
    set_shortcut_channel(nullptr);
    HotkeyTest::TearDown();
  }

  // Goes past the commands and their login and shortcut checks. A missing connection comes back as
  // the error.
  static std::expected<void, std::string> execute(const std::string& sql) {
    auto db = database::get_connection();
    if (!db) return std::unexpected(db.error());
    return (*db)->execute_batch(sql);
  }

  // The answer's JSON value; `ok` tells whether it succeeded.
  Json call(const std::string& command, const Json& args = Json::object(), bool* ok = nullptr) {
    // Arguments and answer both travel as JSON text. A failed command answers with its message as
    // a JSON string, which is why tests compare errors with Json("...").
    auto answer = dispatcher.call(command, args.dump());
    if (ok) *ok = answer.ok;
    return Json::parse(answer.json);
  }

  Json create(const Json& req, bool* ok = nullptr) { return call("create_prompt_template", {{"req", req}}, ok); }

  Json list() { return call("list_prompt_templates"); }

  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& t : list()) ids.push_back(t["id"]);
    return ids;
  }

  Dispatcher dispatcher{app};
};

TEST_F(PromptTemplateCommandsTest, TheFirstStartSeedsTheBuiltInsFromTheAiSettingsAndARestartAfterDeletingAll) {
  // Only the deletions further down need the token.
  test::write_plain_token(home);
  seed_prompt_templates(ai_optimizer::load_ai_settings());
  const ai_optimizer::AiSettings file = ai_optimizer::load_ai_settings();
  ASSERT_EQ(file.prompts.size(), 5u);
  // Also compares the member names in order. Shortcut is not among them, so a template without one
  // omits the member instead of sending null.
  auto expect_builtins = [&](const Json& templates, const std::vector<ai_optimizer::PromptTemplate>& texts) {
    ASSERT_EQ(templates.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      const Json& t = templates[i];
      std::vector<std::string> keys;
      for (const auto& [key, value] : t.items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "content", "timeout_ms", "is_builtin", "sort_order",
                                                "created_at", "updated_at"}));
      EXPECT_EQ(t["id"], std::string(kBuiltinTemplateIds[i]));
      EXPECT_EQ(t["name"], texts[i].name);
      EXPECT_EQ(t["content"], texts[i].content);
      // The sort order is the position in the prompt list, counted from 0.
      EXPECT_EQ(t["sort_order"], i);
      EXPECT_EQ(t["is_builtin"], true);
      EXPECT_EQ(t["timeout_ms"], 5000);
    }
  };
  expect_builtins(list(), file.prompts);

  // A later start finds the table filled and leaves it alone.
  test::LogCapture log;
  seed_prompt_templates(ai_optimizer::load_ai_settings());
  EXPECT_TRUE(log.contains("[模板服务] 已有模板数据，跳过迁移"));
  EXPECT_EQ(list().size(), 5u);

  for (const auto& id : listed_ids()) {
    bool ok = false;
    call("delete_prompt_template", {{"id", id}}, &ok);
    EXPECT_TRUE(ok) << id;
  }
  EXPECT_TRUE(list().empty());
  // With both the table and the settings' prompt list empty, seeding has nothing to move in and
  // falls back to the default prompts.
  ai_optimizer::AiSettings emptied = file;
  emptied.prompts.clear();
  ASSERT_TRUE(ai_optimizer::save_ai_settings(emptied));
  seed_prompt_templates(ai_optimizer::load_ai_settings());
  expect_builtins(list(), ai_optimizer::default_ai_settings().prompts);
  EXPECT_TRUE(log.contains("[模板服务] 初始化内置模板"));
}

TEST_F(PromptTemplateCommandsTest, AnOlderPromptListMovesInOnceMarkedBuiltInByItsId) {
  ai_optimizer::AiSettings settings = ai_optimizer::default_ai_settings();
  // The second entry has its own name and text but a built-in id, and the id alone decides: "mine"
  // stays an ordinary template. The list order becomes sort_order 0 and 1.
  settings.prompts = {{"mine", "我的", "文本"}, {"prompt_1762443052558", "翻译", "译"}};
  ASSERT_TRUE(ai_optimizer::save_ai_settings(settings));
  seed_prompt_templates(ai_optimizer::load_ai_settings());
  const Json templates = list();
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(templates[0]["id"], "mine");
  EXPECT_EQ(templates[0]["is_builtin"], false);
  EXPECT_EQ(templates[1]["is_builtin"], true);
  EXPECT_EQ(templates[1]["sort_order"], 1);
}

TEST_F(PromptTemplateCommandsTest, WithoutALoginTemplatesAndPromptsStayAsTheyAre) {
  // No token is written in this test and the account service cannot be reached, so the login check
  // has nothing to succeed with.
  test::ApiBaseUrlOverride account_service{test::kUnreachableApiBase};
  ASSERT_TRUE(
      execute("INSERT INTO prompt_templates (id, name, content, shortcut, created_at, updated_at) VALUES "
              "('t1', '甲', 'c', 'shift+control+KeyA', 1, 1)"));
  (void)ai_optimizer::load_ai_settings();
  // Both states are taken after the settings were loaded, so whatever loading itself writes is not
  // mistaken for a change by a refused command.
  const std::string settings_before = test::read_text(home.data_dir() / "ai_settings.json");
  const Json table_before = list();
  const std::vector<std::pair<std::string, Json>> refused = {
      {"create_prompt_template", {{"req", {{"name", "n"}, {"content", "c"}}}}},
      {"update_prompt_template", {{"req", {{"id", "t1"}, {"name", "n"}, {"content", "c"}, {"shortcut", nullptr}}}}},
      {"delete_prompt_template", {{"id", "t1"}}},
      {"update_prompt", {{"id", "default"}, {"name", "n"}, {"content", "c"}}},
      {"delete_prompt", {{"id", "prompt_1762443033628"}}},
  };
  for (const auto& [command, args] : refused) {
    // Starts as true so that the check below proves the call set it to false.
    bool ok = true;
    EXPECT_EQ(call(command, args, &ok), Json(kLoginText)) << command;
    EXPECT_FALSE(ok);
  }
  EXPECT_EQ(list(), table_before);
  EXPECT_EQ(test::read_text(home.data_dir() / "ai_settings.json"), settings_before);
  // Template t1 has a shortcut that the update would drop and the deletion would release. The
  // refusal must therefore come before any unregistration.
  EXPECT_TRUE(shortcuts->calls().empty());

  // Adding a prompt is the exception: it succeeds without a login and answers null.
  bool added = false;
  EXPECT_EQ(call("add_prompt", {{"id", "p1"}, {"name", "n"}, {"content", "c"}}, &added), Json(nullptr));
  EXPECT_TRUE(added);
}

TEST_F(PromptTemplateCommandsTest, ShortcutsAreCheckedNormalisedStoredAndRegistered) {
  test::write_plain_token(home);
  // Blank text counts as empty, a lone modifier other than Alt is refused, and "f2" collides with
  // the recording hotkey F2 although the case differs.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"", "快捷键不能为空"},
      {"  ", "快捷键不能为空"},
      {"Win", "单修饰键仅支持 Alt（Windows），Win 不受支持"},
      {"ctrl", "单修饰键仅支持 Alt（Windows），Ctrl 不受支持"},
      {"f2", "快捷键 F2 已被录音快捷键占用"},
  };
  for (const auto& [shortcut, error] : refusals) {
    bool ok = true;
    EXPECT_EQ(create({{"name", "n"}, {"content", "c"}, {"shortcut", shortcut}}, &ok), Json(error)) << shortcut;
    EXPECT_FALSE(ok);
  }
  // A refused shortcut must not leave a template behind without it.
  EXPECT_TRUE(list().empty());

  bool ok = false;
  // The stored form has a fixed modifier order and key name, so "Ctrl+Shift+a" becomes
  // shift+control+KeyA. The later "shift+ctrl+A" gives the same text and is recognised as taken.
  const Json first = create({{"name", "甲"}, {"content", "c"}, {"shortcut", "Ctrl+Shift+a"}}, &ok);
  ASSERT_TRUE(ok) << first;
  EXPECT_EQ(first["shortcut"], "shift+control+KeyA");
  EXPECT_EQ(list()[0]["shortcut"], "shift+control+KeyA");
  EXPECT_EQ(shortcuts->registered(), std::vector<std::string>{"shift+control+KeyA"});
  EXPECT_EQ(create({{"name", "乙"}, {"content", "c"}, {"shortcut", "shift+ctrl+A"}}, &ok),
            Json("快捷键 shift+control+KeyA 已被占用"));
  EXPECT_FALSE(ok);

  // Taken or unsupported shortcuts answer false as a normal result. Only text that cannot be
  // parsed, such as "A+Ctrl" with the key before the modifier, makes the command fail.
  const auto validate = [&](const char* shortcut, const Json& exclude) {
    return call("validate_prompt_shortcut", {{"shortcut", shortcut}, {"excludeId", exclude}});
  };
  EXPECT_EQ(validate("Alt", nullptr), Json(true));
  EXPECT_EQ(validate("Ctrl", nullptr), Json(false));
  EXPECT_EQ(validate("F2", first["id"]), Json(false)) << "the recording hotkey, whichever template asks";
  EXPECT_EQ(validate("ctrl+shift+a", nullptr), Json(false));
  EXPECT_EQ(validate("ctrl+shift+a", first["id"]), Json(true)) << "a template keeps its own shortcut";
  EXPECT_EQ(
      call("validate_prompt_shortcut", {{"shortcut", "A+Ctrl"}}, &ok).get<std::string>().rfind("无法解析快捷键", 0),
      0u);
  EXPECT_FALSE(ok);
}

TEST_F(PromptTemplateCommandsTest, UpdatesAndDeletesKeepTheRegistrationsInStep) {
  test::write_plain_token(home);
  const Json created = create({{"name", "甲"}, {"content", "c"}, {"shortcut", "ctrl+shift+a"}, {"timeout_ms", 8000}});
  const std::string id = created["id"];
  // Leaves out timeout_ms on purpose, so the 8000 given at creation does not survive an update.
  const auto update = [&](const Json& shortcut, bool* ok = nullptr) {
    return call("update_prompt_template",
                {{"req", {{"id", id}, {"name", "新"}, {"content", "c2"}, {"shortcut", shortcut}}}}, ok);
  };
  // The recorded calls are never reset here, so each step notes the count beforehand and looks
  // only at what was added. The local copy keeps both iterators on the same vector.
  const auto calls_since = [&](size_t from) {
    auto all = shortcuts->calls();
    return std::vector<std::string>(all.begin() + static_cast<long>(from), all.end());
  };

  size_t mark = shortcuts->calls().size();
  const Json same = update("shift+control+KeyA");
  EXPECT_EQ(same["name"], "新");
  EXPECT_EQ(same["timeout_ms"], 5000) << "a request without a time limit gives 5000";
  EXPECT_EQ(same["created_at"], created["created_at"]);
  EXPECT_TRUE(calls_since(mark).empty()) << "its own unchanged shortcut registers nothing";

  test::LogCapture log;
  mark = shortcuts->calls().size();
  const int changes = hotkey_changes;
  EXPECT_EQ(update("alt")["shortcut"], "Alt");
  // The old combination is released, but no register call follows: a lone Alt is served by the
  // internal listening channel and not by the facility.
  EXPECT_EQ(calls_since(mark), std::vector<std::string>{"unregister shift+control+KeyA"});
  EXPECT_TRUE(log.contains("[快捷键] 模板快捷键 新 使用内部监听通道: Alt"));
  EXPECT_GT(hotkey_changes, changes) << "the input monitor grabs the new shortcut";

  mark = shortcuts->calls().size();
  // A null shortcut clears the stored one. Alt was never registered with the facility, so there is
  // nothing to release.
  const Json removed = update(nullptr);
  EXPECT_FALSE(removed.contains("shortcut"));
  EXPECT_TRUE(calls_since(mark).empty());

  bool ok = true;
  EXPECT_EQ(call("update_prompt_template", {{"req", {{"id", "nope"}, {"name", "n"}, {"content", "c"}}}}, &ok),
            Json("模板 nope 不存在"));
  EXPECT_FALSE(ok);

  // A shortcut that is stored but was never registered: the unregistration fails, the
  // deletion goes on.
  ASSERT_TRUE(
      execute("INSERT INTO prompt_templates (id, name, content, shortcut, is_builtin, created_at, updated_at) "
              "VALUES ('b', '内置', 'c', 'shift+control+KeyB', 1, 1, 1)"));
  // The row is marked built-in, which does not keep it from being deleted.
  EXPECT_EQ(call("delete_prompt_template", {{"id", "b"}}, &ok), Json(nullptr));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(log.contains("[模板命令] 注销快捷键失败: 注销快捷键失败: 快捷键 shift+control+KeyB 未注册"));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
  // Deleting an id that is gone is an error, not a silent success.
  EXPECT_EQ(call("delete_prompt_template", {{"id", "b"}}, &ok), Json("模板 b 不存在"));
}

TEST_F(PromptTemplateCommandsTest, RowsAreReadStrictlyAndRecordsTravelInTheirJsonForm) {
  test::write_plain_token(home);
  bool ok = false;
  // The time limit is 2^64 - 1, beyond a signed 64-bit integer, and must come back unchanged from
  // the creation, the list and the single lookup.
  const Json big = create({{"name", "n"},
                           {"content", "c"},
                           {"shortcut", nullptr},
                           {"provider_id", "p"},
                           {"timeout_ms", 18446744073709551615ull}},
                          &ok);
  ASSERT_TRUE(ok) << big;
  EXPECT_EQ(big["timeout_ms"], 18446744073709551615ull);
  EXPECT_EQ(big["provider_id"], "p");
  EXPECT_FALSE(big.contains("shortcut"));
  EXPECT_FALSE(big.contains("model_id"));
  EXPECT_EQ(list()[0]["timeout_ms"], 18446744073709551615ull);
  EXPECT_EQ(call("get_prompt_template", {{"id", big["id"]}}), big);
  // An unknown id is a null answer here, whereas update and delete report an error for it.
  EXPECT_EQ(call("get_prompt_template", {{"id", "nope"}}), Json(nullptr));

  // A negative time limit already fails when the request is read; finding the text at position 0
  // means the message starts with it.
  EXPECT_EQ(
      create({{"name", "n"}, {"content", "c"}, {"timeout_ms", -1}}, &ok).get<std::string>().find("invalid args `req`"),
      0u);
  EXPECT_FALSE(ok);
  // Ids are the creation's millisecond: two creations within one would clash.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The values are taken by position as name, content and shortcut; the members after them may be
  // left out.
  EXPECT_EQ(create(Json::array({"数组", "c", "Alt"}), &ok)["shortcut"], "Alt") << "the array form";
  EXPECT_TRUE(ok);

  ASSERT_TRUE(
      execute("INSERT INTO prompt_templates (id, name, content, timeout_ms, created_at, updated_at) VALUES "
              "('null-timeout', 'n', 'c', NULL, 1, 1)"));
  // One row with a NULL time limit makes the whole list fail, although the two templates created
  // above are readable. The single lookup fails on the same column with its own prefix.
  const Json listed = call("list_prompt_templates", Json::object(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(listed.get<std::string>().rfind("解析行失败: Invalid column type Null at index: 6", 0), 0u) << listed;
  const Json got = call("get_prompt_template", {{"id", "null-timeout"}}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(got.get<std::string>().rfind("查询失败: Invalid column type Null at index: 6", 0), 0u) << got;
}

}  // namespace
}  // namespace quorin::prompt_template
