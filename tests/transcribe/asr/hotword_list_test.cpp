/*
 * Checks the get_hotwords and save_hotwords commands end to end, from their JSON arguments through
 * the dispatcher to the hotword file in a temporary data folder. The file holds one hotword per
 * line, and both directions trim entries and drop empty ones. A save also asks the loaded speech
 * engine to refresh, which has to happen after the file is written.
 */
#include "transcribe/asr/hotword_list.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "support/fake_app.h"
#include "support/test_env.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/transcribe_commands.h"

namespace quorin::transcribe {
namespace {

class HotwordsTest : public ::testing::Test {
 protected:
  HotwordsTest() : dispatcher(app) { transcribe::register_commands(dispatcher); }

  std::filesystem::path file() const { return home.data_dir() / asr::kHotwordsFileName; }
  void write(const std::string& text) {
    std::filesystem::create_directories(home.data_dir());
    test::write_text(file(), text);
  }

  // Comes first, so the environment already points into the temporary folder when the app and the
  // dispatcher are built, and still does when they are destroyed.
  test::TempHome home;
  test::FakeApp app;
  Dispatcher dispatcher;
};

TEST_F(HotwordsTest, NoFileIsAnEmptyListAndCreatesNothing) {
  test::LogCapture log;
  auto answer = dispatcher.call("get_hotwords");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "[]");
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(log.contains("热词文件不存在，返回空列表"));
}

// In the first case the split gives "a\\r", "\\r" and "  b  "; trimming leaves a, nothing and b.
// The ideographic space U+3000 counts as white space too, and repeated entries stay.
TEST_F(HotwordsTest, ReadsLinesTrimmedWithoutEmptyOnes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a\r\n\r\n  b  \n", R"(["a","b"])"},
      {"x\nx", R"(["x","x"])"},
      {"\u3000甲\t\n乙\r", R"(["甲","乙"])"},
      {"", "[]"},
  };
  for (const auto& [text, expected] : cases) {
    write(text);
    auto answer = dispatcher.call("get_hotwords");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, expected) << text;
  }
}

// Entries are joined by line feeds with none at the end, and the logged count is taken after the
// empty entry is dropped: 2 of 3. An empty list empties the file rather than being ignored.
TEST_F(HotwordsTest, SaveTrimsDropsEmptyEntriesAndReplacesTheFile) {
  test::LogCapture log;
  auto answer = dispatcher.call("save_hotwords", R"({"hotwords": ["  a ", "", "b"]})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(test::read_text(file()), "a\nb");
  EXPECT_TRUE(log.contains("保存热词列表成功，共 2 个热词"));

  ASSERT_TRUE(dispatcher.call("save_hotwords", R"({"hotwords": []})").ok);
  EXPECT_EQ(test::read_text(file()), "");
}

// An entry is trimmed at its ends only, so a line feed inside it is written as it is and becomes a
// separator for the next read.
TEST_F(HotwordsTest, EntryWithLineFeedReadsBackAsTwo) {
  ASSERT_TRUE(dispatcher.call("save_hotwords", R"({"hotwords": ["a\nb"]})").ok);
  EXPECT_EQ(test::read_text(file()), "a\nb");
  EXPECT_EQ(dispatcher.call("get_hotwords").json, R"(["a","b"])");
}

TEST_F(HotwordsTest, LongListRoundTrips) {
  Json list = Json::array();
  // The numbers wrap at 250, so each text occurs twice; removing duplicates or changing the order
  // would break the comparison.
  for (int i = 0; i < 500; ++i) list.push_back(fmt::format("热词{}", i % 250));
  ASSERT_TRUE(dispatcher.call("save_hotwords", Json{{"hotwords", list}}.dump()).ok);
  EXPECT_EQ(Json::parse(dispatcher.call("get_hotwords").json), list);
}

TEST_F(HotwordsTest, Failures) {
  EXPECT_FALSE(dispatcher.call("save_hotwords", R"({"hotwords": "a"})").ok);
  EXPECT_FALSE(dispatcher.call("save_hotwords", R"({"hotwords": [1]})").ok);
  // Wrong argument types are refused before anything is written.
  EXPECT_FALSE(std::filesystem::exists(file()));

  // The byte FF cannot occur in UTF-8, so the whole read fails, although the first line is good.
  write("ok\n\xFF\n");
  auto unreadable = dispatcher.call("get_hotwords");
  ASSERT_FALSE(unreadable.ok);
  EXPECT_TRUE(Json::parse(unreadable.json).get<std::string>().starts_with("读取热词文件失败: "));

  // A folder that cannot be replaced stands where the file goes.
  std::filesystem::remove(file());
  // Creating a child turns the hotword path itself into a folder that is not empty.
  std::filesystem::create_directories(file() / "inside");
  auto unwritable = dispatcher.call("save_hotwords", R"({"hotwords": ["a"]})");
  ASSERT_FALSE(unwritable.ok);
  EXPECT_EQ(Json::parse(unwritable.json).get<std::string>(), "保存热词文件失败: Is a directory (os error 21)");
}

// Reports what the hotword file holds when the recogniser is asked to refresh.
class RefreshProbe : public asr::AsrEngine {
 public:
  explicit RefreshProbe(std::filesystem::path file) : file_(std::move(file)) {}
  model_cache::AsrModelType model_type() const override {
    return model_cache::AsrModelType::ParaformerChineseContextual;
  }
  std::expected<std::string, std::string> transcribe(std::vector<float>, uint32_t) override { return ""; }
  // A promise takes one value, so this engine can be refreshed once; a second refresh would throw.
  void refresh_hotwords() override { seen.set_value(test::read_text(file_)); }
  std::promise<std::string> seen;

 private:
  std::filesystem::path file_;
};

TEST_F(HotwordsTest, SaveRefreshesTheLoadedRecogniserAfterWriting) {
  auto probe = std::make_shared<RefreshProbe>(file());
  auto seen = probe->seen.get_future();
  ASSERT_TRUE(asr::init_asr_engine(
      model_cache::AsrModelType::ParaformerChineseContextual,
      [&](model_cache::AsrModelType) -> std::expected<asr::AsrEngineHandle, std::string> { return probe; }));
  ASSERT_TRUE(dispatcher.call("save_hotwords", R"({"hotwords": ["甲", "乙"]})").ok);
  // Waits for the refresh, on whichever thread it runs. Seeing the new lines proves that the file
  // was complete by then.
  EXPECT_EQ(seen.get(), "甲\n乙");
}

}  // namespace
}  // namespace quorin::transcribe
