/*
 * Runs the model cache commands through a Dispatcher, from JSON arguments to JSON answers, with a
 * temporary home directory and local test hubs. Tests shape the cache by completing model folders
 * and then removing or resizing files, and compare answers, log text, hub requests and files on
 * disk. The last two tests use invoke with callbacks, so that downloads can be held open while
 * another command runs.
 */
#include "model_cache/model_cache_commands.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/hub_stand_in.h"
#include "fixtures/model_folders.h"
#include "fixtures/silent_server.h"
#include "model_cache/model_cache_detector.h"
#include "support/fake_app.h"
#include "support/test_env.h"
#include "transcribe/transcribe_commands.h"

namespace quorin::model_cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChinese = "speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx";
constexpr const char* kEnglish = "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx";
constexpr const char* kContextual = "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx";
constexpr const char* kPunc = "punc_ct-transformer_zh-cn-common-vocab272727-onnx";
constexpr const char* kVad = "speech_fsmn_vad_zh-cn-16k-common-onnx";

// Answers are compared as exact text. The size stays 502 whether the whole cache or a single file
// is missing, so it does not measure the bytes left.
constexpr const char* kNeedsDownload = R"({"need_download":true,"total_size_mb":502})";
constexpr const char* kComplete = R"({"need_download":false,"total_size_mb":0})";

std::string quoted(const fs::path& path) { return to_compact_json(Json(path.string())); }

// Commands are registered on a dispatcher that downloads from the local hub. Declaration order
// matters: dispatcher is built from app, and the constructor body reads hub.root(). Members are
// destroyed in reverse, so dispatcher goes before the app and hub it uses.
class ModelCommandsTest : public ::testing::Test {
 protected:
  ModelCommandsTest() : dispatcher(app) {
    DownloadSettings settings;
    settings.hub_root = hub.root();
    settings.progress_interval = 20ms;
    // Pauses requested through settings return at once, so repeated attempts cost no real time.
    settings.sleep = [](std::chrono::milliseconds) {};
    register_commands(dispatcher, settings);
  }

  fs::path base() const { return home.home() / ".cache/modelscope/hub/models/iic"; }
  void complete(std::string_view id) { test::make_complete_model_folder(base(), id); }
  // The type is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  void select(const std::string& type) {
    test::write_text(home.data_dir() / "ui_settings.json", R"({"asr_model_type": ")" + type + R"("})");
  }

  test::TempHome home;
  test::LogCapture log{logging::Level::Debug};
  test::HubStandIn hub;
  test::FakeApp app;
  Dispatcher dispatcher;
};

TEST_F(ModelCommandsTest, ModelStatusFollowsTheSelectedRecogniser) {
  EXPECT_EQ(dispatcher.call("check_model_status").json, kNeedsDownload);
  EXPECT_TRUE(log.contains("检测到选中模型未缓存，需要下载"));

  complete(kChinese);
  complete(kPunc);
  complete(kVad);
  EXPECT_EQ(dispatcher.call("check_model_status").json, kComplete);
  EXPECT_TRUE(log.contains("[模型状态] 检查选中模型: ParaformerChinese"));
  EXPECT_TRUE(log.contains("选中模型已缓存"));

  struct Case {
    const char* selected;
    const char* answer;
  };
  // Only the Chinese recogniser is complete here, so a complete answer also shows that the
  // selection fell back to it.
  const Case cases[] = {
      {"ParaformerEnglish", kNeedsDownload},
      {"ParaformerChineseContextual", kNeedsDownload},
      {"paraformerenglish", kComplete},  // not a variant name: the Chinese recogniser
      {"", kComplete},
  };
  for (const auto& c : cases) {
    select(c.selected);
    EXPECT_EQ(dispatcher.call("check_model_status").json, c.answer) << c.selected;
  }
  EXPECT_TRUE(log.contains("[模型状态] 检查选中模型: ParaformerEnglish"));
  test::write_text(home.data_dir() / "ui_settings.json", "{not json");
  EXPECT_EQ(dispatcher.call("check_model_status").json, kComplete);

  complete(kEnglish);
  select("ParaformerEnglish");
  EXPECT_EQ(dispatcher.call("check_model_status").json, kComplete);
  // One missing file in the kVad folder is enough to need a download, even with the selected
  // recogniser complete.
  fs::remove(base() / kVad / "am.mvn");
  EXPECT_EQ(dispatcher.call("check_model_status").json, kNeedsDownload);
}

