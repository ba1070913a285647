/*
 * Pins how the AI settings are read from and written to ai_settings.json, and how the two commands
 * pass them on. Text goes through parse_json_strict and then ai_settings_from_json; the loading
 * tests expect the same kind of error text again inside log warnings. Loading returns settings
 * even when the file cannot be used, so those tests look at the file, its backups and the log to
 * see what happened. A change to stored settings must hold the lock from load to save.
 */
#include "ai_optimizer/ai_settings.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "ai_optimizer/ai_optimizer_commands.h"
#include "ai_providers/ai_test_env.h"
#include "core/dispatcher.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::ai_optimizer {
namespace {

// The comparison is made on text and not on parsed JSON, so a change of indentation or field order
// fails as well as a changed value. New defaults need this golden file changed with them.
std::string golden_defaults() {
  return test::read_text(std::filesystem::path(QUORIN_SOURCE_DIR) / "tests/ai_optimizer/default_ai_settings.json");
}

class AiSettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.data_dir() / "ai_settings.json"; }
  // regex_match has to cover the whole name, so ai_settings.json itself does not count, while
  // ai_settings.json.12.bak does. The folder must exist, or the iterator throws; the order of the
  // result is unspecified.
  std::vector<std::filesystem::path> backups() const {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(home.data_dir())) {
      if (std::regex_match(e.path().filename().string(), std::regex(R"(ai_settings\.json\.[0-9]+\.bak)"))) {
        found.push_back(e.path());
      }
    }
    return found;
  }
  test::TempHome home;
};

TEST_F(AiSettingsTest, AMissingFileIsCreatedWithTheDefaultsByteForByte) {
  test::LogCapture log;
  EXPECT_EQ(load_ai_settings(), default_ai_settings());
  EXPECT_EQ(test::read_text(file()), golden_defaults());
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[AI配置] 配置文件不存在，使用默认值并初始化默认模板", "[AI配置] 配置已保存"}));
  for (const auto& line : log.lines()) EXPECT_EQ(line.target, "quorin_lib::hotkey");

  test::LogCapture second;
  EXPECT_EQ(load_ai_settings(), default_ai_settings());
  EXPECT_TRUE(second.lines().empty());
}

