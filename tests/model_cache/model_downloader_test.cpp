#include "model_cache/model_downloader.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/hub_stand_in.h"
#include "fixtures/model_folders.h"
#include "model_cache/model_cache_detector.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::model_cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kVad = "speech_fsmn_vad_zh-cn-16k-common-onnx";
// The total is 1215 (config.yaml) + 8040 (am.mvn) + 598 (configuration.json) + 506'744
// (model_quant.onnx) = 516'597. The tests below repeat these sizes as numbers, so a changed
// catalogue entry has to be changed here too.
constexpr uint64_t kVadModelBytes = 506'744;
constexpr uint64_t kVadTotal = 516'597;

TEST(ModelDownloaderSettingsTest, UrlAndHubRoot) {
  EXPECT_EQ(model_file_url("https://www.modelscope.cn", kVad, "model_quant.onnx"),
            "https://www.modelscope.cn/api/v1/models/iic/speech_fsmn_vad_zh-cn-16k-common-onnx/repo"
            "?Revision=v2.0.5&FilePath=model_quant.onnx");
  ::unsetenv(kHubUrlVariable);
  EXPECT_EQ(DownloadSettings::from_environment().hub_root, "https://www.modelscope.cn");
  ::setenv(kHubUrlVariable, "http://127.0.0.1:9/", 1);
  // Read while the variable is set, which is then removed so that later tests see the default hub.
  // The trailing slash is dropped, since model_file_url puts its own slash after the root.
  const auto settings = DownloadSettings::from_environment();
  ::unsetenv(kHubUrlVariable);
  EXPECT_EQ(settings.hub_root, "http://127.0.0.1:9");
  EXPECT_EQ(settings.request_timeout, 1800s);
  EXPECT_EQ(settings.retry_pause, 2s);
  EXPECT_EQ(settings.progress_interval, 1s);
}

// Plain http only to a hub on this machine; everything else must be https.
TEST(ModelDownloaderSettingsTest, PlainHttpOnlyFromALoopbackHub) {
  // Neither the scheme alone nor the start of the host decides: a name that merely begins with a
  // loopback address is refused, while localhost, the IPv6 form and other addresses of the
  // loopback range pass. A root without a scheme is refused as well.
  const std::pair<const char*, bool> cases[] = {
      {"https://www.modelscope.cn", true},
      {"https://hub.example.org:8443", true},
      {"http://127.0.0.1:9", true},
      {"http://127.45.0.1", true},
      {"http://localhost:8080", true},
      {"http://[::1]:8080", true},
      {"http://www.modelscope.cn", false},
      {"http://192.168.1.2:9", false},
      {"http://127.0.0.1.example.org", false},
      {"ftp://127.0.0.1", false},
      {"www.modelscope.cn", false},
      {"", false},
  };
  for (const auto& [root, allowed] : cases) {
    const auto checked = check_hub_root(root);
    EXPECT_EQ(checked.has_value(), allowed) << root;
    if (!checked) EXPECT_TRUE(checked.error().starts_with("模型仓库地址无效: ")) << checked.error();
  }
}

class ModelDownloaderTest : public ::testing::Test {
 protected:
  ModelDownloaderTest() {
    settings.hub_root = hub.root();
    // Records the pause and returns at once. OneDownloadAtATimePerModel hands these settings to
    // two threads, so the list is guarded by a mutex.
    settings.sleep = [this](std::chrono::milliseconds pause) {
      std::lock_guard lock(pauses_mutex);
      pauses.push_back(pause);
    };
  }

  fs::path base() const { return home.home() / ".cache/modelscope/hub/models/iic"; }
  fs::path vad() const { return base() / kVad; }

  // Serves every VAD file at its catalogue size.
  void serve_vad(test::HubAnswer answer = {}) {
    const auto names = model_file_names(kVad);
    const auto sizes = expected_file_sizes(kVad);
    for (size_t i = 0; i < names.size(); ++i) {
      // Only the length differs per file; the other fields of the answer apply to all of them. A
      // test that wants one file to behave differently calls set_answer for it afterwards.
      answer.body_length = sizes[i];
      hub.set_answer(kVad, names[i], answer);
    }
  }