TEST_F(ModelCommandsTest, CacheSizeCountsTheChineseAndPunctuationFoldersOnly) {
  EXPECT_EQ(dispatcher.call("get_modelscope_cache_size").json, "0");
  complete(kPunc);
  complete(kEnglish);
  complete(kVad);
  // Three folders exist, but the answer equals the kPunc folder alone: kEnglish and kVad add
  // nothing.
  EXPECT_EQ(dispatcher.call("get_modelscope_cache_size").json, "286961202");
  complete(kChinese);
  test::write_text(base() / kChinese / "sub" / "notes.txt", "12345");
  // The count goes into subfolders and includes files that are not part of the model: 286961202 +
  // 238487604 + 5 bytes of notes.txt = 525448811.
  EXPECT_EQ(dispatcher.call("get_modelscope_cache_size").json, std::to_string(286'961'202 + 238'487'604 + 5));

  ::unsetenv("HOME");
  auto answer = dispatcher.call("get_modelscope_cache_size");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("无法获取用户主目录")");
}

TEST_F(ModelCommandsTest, OpenCacheDirStartsTheOpenerWithTheFolder) {
  const fs::path bin = home.home() / "bin";
  const fs::path record = home.home() / "opened.txt";
  // The fake opener writes its argument count and its arguments, each followed by a bar. It writes
  // to a .tmp name and renames it, so once the record exists it is complete. mv needs its full
  // path because PATH will hold only the bin folder.
  test::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " + record.string() + ".tmp\n/bin/mv " +
                                         record.string() + ".tmp " + record.string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Copied into a string because a later setenv may invalidate the pointer getenv returns.
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", bin.c_str(), 1);

  auto answer = dispatcher.call("open_model_cache_dir");
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_TRUE(fs::is_directory(base()));
  // The opener is a separate process and may finish after the answer, so poll for up to about 500
  // x 10 ms = 5 s.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::read_text(record), "1|" + base().string() + "|");
  EXPECT_TRUE(log.contains("打开模型缓存目录: " + base().string()));

  ::setenv("PATH", (home.home() / "empty").c_str(), 1);
  // With no opener on PATH the start itself fails, and the system error becomes the answer. PATH
  // is put back before the checks.
  answer = dispatcher.call("open_model_cache_dir");
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"x("打开目录失败: No such file or directory (os error 2)")x");
}

TEST_F(ModelCommandsTest, DownloadByTypeReportsAgainstTheModelsOwnTotal) {
  complete(kEnglish);
  fs::remove(base() / kEnglish / "config.yaml");
  // The 2742 bytes go out as five chunks of 500 and one of 242. The 10 ms delays stretch the
  // transfer past the 20 ms progress interval, giving events to check.
  hub.set_answer(kEnglish, "config.yaml", {.body_length = 2742, .chunk_size = 500, .chunk_delay = 10ms});

  auto answer = dispatcher.call("download_model_by_type", R"({"modelType": "ParaformerEnglish"})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, quoted(base() / kEnglish));
  EXPECT_TRUE(log.contains(std::string("开始下载模型: ParaformerEnglish -> ") + kEnglish));
  EXPECT_TRUE(log.contains("模型下载成功: " + (base() / kEnglish).string()));
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "model-download-progress");
    EXPECT_EQ(e.payload["modelId"], std::string(kEnglish) + "/config.yaml");
    // The total is that of the whole model, not the 2742 bytes being fetched, though modelId names
    // the single file.
    EXPECT_EQ(e.payload["totalBytes"], 241'881'416u);
  }

  answer = dispatcher.call("download_model_by_type", R"({"modelType": "English"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.json.starts_with(R"("invalid args `modelType` for command `download_model_by_type`: )"))
      << answer.json;
  // The one request is the earlier config.yaml: files already in place are not fetched, and the
  // bad type is refused before reaching the hub.
  EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(ModelCommandsTest, DefaultModelsDownloadInOrderAndStopAtTheFirstFailure) {
  complete(kChinese);
  complete(kPunc);
  complete(kVad);
  const std::string paths =
      "[" + quoted(base() / kChinese) + "," + quoted(base() / kPunc) + "," + quoted(base() / kVad) + "]";
  EXPECT_EQ(dispatcher.call("download_all_models").json, paths);
  EXPECT_EQ(dispatcher.call("download_asr_model").json, quoted(base() / kChinese));
  EXPECT_TRUE(hub.requests().empty());

  fs::remove(base() / kPunc / "tokens.json");
  fs::remove(base() / kVad / "am.mvn");
  const std::string vad_start = std::string("开始下载模型: ") + kVad;
  // Counted beforehand because the passes above may already have logged this line; only the
  // difference matters.
  const size_t vad_starts = log.count_containing(vad_start);
  auto answer = dispatcher.call("download_all_models");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.json.starts_with(R"("服务器返回错误 (tokens.json): )")) << answer.json;
  // The hub was given no answer for tokens.json, so it fails after three tries. am.mvn is missing
  // too, but is not requested once kPunc has failed.
  EXPECT_EQ(hub.requested_files(), (std::vector<std::string>(3, "tokens.json")));
  EXPECT_TRUE(is_model_cached(base(), kChinese));
  EXPECT_EQ(log.count_containing(vad_start), vad_starts);
}

