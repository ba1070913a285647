/*
 * Drives the provider and model commands through a Dispatcher as JSON text and checks the answers,
 * the log and the catalogue file left on disk. Each test has a temporary home, a fake application
 * and a dispatcher on which SetUp registers the commands before the body runs. ok() and failure()
 * wrap a call with the outcome expected of it. What a command stored is then read back with
 * load_providers() and the key store of the fake devices. Without a file the commands work on the
 * built-in catalogue of 13 providers, so the expected sizes count from 13.
 */
#include "ai_providers/ai_providers_commands.h"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "ai_providers/providers_file.h"
#include "core/dispatcher.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::ai_providers {
namespace {

// A random UUID in lower case: the third group must start with 4 and the fourth with 8, 9, a or b.
// regex_match anchors both ends, so surrounding text makes it fail.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Whole seconds, the unit of created_at. Because the count is cut down, a time taken before a call
// and one taken after it bracket the stored value even within one second.
int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class ProviderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { register_commands(dispatcher); }

  // Arguments cross the dispatcher as JSON text; a call without any sends an empty object rather
  // than null.
  Dispatcher::Answer call(const std::string& name, const Json& args = Json::object()) {
    return dispatcher.call(name, to_compact_json(args));
  }
  // EXPECT is used because ASSERT cannot leave a function that returns a value. After a failed
  // call the result is therefore the parsed error text, not the record the test wanted.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.json;
    return Json::parse(answer.json);
  }
  // An error answer is a JSON string, so it is parsed to drop the quotes and escapes before a test
  // compares the text.
  std::string failure(const std::string& name, const Json& args) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer.ok) << name;
    return Json::parse(answer.json).get<std::string>();
  }
  std::filesystem::path file() const { return home.data_dir() / "ai_providers.json"; }

  // Two values ask add_provider to fill them in: an empty id is replaced by a new UUID and a
  // created_at of 0 by the current time.
  static Json provider(const std::string& id, int64_t created_at = 0) {
    return Json{{"id", id},
                {"display_name", "P " + id},
                {"base_url", "http://127.0.0.1:1/v1"},
                {"api_key", ""},
                {"is_enabled", true},
                {"models", Json::array()},
                {"created_at", created_at}};
  }
  // As with providers, an empty id asks for a new one; a sort_order of 0 asks add_model to choose
  // the position.
  static Json model(const std::string& id, int32_t sort_order) {
    return Json{{"id", id},
                {"display_name", "M"},
                {"api_model_name", "m"},
                {"is_enabled", true},
                {"max_tokens", nullptr},
                {"default_temperature", 0.7},
                {"supports_vision", false},
                {"sort_order", sort_order}};
  }

  // The order of these members matters: the home exists before the application and the dispatcher
  // are built and outlives both, and the dispatcher is constructed from app.
  test::TempHome home;
  test::FakeApp app;
  Dispatcher dispatcher{app};
};

TEST_F(ProviderCommandsTest, ListingReadsWithoutWriting) {
  const Json listed = ok("list_providers");
  ASSERT_EQ(listed.size(), 13u);
  EXPECT_EQ(listed[0]["id"], "qwen");
  // Compared as text because 0.7 is held as a float: widened to double it would print as
  // 0.699999988079071, and the answer has to show the short form.
  EXPECT_EQ(listed[0]["models"][0]["default_temperature"].dump(), "0.7");
  EXPECT_FALSE(std::filesystem::exists(file()));
  // Ids are matched with case, so QWEN does not find qwen.
  EXPECT_EQ(failure("get_provider", {{"providerId", "QWEN"}}), "Provider QWEN 不存在");
  EXPECT_EQ(ok("get_provider", {{"providerId", "zhipu"}})["display_name"], "智谱AI");
}

TEST_F(ProviderCommandsTest, AddingGivesIdAndTimeAndRefusesATakenId) {
  const int64_t before = now_seconds();
  const Json added = ok("add_provider", {{"provider", provider("")}});
  EXPECT_TRUE(std::regex_match(added["id"].get<std::string>(), kUuid4)) << added["id"];
  EXPECT_GE(added["created_at"].get<int64_t>(), before);
  EXPECT_LE(added["created_at"].get<int64_t>(), now_seconds());
  EXPECT_EQ(ok("get_provider", {{"providerId", added["id"]}}), added);
  // The first change writes the built-in catalogue together with it.
  EXPECT_EQ(load_providers(*app.fake_devices().key_store).providers.size(), 14u);

  // A creation time other than 0 is kept as sent.
  EXPECT_EQ(ok("add_provider", {{"provider", provider("fixed", 12345)}})["created_at"], 12345);
  const std::string stored = test::read_text(file());
  EXPECT_EQ(failure("add_provider", {{"provider", provider("qwen")}}), "Provider ID qwen 已存在");
  // Equal bytes show that the refused add did not even rewrite the file.
  EXPECT_EQ(test::read_text(file()), stored);
}

