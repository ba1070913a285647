/*
 * Calls the speech model commands by name through the dispatcher, as a front end would, and
 * compares the JSON that comes back. The fixture gives each test a temporary home, a fake app and
 * a dispatcher with the commands registered. The tests cover the engine status, the model list and
 * its download state, argument checks, saving the choice, and the type in use. The saved choice
 * and the loaded engine are separate: saving alone does not alter the type reported as current.
 */
#include "transcribe/transcribe_commands.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "fixtures/model_folders.h"
#include "support/fake_app.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"
#include "transcribe/asr/asr_engine_manager.h"

namespace quorin::transcribe {
namespace {

class AsrModelCommandTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the home and the app exist before the dispatcher
  // that takes the app. Registering here means each test starts with the commands in place.
  AsrModelCommandTest() : dispatcher(app) { register_commands(dispatcher); }

  std::filesystem::path base() const { return home.home() / ".cache/modelscope/hub/models/iic"; }

  test::TempHome home;
  test::FakeApp app;
  Dispatcher dispatcher;
};

TEST_F(AsrModelCommandTest, EngineStatusFollowsTheStartUpTask) {
  const struct {
    AsrEngineStatus status;
    const char* answer;
  } cases[] = {
      {AsrEngineStatus::loading(), R"({"status":"loading","error":null})"},
      {AsrEngineStatus::ready(), R"({"status":"ready","error":null})"},
      {AsrEngineStatus::failed("模型目录不存在: x"), R"({"status":"error","error":"模型目录不存在: x"})"},
  };
  // A fresh state is loading until the engine task ends.
  EXPECT_EQ(dispatcher.call("get_asr_engine_status").json, cases[0].answer);
  // The state is set directly, so the command is checked as a plain reading of it. The error key
  // is present in each answer, null unless the status is a failure.
  for (const auto& c : cases) {
    app.state().asr_engine_status.set(c.status);
    auto answer = dispatcher.call("get_asr_engine_status");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, c.answer);
  }
}