  // A null handle stands for the fixture's app here, so the test without a handle has to call
  // download_model directly.
  std::expected<fs::path, std::string> download(AppHandle* handle = nullptr, uint64_t total = kVadTotal) {
    return download_model(handle ? handle : &app, kVad, counter, total, settings);
  }

  std::vector<test::EmittedEvent> progress_events() const {
    std::vector<test::EmittedEvent> out;
    for (const auto& e : app.events())
      if (e.event == "model-download-progress") out.push_back(e);
    return out;
  }

  // Declared first, so the temporary home is built before the other members and destroyed after
  // them.
  test::TempHome home;
  test::LogCapture log{logging::Level::Debug};
  test::HubStandIn hub;
  test::FakeApp app;
  DownloadSettings settings;
  // download_model adds to this counter and does not reset it, so one counter can run on over
  // several models.
  ByteCounter counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::mutex pauses_mutex;
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(ModelDownloaderTest, KeepsCompleteFilesAndFetchesTheRestWithTheExactRequest) {
  // Only the length matters: files without real content count as complete when they have the
  // listed size.
  test::make_sparse_file(vad() / "config.yaml", 1215);
  test::make_sparse_file(vad() / "am.mvn", 8040);
  serve_vad();

  auto folder = download();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, vad());
  EXPECT_TRUE(is_model_cached(base(), kVad));
  // Kept files count as well: 1215 + 8040 kept and 598 + 506'744 fetched make up the full total.
  EXPECT_EQ(counter->load(), kVadTotal);

  const auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The kept files use up numbers 1 and 2 of the catalogue order, so these two are logged as 3/4
  // and 4/4.
  const char* files[] = {"configuration.json", "model_quant.onnx"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].target,
              std::string("/api/v1/models/iic/") + kVad + "/repo?Revision=v2.0.5&FilePath=" + files[i]);
    EXPECT_EQ(requests[i].user_agent,
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/120.0.0.0 Safari/537.36");
    EXPECT_EQ(requests[i].referer, hub.root() + "/");
  }
  EXPECT_TRUE(log.contains("文件已存在且完整，跳过: config.yaml"));
  EXPECT_TRUE(log.contains("文件已存在且完整，跳过: am.mvn"));
  EXPECT_FALSE(log.contains("[1/4] 下载文件: config.yaml"));
  EXPECT_TRUE(log.contains("[3/4] 下载文件: configuration.json"));
  EXPECT_TRUE(log.contains("开始下载 model_quant.onnx: 506744 bytes"));
  EXPECT_TRUE(log.contains("[4/4] 文件下载完成: model_quant.onnx"));
  EXPECT_TRUE(log.contains("模型下载完成: " + vad().string()));
}

TEST_F(ModelDownloaderTest, CompleteFolderMakesNoRequestAndSendsNoEvent) {
  test::make_complete_model_folder(base(), kVad);
  test::write_text(vad() / "README.md", "0123456789");
  fs::create_symlink(vad() / "am.mvn", vad() / "link");

  auto folder = download();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(app.events().empty());
  // Every regular file directly in the folder counts, extra ones included.
  EXPECT_EQ(counter->load(), kVadTotal + 10);
  EXPECT_TRUE(log.contains("模型已存在且完整: " + vad().string()));
}