// An absent field of global takes its default and an unknown key is skipped, but null is a wrong
// type and not an absence. -1 is an integer out of range (invalid value), while 1.5 is of the
// wrong kind (invalid type). Prompts have no defaults: an object with only content is refused for
// `id`, the first field it lacks.
TEST_F(AiSettingsTest, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Arrays fill a record by position. The five values of the first inner array become the global
  // fields, and [] leaves everything at its default. An array that is too long is refused; one
  // that is too short is refused only where a missing field has no default, as with a prompt of
  // two values.
  const Case cases[] = {
      {"{}", ""},
      {R"({"global":{"timeout_ms":5},"providers":{"x":{}},"prompts":[{"id":"i","name":"n","content":"c","x":1}]})", ""},
      {R"({"global":{"enabled":"true"}})", "invalid type: string \"true\", expected a boolean"},
      {R"({"global":{"timeout_ms":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"global":{"timeout_ms":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"global":{"timeout_ms":null}})", "invalid type: null, expected u64"},
      {R"({"global":null})", "invalid type: null, expected struct AiGlobalSettings"},
      {R"({"prompts":[{"id":"i","name":"n"}]})", "missing field `content`"},
      {R"({"prompts":[{"content":"c"}]})", "missing field `id`"},
      {R"({"prompts":{}})", "invalid type: map, expected a sequence"},
      {R"({"global":{},"global":{}})", "duplicate key `global`"},
      {R"([[true,"p","m","d",7],[["i","n","c"]]])", ""},
      {R"([])", ""},
      {R"([{}, [], 1])", "invalid length 3, expected struct AiSettings with 2 elements"},
      {R"({"prompts":[["i","n"]]})", "invalid length 2, expected struct PromptTemplate with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct AiSettings"},
  };
  for (const auto& c : cases) {
    auto doc = parse_json_strict(c.text);
    auto read = doc ? ai_settings_from_json(*doc) : std::unexpected(doc.error());
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.text;
  }

  // Only timeout_ms is given, so the other four fields are the defaults. The prompts stay empty:
  // the default prompts come from default_ai_settings() and not from an absent prompts field.
  auto partial = ai_settings_from_json(Json::parse(R"({"global":{"timeout_ms":5}})"));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->global, (AiGlobalSettings{false, "zhipu", "glm-4-flash", "default", 5}));
  EXPECT_TRUE(partial->prompts.empty());
  auto array = ai_settings_from_json(Json::parse(R"([[true,"p"]])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->global, (AiGlobalSettings{true, "p", "glm-4-flash", "default", 60000}));
}

TEST_F(AiSettingsTest, AFileThatReadsIsNeverRewritten) {
  const std::string text = R"({"global":{"current_provider":"deepseek"},"prompts":[]})";
  test::write_text(file(), text);
  test::LogCapture log;
  EXPECT_EQ(load_ai_settings().global.current_provider, "deepseek");
  EXPECT_EQ(test::read_text(file()), text);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(AiSettingsTest, AnUnusableFileIsKeptAsABackupAndReplacedByTheDefaults) {
  struct Case {
    std::string content;
    std::string warning_start;
  };
  // The first five rows are valid UTF-8 and fail in parsing; the last has a stray 0xFF byte and
  // fails earlier, with another message. Two rows pin only the start of the warning and leave the
  // parser's own words open.
  const Case cases[] = {
      {R"({"global":{"timeout_ms":-1}})", "[AI配置] 解析配置文件失败: invalid value: integer `-1`, expected u64"},
      {"\xEF\xBB\xBF{}", "[AI配置] 解析配置文件失败: "},
      {"{} trailing", "[AI配置] 解析配置文件失败: "},
      {R"({"global":{"timeout_ms":1,"timeout_ms":2}})", "[AI配置] 解析配置文件失败: duplicate key `timeout_ms`"},
      {R"({"prompts":[{"id":"a","id":"b","name":"n","content":"c"}]})",
       "[AI配置] 解析配置文件失败: duplicate key `id`"},
      {"{\"global\":{}} \xFF", "[AI配置] 读取配置文件失败: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    test::write_text(file(), c.content);
    for (const auto& old : backups()) std::filesystem::remove(old);
    test::LogCapture log;
    EXPECT_EQ(load_ai_settings(), default_ai_settings());
    EXPECT_EQ(test::read_text(file()), golden_defaults());
    auto copies = backups();
    ASSERT_EQ(copies.size(), 1u) << c.content;
    EXPECT_EQ(test::read_text(copies[0]), c.content);
    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with(c.warning_start)) << messages[0];
    EXPECT_TRUE(messages[0].ends_with(", 使用默认值")) << messages[0];
    EXPECT_EQ(messages[1], "[AI配置] 原配置文件已备份到 \"" + copies[0].string() + "\"");
  }
}

// Keys that no setting names may repeat (another version or a hand edit left them): the file
// is read, not taken for damaged and replaced.
TEST_F(AiSettingsTest, RepeatsOfUnnamedKeysKeepTheFile) {
  // Repeats stand at three depths: note at the top, x inside global and tag inside a prompt. 1234
  // differs from the default 60000, so it must have come from the file.
  const std::string content =
      R"({"note":1,"note":2,"global":{"timeout_ms":1234,"x":[],"x":{}},"prompts":[{"id":"p","name":"n","content":"c","tag":1,"tag":2}]})";
  test::write_text(file(), content);
  const AiSettings settings = load_ai_settings();
  EXPECT_EQ(settings.global.timeout_ms, 1234u);
  ASSERT_EQ(settings.prompts.size(), 1u);
  EXPECT_EQ(settings.prompts[0].id, "p");
  EXPECT_EQ(test::read_text(file()), content);
  EXPECT_TRUE(backups().empty());
}

TEST_F(AiSettingsTest, AFileThatCannotBeCopiedIsNotReplaced) {
  // A directory at the file's path can be neither read nor copied as a file, and it blocks saving
  // too. Since no backup can be made, loading must leave it where it is and still return the
  // defaults.
  std::filesystem::create_directories(file());
  test::LogCapture log;
  EXPECT_EQ(load_ai_settings(), default_ai_settings());
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  EXPECT_EQ(log.count_containing("[AI配置] 备份原配置文件失败: "), 1u);
  auto saved = save_ai_settings(default_ai_settings());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("写入 ai_settings.json 失败: ")) << saved.error();
}

TEST_F(AiSettingsTest, WithoutADataFolderTheDefaultsAreUsedAndNothingIsWritten) {
  test::ScopedEnv data("XDG_DATA_HOME", "");
  ::unsetenv("HOME");
  test::LogCapture log;
  EXPECT_EQ(load_ai_settings(), default_ai_settings());
  // One line and no more: had loading gone on to write the defaults, a message about saving would
  // follow, as it does on a first start.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, logging::Level::Error);
  EXPECT_TRUE(log.lines()[0].message.starts_with("[AI配置] 无法解析路径: ")) << log.lines()[0].message;
  EXPECT_FALSE(save_ai_settings(default_ai_settings()));
}

TEST_F(AiSettingsTest, ChangesUnderTheLockAreNeverLost) {
  constexpr int kPerThread = 25;
  const auto add_prompts = [](const std::string& prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      // The lock spans load and save. Without it both threads could load the same list, and the
      // later save would drop the prompt the other had just added. It is released at the end of
      // each round, so the threads can take turns.
      auto lock = lock_ai_settings();
      AiSettings settings = load_ai_settings(lock);
      settings.prompts.push_back(PromptTemplate{prefix + std::to_string(i), "n", "c"});
      ASSERT_TRUE(save_ai_settings(lock, settings));
    }
  };
  std::thread a(add_prompts, "a");
  std::thread b(add_prompts, "b");
  a.join();
  b.join();
  // The first load creates the file with its five default prompts, so 5 + 2 * 25 = 55 are
  // expected.
  EXPECT_EQ(load_ai_settings().prompts.size(), 5u + 2 * kPerThread);
}