TEST_F(AsrModelCommandTest, ListsTheThreeRecognisersWithTheirDownloadState) {
  // The English model alone gets a complete folder, so it is the one expected to read as
  // downloaded.
  test::make_complete_model_folder(base(), test::kEnModelId);
  // A folder with files of the wrong size is not downloaded.
  test::install_model_fixture(home.home(), test::kZhModelId);
  // The whole text is compared, so the order of models and keys is fixed too. The raw strings need
  // the j delimiter because the display names contain a closing bracket followed by a quote, which
  // would end a plain raw string.
  const std::string listed =
      R"j([{"modelType":"ParaformerChinese","displayName":"paraformer-large-zh-cn(专用中文模型)","isDownloaded":false},)j"
      R"j({"modelType":"ParaformerEnglish","displayName":"paraformer-large-en(专用英文模型)","isDownloaded":true},)j"
      R"j({"modelType":"ParaformerChineseContextual","displayName":"paraformer-large-zh-cn-contextual(中文热词增强模型，支持专有名词，更准更高内存占用)","isDownloaded":false}])j";
  EXPECT_EQ(dispatcher.call("get_available_asr_models").json, listed);

  // A model type may be given as a plain name or as an object with that name as its single key and
  // null as the value.
  const struct {
    const char* args;
    const char* answer;
  } cases[] = {
      {R"({"modelType":"ParaformerEnglish"})", "true"},
      {R"({"modelType":{"ParaformerEnglish":null}})", "true"},
      {R"({"modelType":"ParaformerChinese"})", "false"},
      {R"({"modelType":"ParaformerChineseContextual"})", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatcher.call("is_asr_model_downloaded", c.args).json, c.answer) << c.args;

  // Without a home folder nothing can be downloaded, yet all three are listed.
  ::unsetenv("HOME");
  auto without_home = parse_json_strict(dispatcher.call("get_available_asr_models").json);
  ASSERT_TRUE(without_home);
  ASSERT_EQ(without_home->size(), 3u);
  for (const auto& info : *without_home) EXPECT_EQ(info["isDownloaded"], false);
  // The complete English folder is still on disk, so the change from true to false comes from the
  // missing HOME alone.
  EXPECT_EQ(dispatcher.call("is_asr_model_downloaded", R"({"modelType":"ParaformerEnglish"})").json, "false");
}

TEST_F(AsrModelCommandTest, ModelTypeArgumentsAreCheckedByTheDispatcher) {
  // In order: wrong letter case, a number, a value other than null, two names at once, and no
  // argument at all.
  const char* refused[] = {
      R"({"modelType":"paraformerenglish"})",
      R"({"modelType":1})",
      R"({"modelType":{"ParaformerEnglish":1}})",
      R"({"modelType":{"ParaformerEnglish":null,"ParaformerChinese":null}})",
      R"({})",
  };
  for (const char* args : refused) {
    auto answer = dispatcher.call("is_asr_model_downloaded", args);
    EXPECT_FALSE(answer.ok) << args;
    // An error is itself a JSON string, hence the quote at the start of the expected text. Only
    // the prefix is compared, as the rest depends on the kind of mistake.
    EXPECT_TRUE(answer.json.starts_with(R"("invalid args `modelType` for command `is_asr_model_downloaded`: )"))
        << answer.json;
  }
}

TEST_F(AsrModelCommandTest, SavedChoiceTakesEffectAtTheNextStart) {
  test::LogCapture log;
  const auto file = home.data_dir() / "ui_settings.json";
  // The file starts with a different model and an unrelated setting, so both the change and what
  // must be left alone can be seen.
  test::write_text(file, R"({"hold_to_record": false, "asr_model_type": "ParaformerChinese"})");
  // Both accepted spellings are saved in turn, which is why two log lines are expected afterwards.
  for (const char* args : {R"({"modelType":"ParaformerEnglish"})", R"({"modelType":{"ParaformerEnglish":null}})"}) {
    auto answer = dispatcher.call("set_asr_model_type", args);
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    auto saved = parse_json_strict(test::read_text(file));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["asr_model_type"], "ParaformerEnglish");
    // The rest of the settings survive.
    EXPECT_EQ((*saved)["hold_to_record"], false);
  }
  EXPECT_EQ(log.count_containing("ASR 模型类型已保存: ParaformerEnglish，重启后生效"), 2u);
  // No engine has been loaded here, so the answer is still the default, although the file now
  // names the English model.
  EXPECT_EQ(dispatcher.call("get_current_asr_model_type").json, R"("ParaformerChinese")");

  // A misspelled name never reaches the handler: nothing is saved or logged.
  std::filesystem::remove(file);
  auto refused = dispatcher.call("set_asr_model_type", R"({"modelType":"paraformerenglish"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.json.starts_with(R"("invalid args `modelType` for command `set_asr_model_type`: )"))
      << refused.json;
  EXPECT_FALSE(std::filesystem::exists(file));
  // Still the two lines from the loop above.
  EXPECT_EQ(log.count_containing("ASR 模型类型已保存"), 2u);
}

TEST_F(AsrModelCommandTest, SaveFailureIsTheAnswer) {
  // A folder where the file should be: loading falls back to the defaults, saving fails.
  std::filesystem::create_directories(home.data_dir() / "ui_settings.json");
  test::LogCapture log;
  // The argument is valid, so the call gets past the dispatcher's check and fails in the save
  // itself.
  auto answer = dispatcher.call("set_asr_model_type", R"({"modelType":"ParaformerChineseContextual"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.json.starts_with(R"("写入 ui_settings.json 失败: )")) << answer.json;
  // The success line must not appear when the write fails.
  EXPECT_EQ(log.count_containing("ASR 模型类型已保存"), 0u);
}

// A minimal engine: its model type is what the test reads back, and the other two methods are
// there to satisfy the interface.
class EnglishStub : public asr::AsrEngine {
 public:
  model_cache::AsrModelType model_type() const override { return model_cache::AsrModelType::ParaformerEnglish; }
  std::expected<std::string, std::string> transcribe(std::vector<float>, uint32_t) override { return "hello"; }
  void refresh_hotwords() override {}
};

// Each test runs in its own process, so the engine slot starts empty here.
TEST_F(AsrModelCommandTest, CurrentTypeIsTheLoadedOne) {
  // With no engine loaded the command falls back to the Chinese model. Asking before loading shows
  // that the later answer comes from the engine.
  EXPECT_EQ(dispatcher.call("get_current_asr_model_type").json, R"("ParaformerChinese")");
  // The factory ignores the type it is given and returns the stub, so no model files are needed.
  ASSERT_TRUE(asr::init_asr_engine(model_cache::AsrModelType::ParaformerEnglish,
                                   [](model_cache::AsrModelType) -> std::expected<asr::AsrEngineHandle, std::string> {
                                     return std::make_shared<EnglishStub>();
                                   }));
  EXPECT_EQ(dispatcher.call("get_current_asr_model_type").json, R"("ParaformerEnglish")");
}

}  // namespace
}  // namespace quorin::transcribe