TEST_F(ModelDownloaderTest, ServerErrorIsTriedThreeTimesTwoSecondsApart) {
  serve_vad();
  // Replaces the good answer for the third file only. The two before it are fetched once, and
  // model_quant.onnx is not asked for after the failure.
  hub.set_answer(kVad, "configuration.json", {.status = 404});

  auto folder = download();
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("服务器返回错误 (configuration.json): ")) << folder.error();
  EXPECT_EQ(hub.requested_files(), (std::vector<std::string>{"config.yaml", "am.mvn", "configuration.json",
                                                             "configuration.json", "configuration.json"}));
  // Three attempts have two gaps. The last failure is followed by no pause and logs its own
  // closing line, so the retry text appears twice.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{2s, 2s}));
  EXPECT_EQ(log.count_containing("下载失败 (1/3): 服务器返回错误 (configuration.json): "), 1u);
  EXPECT_EQ(log.count_containing("，2秒后重试..."), 2u);
  EXPECT_EQ(log.count_containing("下载失败，已重试 3 次: 服务器返回错误 (configuration.json): "), 1u);
}

TEST_F(ModelDownloaderTest, ProgressEventsCarryTheFileAndTheSharedTotal) {
  settings.progress_interval = 50ms;
  test::make_sparse_file(vad() / "config.yaml", 1215);
  test::make_sparse_file(vad() / "am.mvn", 8040);
  test::make_sparse_file(vad() / "configuration.json", 598);
  // Eight chunks, each after a pause: the transfer outlasts the interval several times.
  serve_vad({.chunk_size = 64 * 1024, .chunk_delay = 30ms});
  counter->store(1000);  // bytes of an earlier model of the same operation

  // The total goes into the events as the caller gave it, whatever the files add up to; a number
  // unrelated to the sizes shows this.
  ASSERT_TRUE(download(&app, 777'777'777));
  const auto events = progress_events();
  ASSERT_FALSE(events.empty());
  uint64_t previous = 0;
  for (const auto& e : events) {
    EXPECT_FALSE(e.label.has_value());
    EXPECT_EQ(e.payload["modelId"], std::string(kVad) + "/model_quant.onnx");
    EXPECT_EQ(e.payload["totalBytes"], 777'777'777u);
    // Before the transfer starts, 1000 + 1215 + 8040 + 598 = 10'853 bytes are already counted, so
    // even the first event has to lie above that, and each later one above its predecessor.
    const auto bytes = e.payload["downloadedBytes"].get<uint64_t>();
    EXPECT_GT(bytes, previous);
    EXPECT_GT(bytes, 1000u + 1215 + 8040 + 598);
    previous = bytes;
  }
  // rfind with position 0 tests for a prefix: modelId has to be the first key of the serialised
  // payload.
  EXPECT_EQ(to_compact_json(events[0].payload).rfind("{\"modelId\":", 0), 0u);
  EXPECT_EQ(counter->load(), 1000 + kVadTotal);
  EXPECT_GE(log.count_containing("下载进度 model_quant.onnx: "), 1u);
}

TEST_F(ModelDownloaderTest, WithoutAHandleNothingIsEmitted) {
  // The model file arrives in eight chunks 20 ms apart, so with this interval several progress
  // reports fall due during the transfer.
  settings.progress_interval = 10ms;
  serve_vad({.chunk_size = 64 * 1024, .chunk_delay = 20ms});
  ASSERT_TRUE(download_model(nullptr, kVad, counter, kVadTotal, settings));
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(counter->load(), kVadTotal);
  EXPECT_TRUE(is_model_cached(base(), kVad));
}