class AiSettingsCommandsTest : public AiSettingsTest {
 protected:
  void SetUp() override { register_commands(dispatcher); }
  test::FakeApp app;
  Dispatcher dispatcher{app};
};

TEST_F(AiSettingsCommandsTest, GetAnswersTheRecordInFieldOrder) {
  auto answer = dispatcher.call("get_ai_settings");
  ASSERT_TRUE(answer.ok);
  EXPECT_TRUE(
      answer.json.starts_with(R"({"global":{"enabled":false,"current_provider":"zhipu",)"
                              R"("current_model":"glm-4-flash","current_prompt_id":"default",)"
                              R"("timeout_ms":60000},"prompts":[{"id":"default","name":"纠错模式","content":")"))
      << answer.json.substr(0, 200);
  EXPECT_EQ(Json::parse(answer.json), to_json(default_ai_settings()));
}

TEST_F(AiSettingsCommandsTest, SaveReplacesTheWholeFile) {
  // The stored providers key and the prompt's extra key are gone after saving, and the absent
  // global comes back as defaults: the argument is written in full and not merged into the old
  // file.
  test::write_text(file(), R"({"global":{},"providers":{"deepseek":{}},"prompts":[]})");
  test::LogCapture log;
  auto saved = dispatcher.call("save_ai_settings_command",
                               R"({"settings":{"prompts":[{"id":"p","name":"n","content":"a\nb","extra":1}]}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "null");
  EXPECT_TRUE(log.contains("[AI设置] 配置已保存"));
  EXPECT_EQ(test::read_text(file()),
            "{\n  \"global\": {\n    \"enabled\": false,\n    \"current_provider\": \"zhipu\",\n"
            "    \"current_model\": \"glm-4-flash\",\n    \"current_prompt_id\": \"default\",\n"
            "    \"timeout_ms\": 60000\n  },\n  \"prompts\": [\n    {\n      \"id\": \"p\",\n      \"name\": \"n\",\n"
            "      \"content\": \"a\\nb\"\n    }\n  ]\n}");

  ASSERT_TRUE(dispatcher.call("save_ai_settings_command", R"({"settings":{}})").ok);
  EXPECT_TRUE(test::read_text(file()).ends_with("\"prompts\": []\n}"));
}

TEST_F(AiSettingsCommandsTest, ASettingsArgumentThatDoesNotReadChangesNothing) {
  ASSERT_TRUE(save_ai_settings(default_ai_settings()));
  const std::string before = test::read_text(file());
  for (const auto& args : {R"({"settings":{"global":{"enabled":"yes"}}})", R"({"settings":{"prompts":[{"id":"x"}]}})",
                           R"({"settings":{"global":{"timeout_ms":1.5}}})", R"({})"}) {
    auto answer = dispatcher.call("save_ai_settings_command", args);
    EXPECT_FALSE(answer.ok) << args;
    // An error answer is itself a JSON string, so it is parsed before its text is compared.
    EXPECT_TRUE(Json::parse(answer.json)
                    .get<std::string>()
                    .starts_with("invalid args `settings` for command `save_ai_settings_command`: "))
        << answer.json;
  }
  EXPECT_EQ(test::read_text(file()), before);
}

}  // namespace
}  // namespace quorin::ai_optimizer