TEST_F(ModelCommandsTest, ManualDownloadNamesTheFilesStillMissingWhereTheyGo) {
  complete(kPunc);
  complete(kVad);
  fs::remove(base() / kVad / "am.mvn");
  select("ParaformerEnglish");
  complete(kEnglish);
  fs::remove(base() / kEnglish / "config.yaml");
  // A file of the wrong size is fetched again too.
  test::write_text(base() / kEnglish / "tokens.json", "[]");

  auto answer = dispatcher.call("get_manual_download_info");
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json info = Json::parse(answer.json);
  EXPECT_EQ(info["folder"], base().string());
  const auto url = [&](const char* id, const char* file) { return model_file_url(hub.root(), id, file); };
  // Listed are the selected recogniser and kVad, each with only the files to fetch. kPunc is
  // complete and the Chinese recogniser is not selected, so neither appears, although the latter
  // has no files at all.
  EXPECT_EQ(info["models"], (Json{{{"id", kEnglish},
                                   {"folder", (base() / kEnglish).string()},
                                   {"files",
                                    {{{"name", "config.yaml"}, {"url", url(kEnglish, "config.yaml")}},
                                     {{"name", "tokens.json"}, {"url", url(kEnglish, "tokens.json")}}}}},
                                  {{"id", kVad},
                                   {"folder", (base() / kVad).string()},
                                   {"files", {{{"name", "am.mvn"}, {"url", url(kVad, "am.mvn")}}}}}}));

  complete(kEnglish);
  complete(kVad);
  EXPECT_EQ(Json::parse(dispatcher.call("get_manual_download_info").json)["models"], Json::array());
}

TEST_F(ModelCommandsTest, DeleteAsrModel) {
  complete(kContextual);
  app.state().is_recording.set(true);
  auto answer = dispatcher.call("delete_asr_model", R"({"modelType": "ParaformerChineseContextual"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("正在录音中，无法删除模型")");
  EXPECT_TRUE(fs::exists(base() / kContextual));

  app.state().is_recording.set(false);
  answer = dispatcher.call("delete_asr_model", R"({"modelType": {"ParaformerChineseContextual": null}})");
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  EXPECT_FALSE(fs::exists(base() / kContextual));
  EXPECT_TRUE(log.contains("删除模型目录: " + (base() / kContextual).string()));
  EXPECT_TRUE(log.contains("模型已删除: ParaformerChineseContextual"));

  answer = dispatcher.call("delete_asr_model", R"({"modelType": "ParaformerChineseContextual"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, R"("模型目录不存在")");
}

// Answers of calls made with `invoke`, for tests that must not wait on any one of them.
class Answers {
 public:
  // The callback holds a pointer to this object, which must therefore outlive each call still
  // pending. Answers are stored in order of arrival, not of invocation.
  Dispatcher::Responder responder() {
    return [this](bool ok, std::string json) {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, std::move(json)});
      changed_.notify_all();
    };
  }
  // Waits (without judging the time) until `count` answers have come, or gives up.
  std::vector<Dispatcher::Answer> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    // The result of the wait is ignored: after 120 s the caller gets whatever has come and must
    // check the size itself.
    changed_.wait_for(lock, 120s, [&] { return answers_.size() >= count; });
    return answers_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Dispatcher::Answer> answers_;
};