TEST_F(ProviderCommandsTest, UpdatingReplacesAllButTheCreationTime) {
  EXPECT_EQ(failure("update_provider", {{"provider", provider("nobody")}}), "Provider nobody 不存在");
  // The built-in qwen has created_at 0, so the 12345 sent here must not show up in the answer or
  // in the file.
  Json changed = provider("qwen", 12345);
  changed["display_name"] = "Q";
  changed["api_key"] = "sk-q";
  const Json updated = ok("update_provider", {{"provider", changed}});
  EXPECT_EQ(updated["created_at"], 0);
  // The record sent has no models and replaces the stored one as a whole; the built-in models of
  // qwen are dropped, not merged.
  EXPECT_EQ(updated["models"], Json::array());
  const auto stored = load_providers(*app.fake_devices().key_store).providers;
  EXPECT_EQ(stored[0].display_name, "Q");
  EXPECT_EQ(stored[0].api_key, "sk-q");
  EXPECT_EQ(stored[0].created_at, 0);
  EXPECT_TRUE(stored[0].models.empty());
}

// The commands seal and open keys with the key store of the application's devices: no key
// file appears, and another store cannot open what they sealed.
TEST_F(ProviderCommandsTest, KeysAreSealedWithTheKeyStoreOfTheDevices) {
  Json changed = provider("deepseek");
  changed["api_key"] = "sk-d";
  ok("update_provider", {{"provider", changed}});
  EXPECT_EQ(app.fake_devices().key_store->stores(), 1);
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "Quorin" / "data-protection.key"));
  EXPECT_EQ(ok("get_provider", {{"providerId", "deepseek"}})["api_key"], "sk-d");

  // A second store does not have the sealing key, so the key of deepseek, at index 1, loads as
  // empty with a log line while the rest of the catalogue still loads.
  test::FakeKeyStore other;
  test::LogCapture log;
  EXPECT_EQ(load_providers(other).providers[1].api_key, "");
  EXPECT_TRUE(log.contains("[AI Providers] deepseek 的 API Key 无法解密，暂按未设置处理: Secret Service 中没有密钥"));
}

TEST_F(ProviderCommandsTest, ModelsGetIdsAndSortOrders) {
  const Json first = ok("add_model", {{"providerId", "qwen"}, {"model", model("", 0)}});
  const Json second = ok("add_model", {{"providerId", "qwen"}, {"model", model("", 7)}});
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), kUuid4));
  EXPECT_NE(first["id"], second["id"]);
  // qwen starts with 3 models, and the requested 0 became 3, equal to the count before this add.
  // The 7 of the second model is not 0 and stays.
  EXPECT_EQ(first["sort_order"], 3);
  EXPECT_EQ(second["sort_order"], 7);
  EXPECT_EQ(failure("add_model", {{"providerId", "qwen"}, {"model", model(first["id"], 0)}}),
            "Model ID " + first["id"].get<std::string>() + " 已存在");
  EXPECT_EQ(failure("add_model", {{"providerId", "nobody"}, {"model", model("m", 0)}}), "Provider nobody 不存在");
  // 3 built-in models plus the two that were accepted; the refused adds leave no trace.
  EXPECT_EQ(load_providers(*app.fake_devices().key_store).providers[0].models.size(), 5u);

  // A command with nothing to return answers JSON null.
  EXPECT_EQ(ok("delete_model", {{"providerId", "qwen"}, {"modelId", first["id"]}}), Json(nullptr));
  EXPECT_EQ(failure("delete_model", {{"providerId", "qwen"}, {"modelId", first["id"]}}),
            "Model " + first["id"].get<std::string>() + " 不存在");
  EXPECT_EQ(failure("delete_model", {{"providerId", "nobody"}, {"modelId", "m"}}), "Provider nobody 不存在");
  EXPECT_EQ(load_providers(*app.fake_devices().key_store).providers[0].models.size(), 4u);
}