TEST_F(ModelDownloaderTest, BrokenBodyIsFetchedAgainAndBothAttemptsAreCounted) {
  test::make_sparse_file(vad() / "config.yaml", 1215);
  test::make_sparse_file(vad() / "am.mvn", 8040);
  test::make_sparse_file(vad() / "configuration.json", 598);
  // The answers are used in turn: the first request breaks off after 100'000 bytes, the second
  // gets the whole body.
  hub.set_answers(kVad, "model_quant.onnx",
                  {{.body_length = kVadModelBytes, .break_after = 100'000}, {.body_length = kVadModelBytes}});

  auto folder = download();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(hub.requested_files(), (std::vector<std::string>{"model_quant.onnx", "model_quant.onnx"}));
  EXPECT_EQ(pauses.size(), 1u);
  EXPECT_EQ(log.count_containing("下载失败 (1/3): 下载数据失败 (model_quant.onnx): "), 1u);
  // The counter holds the bytes of the broken attempt too.
  EXPECT_GE(counter->load(), kVadTotal + 1);
  // The file itself must have the exact length: the second attempt starts it afresh and does not
  // append to the broken one.
  EXPECT_EQ(fs::file_size(vad() / "model_quant.onnx"), kVadModelBytes);
}

TEST_F(ModelDownloaderTest, WrongSizedFileIsDeletedAndFetchedAgain) {
  test::make_complete_model_folder(base(), kVad);
  // One byte short is enough to discard the file. The other three stay, so a single request
  // follows.
  fs::resize_file(vad() / "model_quant.onnx", kVadModelBytes - 1);
  hub.set_answer(kVad, "model_quant.onnx", {.body_length = kVadModelBytes});

  ASSERT_TRUE(download());
  EXPECT_TRUE(log.contains("文件大小不匹配，删除残缺文件: model_quant.onnx (实际: 506743, 预期: 506744)"));
  EXPECT_EQ(hub.requested_files(), std::vector<std::string>{"model_quant.onnx"});
  EXPECT_TRUE(is_model_cached(base(), kVad));
}

TEST_F(ModelDownloaderTest, BodyWithoutContentLength) {
  // The start line then reports an unknown size. The finished file is still measured against the
  // catalogue, as the first case of FailedAttempts shows.
  serve_vad({.content_length = false});
  ASSERT_TRUE(download());
  EXPECT_TRUE(log.contains("开始下载 model_quant.onnx: 未知大小 bytes"));
  EXPECT_EQ(log.count_containing("下载进度"), 0u);
  EXPECT_TRUE(is_model_cached(base(), kVad));
}

// Each of these answers fails every attempt; the third attempt's text is the result and
// no later file is asked for.
TEST_F(ModelDownloaderTest, FailedAttempts) {
  struct Case {
    const char* name;
    test::HubAnswer answer;
    std::string error_start;
    // Both defaults are too long to be reached in the cases about something else. The loop assigns
    // both for each case, so a short limit does not carry over to the next one.
    std::chrono::milliseconds stall_timeout = 60s;
    std::chrono::milliseconds request_timeout = 1800s;
  };
  const std::string short_body = "下载数据失败 (config.yaml): 文件大小不匹配 (实际: 100, 预期: 1215)";
  // Relative to the stand-in's own plain-http root.
  const std::string redirect = "/api/v1/models/iic/elsewhere/repo?Revision=v2.0.5&FilePath=config.yaml";
  const Case cases[] = {
      {"short body, clean end", {.body_length = 100, .content_length = false}, short_body},
      {"error page served as 200", {.body_length = 100}, short_body},
      {"stalled body",
       {.body_length = 1215, .chunk_size = 100, .hold_after = 200},
       "下载数据失败 (config.yaml): no data received for 200 ms",
       200ms},
      {"request time limit",
       {.body_length = 1215, .chunk_size = 100, .chunk_delay = 50ms},
       "下载数据失败 (config.yaml): ",
       60s,
       300ms},
      {"redirect to plain http", {.redirect_to = redirect}, "发起下载请求失败: "},
      {"server error", {.status = 500}, "服务器返回错误 (config.yaml): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vad());
    // A new server per case starts with an empty request list, so the count of three below belongs
    // to this case alone.
    test::HubStandIn server;
    test::HubAnswer answer = c.answer;
    // The root is known only once the server exists, so the redirect target is completed here.
    if (answer.redirect_to) answer.redirect_to = server.root() + *answer.redirect_to;
    server.set_answer(kVad, "config.yaml", answer);
    settings.hub_root = server.root();
    settings.stall_timeout = c.stall_timeout;
    settings.request_timeout = c.request_timeout;
    pauses.clear();

    auto folder = download();
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with(c.error_start)) << folder.error();
    EXPECT_EQ(server.requested_files(), (std::vector<std::string>(3, "config.yaml")));
    // A request for the model "elsewhere" would mean that the redirect was followed.
    for (const auto& r : server.requests()) EXPECT_EQ(r.model, kVad);
    EXPECT_EQ(pauses.size(), 2u);
  }
}

// A hub that sends more than a file's listed size is not read on: neither the counter nor
// the disk takes more than the listed size per attempt.
TEST_F(ModelDownloaderTest, ABodyPastItsListedSizeIsNotReadOn) {
  serve_vad();
  // 64 << 20 is 67'108'864 bytes against a listed 1215, and without a Content-Length nothing
  // announces this before the body is read.
  hub.set_answer(kVad, "config.yaml", {.body_length = 64 << 20, .chunk_size = 64 * 1024, .content_length = false});
  auto folder = download();
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("下载数据失败 (config.yaml): 文件大小不匹配")) << folder.error();
  EXPECT_EQ(hub.requested_files(), (std::vector<std::string>(3, "config.yaml")));
  // Three attempts of at most 1215 bytes each allow 3645.
  EXPECT_LE(counter->load(), 3u * 1215);
  EXPECT_LE(fs::file_size(vad() / "config.yaml"), 1215u);
}

TEST_F(ModelDownloaderTest, PlainHttpHubElsewhereIsRefusedBeforeAnyRequest) {
  settings.hub_root = "http://192.0.2.1:9";
  auto folder = download();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "模型仓库地址无效: http://192.0.2.1:9 (只允许 https，本机地址除外)");
  // A refused address is not retried, and not even the model folder is created.
  EXPECT_TRUE(pauses.empty());
  EXPECT_FALSE(fs::exists(vad()));
}

// Quitting ends a running download at once: no retry, no failure line.
TEST_F(ModelDownloaderTest, QuittingEndsTheTransferWithoutRetry) {
  // The hub sends 100 bytes of the first file and then holds, so the transfer cannot complete by
  // itself.
  serve_vad({.chunk_size = 100, .hold_after = 100});
  std::atomic<bool> quitting{false};
  settings.stop_requested = [&] { return quitting.load(); };
  // Waits for the first request, so that the stop falls into a running transfer and not before it.
  std::thread quit([&] {
    while (hub.requests().empty()) std::this_thread::sleep_for(5ms);
    quitting = true;
  });
  auto folder = download();
  // Joined before the assertions: a failing ASSERT leaves the test, and destroying a thread that
  // is still joinable terminates the process.
  quit.join();
  ASSERT_FALSE(folder);
  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(log.count_containing("下载失败"), 0u);
}

TEST_F(ModelDownloaderTest, FileThatCannotBeCreatedFailsEveryAttempt) {
  serve_vad();
  // A non-empty folder in the place of the first file can be neither deleted nor opened.
  test::write_text(vad() / "config.yaml" / "x", "x");
  auto folder = download();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "创建文件失败 (config.yaml): Is a directory (os error 21)");
  // The requests arrive although no file can be written: each attempt asks the hub first and
  // creates the file after that.
  EXPECT_EQ(hub.requested_files(), (std::vector<std::string>(3, "config.yaml")));
}

TEST_F(ModelDownloaderTest, OneDownloadAtATimePerModel) {
  serve_vad({.chunk_size = 64 * 1024, .chunk_delay = 5ms});
  auto other = std::make_shared<std::atomic<uint64_t>>(0);
  std::expected<fs::path, std::string> second;
  std::thread racer([&] { second = download_model(&app, kVad, other, kVadTotal, settings); });
  // Either thread may go first; the names only tell which variable takes which result. The chunk
  // delay keeps the first run busy long enough for the other to meet it.
  auto first = download();
  racer.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // Whichever ran second found the folder complete and asked for nothing.
  EXPECT_EQ(hub.requests().size(), 4u);
  EXPECT_EQ(log.count_containing("模型已存在且完整: "), 1u);
}

}  // namespace
}  // namespace quorin::model_cache