// Downloads wait on the network on the blocking pool: four of them stalled on a hub that
// never answers leave the task pool free for other commands.
TEST_F(ModelCommandsTest, StalledDownloadsLeaveTaskCommandsAnswering) {
  test::SilentServer silent;
  DownloadSettings settings;
  settings.hub_root = silent.root();
  settings.sleep = [](std::chrono::milliseconds) {};
  Dispatcher stalled(app);
  register_commands(stalled, settings);
  transcribe::register_commands(stalled);

  Answers downloads;
  for (const char* type : {"ParaformerChinese", "ParaformerEnglish", "ParaformerChineseContextual"}) {
    ASSERT_TRUE(stalled.invoke("download_model_by_type", fmt::format(R"({{"modelType": "{}"}})", type), "settings",
                               downloads.responder()));
  }
  ASSERT_TRUE(stalled.invoke("download_all_models", "{}", "settings", downloads.responder()));

  // Shared ownership keeps the promise alive if the callback runs after the test has returned.
  auto current = std::make_shared<std::promise<std::string>>();
  ASSERT_TRUE(stalled.invoke("get_current_asr_model_type", "{}", "settings",
                             [current](bool, std::string json) { current->set_value(json); }));
  auto answer = current->get_future();
  ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(answer.get(), R"("ParaformerChinese")");
  // Zero answers shows that all four downloads were still stalled when the other command came
  // through.
  EXPECT_EQ(downloads.count(), 0u);

  // The hub goes away: every download fails and answers.
  silent.close();
  const auto answers = downloads.wait_for(4);
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& a : answers) EXPECT_FALSE(a.ok) << a.json;
}

// Deleting a recogniser waits for a running download of the same model to end; the folder
// is never removed under it.
TEST_F(ModelCommandsTest, DeleteWaitsForTheDownloadOfTheSameModel) {
  complete(kContextual);
  fs::remove(base() / kContextual / "config.yaml");
  // Held by pointer so the test can destroy the hub midway. It sends 300 of 1000 bytes in chunks
  // of 100, then holds, leaving the download open.
  auto stalling = std::make_unique<test::HubStandIn>();
  stalling->set_answer(kContextual, "config.yaml", {.body_length = 1000, .chunk_size = 100, .hold_after = 300});
  DownloadSettings settings;
  settings.hub_root = stalling->root();
  settings.sleep = [](std::chrono::milliseconds) {};
  Dispatcher d(app);
  register_commands(d, settings);

  Answers download;
  ASSERT_TRUE(d.invoke("download_model_by_type", R"({"modelType": "ParaformerChineseContextual"})", "settings",
                       download.responder()));
  // The download has begun writing the folder's missing file.
  for (int i = 0; i < 2000 && !fs::exists(base() / kContextual / "config.yaml"); ++i) std::this_thread::sleep_for(5ms);
  // Only config.yaml was missing, so its appearance shows that the download has started; a
  // deletion sent sooner could run first and prove nothing.
  ASSERT_TRUE(fs::exists(base() / kContextual / "config.yaml"));

  Answers deletion;
  ASSERT_TRUE(d.invoke("delete_asr_model", R"({"modelType": "ParaformerChineseContextual"})", "settings",
                       deletion.responder()));
  // Gives a deletion that does not wait enough time to finish and be noticed.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(deletion.count(), 0u);
  EXPECT_TRUE(fs::exists(base() / kContextual / "config.yaml"));

  // The hub goes away: the download fails, and only then is the folder removed.
  stalling.reset();
  const auto downloaded = download.wait_for(1);
  ASSERT_EQ(downloaded.size(), 1u);
  EXPECT_FALSE(downloaded[0].ok);
  const auto deleted = deletion.wait_for(1);
  ASSERT_EQ(deleted.size(), 1u);
  // A failed download still ends the wait, and the deletion then removes the partial file along
  // with the folder.
  EXPECT_TRUE(deleted[0].ok) << deleted[0].json;
  EXPECT_FALSE(fs::exists(base() / kContextual));
}

}  // namespace
}  // namespace quorin::model_cache