TEST_F(ProviderCommandsTest, DeletingAProviderRemovesIt) {
  test::LogCapture log;
  EXPECT_EQ(ok("delete_provider", {{"providerId", "deepseek"}}), Json(nullptr));
  EXPECT_TRUE(log.contains("[AI Providers] 删除 Provider: deepseek"));
  EXPECT_EQ(ok("list_providers").size(), 12u);
  EXPECT_EQ(failure("delete_provider", {{"providerId", "deepseek"}}), "Provider deepseek 不存在");
}

TEST_F(ProviderCommandsTest, ChangesAreLoggedWithTheirNames) {
  test::LogCapture log;
  ok("add_provider", {{"provider", provider("p1")}});
  // The rename comes before the model commands, whose log lines must then show the stored name.
  // They receive only the id p1, so the name has to be looked up.
  Json renamed = provider("p1");
  renamed["display_name"] = "新名字";
  ok("update_provider", {{"provider", renamed}});
  ok("add_model", {{"providerId", "p1"}, {"model", model("m1", 0)}});
  ok("delete_model", {{"providerId", "p1"}, {"modelId", "m1"}});
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    // Saving logs under the target of the service, so only the lines of the commands themselves
    // are compared.
    if (line.target == "quorin_lib::ai_providers::ai_providers_command") lines.push_back(line.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[AI Providers] 新增 Provider: P p1 (p1)", "[AI Providers] 更新 Provider: 新名字 (p1)",
                       "[AI Providers] 向 新名字 添加 Model: M (m1)", "[AI Providers] 从 新名字 删除 Model: m1"}));
}

TEST_F(ProviderCommandsTest, ArgumentsThatDoNotReadAreRefusedBeforeAnythingChanges) {
  Json no_time = provider("p1");
  no_time.erase("created_at");
  // A created_at of 0 is filled in, but an absent one is refused: the member has no default.
  EXPECT_EQ(failure("add_provider", {{"provider", no_time}}),
            "invalid args `provider` for command `add_provider`: missing field `created_at`");
  Json wrong = model("m", 0);
  wrong["sort_order"] = 1.5;
  EXPECT_EQ(failure("add_model", {{"providerId", "qwen"}, {"model", wrong}}),
            "invalid args `model` for command `add_model`: invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(
      failure("get_provider", Json::object()),
      "invalid args `providerId` for command `get_provider`: command get_provider missing required key providerId");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ProviderCommandsTest, ADamagedFileIsReplacedByTheBuiltInCatalogueAndKeptAside) {
  // JSON cut off in the middle of a provider, which no parser can complete.
  const std::string damaged = R"({"providers":[{"id":"x")";
  test::write_text(file(), damaged);
  test::LogCapture log;
  EXPECT_EQ(ok("list_providers").size(), 13u);
  EXPECT_EQ(log.count_containing("[AI Providers] 解析配置失败: "), 1u);
  ok("add_provider", {{"provider", provider("p1")}});

  std::string warned;
  for (const auto& line : log.lines()) {
    if (line.level == logging::Level::Warn) warned = line.message;
  }
  const std::string prefix = "[AI Providers] 无法读取的配置文件已备份到 \"";
  ASSERT_TRUE(warned.starts_with(prefix)) << warned;
  // The message is the prefix, the path and a closing quote; the 1 taken off the length drops that
  // quote.
  const std::string copy = warned.substr(prefix.size(), warned.size() - prefix.size() - 1);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(copy).filename().string(),
                               std::regex(R"(ai_providers\.json\.[0-9]+\.bak)")))
      << copy;
  EXPECT_EQ(test::read_text(copy), damaged);
  EXPECT_EQ(load_providers(*app.fake_devices().key_store).providers.size(), 14u);
}

TEST_F(ProviderCommandsTest, AFailedSaveIsAnswered) {
  // A directory in place of the file can be neither read nor replaced. The lookup still finds qwen
  // in the built-in catalogue, so the command gets as far as the save, and the save's error is the
  // answer.
  std::filesystem::create_directories(file());
  const std::string error = failure("delete_provider", {{"providerId", "qwen"}});
  EXPECT_TRUE(error.starts_with("写入配置文件失败: ")) << error;
}

}  // namespace
}  // namespace quorin::ai_providers
