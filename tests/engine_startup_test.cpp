#include "engine_startup.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/hub_stand_in.h"
#include "model_cache/model_cache_detector.h"
#include "support/fake_app.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"

namespace quorin {
namespace {

namespace fs = std::filesystem;

// Each test gets a new fixture, so home, log, hub, app and options do not carry over from one test
// to the next.
class EngineStartupTest : public ::testing::Test {
 protected:
  EngineStartupTest() {
    options.download.hub_root = hub.root();
    // Any pause the download code asks for through this hook returns at once and costs no test
    // time.
    options.download.sleep = [](std::chrono::milliseconds) {};
    options.download.progress_interval = std::chrono::milliseconds(0);
  }

  // These are the models needed when the settings choose no other recogniser. The English and
  // contextual ones are not installed here.
  void install_all_models() {
    for (auto id : {test::kZhModelId, test::kPuncModelId, test::kVadModelId})
      test::install_exact_size_model(home.home(), id);
  }
  fs::path model(std::string_view id) const { return test::model_cache_dir(home.home(), id); }
  // Even "{}" makes a difference: without this file the run counts as a first install and may open
  // the guide.
  void write_settings(const std::string& json) {
    fs::create_directories(home.data_dir());
    test::write_text(home.data_dir() / "ui_settings.json", json);
  }

  void run() { init_engines_on_startup(app, options); }

  // Progress events are left out so that the exact lists compared below do not depend on how many
  // were sent.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.event != "model-download-progress") out.push_back(e.event);
    return out;
  }
  // Messages of one target, in order.
  std::vector<std::string> messages(const std::string& target) const {
    // Targets are compared whole, so "quorin_lib" does not take in lines of
    // "quorin_lib::model_cache".
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.target == target) out.push_back(l.message);
    return out;
  }
  // The text after `prefix` of the one Error line that starts with it.
  std::optional<std::string> error_after(const std::string& prefix) const {
    // No match gives nullopt, which tests use both to require a failure line and to rule one out.
    for (const auto& l : log.lines())
      if (l.level == logging::Level::Error && l.target == "quorin_lib" && l.message.starts_with(prefix))
        return l.message.substr(prefix.size());
    return std::nullopt;
  }

  test::TempHome home;
  test::LogCapture log{logging::Level::Info};
  test::HubStandIn hub;
  test::FakeApp app;
  // Initialised from app, so it must stay declared after it.
  std::shared_ptr<test::FakeWindow> guide = app.add_window("onboarding");
  EngineStartupOptions options;
};

TEST_F(EngineStartupTest, WithEveryModelCachedLoadsAllAndSignalsReadyOnce) {
  install_all_models();
  write_settings("{}");
  run();

  // Comparing the whole list fixes the order of publication and also fails on any additional line
  // of this target.
  EXPECT_EQ(messages("quorin_lib"), (std::vector<std::string>{
                                        "==================== 开始初始化ASR引擎 ====================",
                                        "当前选中的 ASR 模型: ParaformerChinese (配置: ParaformerChinese)",
                                        "✅ 模型文件检查通过，开始加载到内存...",
                                        "初始化 ASR 引擎，模型类型: ParaformerChinese",
                                        "✅ ASR引擎加载成功",
                                        "✅ 标点引擎加载成功",
                                        "✅ VAD引擎加载成功",
                                        "✅ 所有引擎加载成功，已就绪",
                                        "✅ transcribe-ready 事件已发送",
                                    }));
  EXPECT_EQ(messages("quorin_lib::transcribe::asr_engine_manager"),
            (std::vector<std::string>{"初始化 ASR 引擎，模型类型: ParaformerChinese", "ASR 引擎初始化完成"}));
  EXPECT_EQ(event_names(), std::vector<std::string>{"transcribe-ready"});
  EXPECT_TRUE(app.events()[0].payload.is_null());
  EXPECT_EQ(app.state().asr_engine_status.get(), AsrEngineStatus::ready());
  EXPECT_TRUE(transcribe::asr::get_asr_engine());
  // The settings file exists, so this is no first install. The empty request list below shows that
  // complete models are used without asking the hub.
  EXPECT_TRUE(guide->calls().empty());
  EXPECT_TRUE(hub.requests().empty());
}

// Holds each arriving load until all of them have arrived, or gives up after a while.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : parties_(parties) {}
  // Returns true once all parties are in, false after 20 seconds. The count never goes down, so an
  // object serves one meeting only.
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_.notify_all();
    // Waiting gives up the mutex, which lets the others arrive. The predicate is tested before the
    // first wait, so the last party finds 3 >= 3 and passes without needing a notification.
    return all_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= parties_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int parties_;
  int arrived_ = 0;
};

// Each load waits for the other two to start: loading them one after the other could not
// get past the first.
TEST_F(EngineStartupTest, TheThreeModelsLoadAtTheSameTime) {
  install_all_models();
  write_settings("{}");
  Rendezvous loads(3);
  // Each load goes on once all three have begun; one left waiting alone fails.
  auto together = [&loads](auto load) {
    // The return type is spelled out because the two returns have different types: std::unexpected
    // and the factory's own result. Deduction would not compile.
    return [&loads, load](auto... args) -> decltype(load(args...)) {
      // The error becomes the result of this load, so a missed meeting shows up as a failed status
      // instead of ready.
      if (!loads.arrive_and_wait()) return std::unexpected(std::string("alone"));
      return load(args...);
    };
  };
  options.asr_factory =
      together([](model_cache::AsrModelType type) { return transcribe::asr::create_asr_engine(type); });
  options.punctuation_factory = together([] { return transcribe::punctuation::PunctuationEngine::create(); });
  options.vad_factory = together([] { return transcribe::vad::VadEngine::create(); });
  run();

  EXPECT_EQ(app.state().asr_engine_status.get(), AsrEngineStatus::ready());
  EXPECT_EQ(event_names(), std::vector<std::string>{"transcribe-ready"});
  EXPECT_TRUE(log.contains("✅ VAD引擎加载成功"));
}

// The program starts the loads before the windows exist; the engines are published only when
// the task takes them, in their order, with the task's one event.
TEST_F(EngineStartupTest, LoadsStartedAheadArePublishedOnlyByTheTask) {
  install_all_models();
  write_settings("{}");
  // Atomic because the loads add to it from other threads while the test polls it.
  std::atomic<int> finished{0};
  auto counted = [&finished](auto load) {
    return [&finished, load](auto... args) {
      auto loaded = load(args...);
      // Counted after the load has returned, so 3 means that three results exist and not merely
      // that three loads began.
      ++finished;
      return loaded;
    };
  };
  options.asr_factory =
      counted([](model_cache::AsrModelType type) { return transcribe::asr::create_asr_engine(type); });
  options.punctuation_factory = counted([] { return transcribe::punctuation::PunctuationEngine::create(); });
  options.vad_factory = counted([] { return transcribe::vad::VadEngine::create(); });

  // Construction starts the loads, so the factories must be set in the options before this line.
  EngineLoads loads(options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (finished < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(finished, 3);
  // The three engines are built by now, yet nothing may show it: no engine to fetch, no event, no
  // success line.
  EXPECT_FALSE(transcribe::asr::get_asr_engine());
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(log.contains("✅ ASR引擎加载成功"));

  // This overload takes the finished loads over and does the publishing.
  init_engines_on_startup(app, loads);
  EXPECT_EQ(app.state().asr_engine_status.get(), AsrEngineStatus::ready());
  EXPECT_EQ(event_names(), std::vector<std::string>{"transcribe-ready"});
  EXPECT_TRUE(transcribe::asr::get_asr_engine());
  const auto lines = messages("quorin_lib");
  const auto asr = std::find(lines.begin(), lines.end(), "✅ ASR引擎加载成功");
  const auto punc = std::find(lines.begin(), lines.end(), "✅ 标点引擎加载成功");
  const auto vad = std::find(lines.begin(), lines.end(), "✅ VAD引擎加载成功");
  // Checking only the last iterator is enough: with vad found, the two comparisons below fail if
  // asr or punc is the end iterator.
  ASSERT_NE(vad, lines.end());
  EXPECT_LT(asr, punc);
  EXPECT_LT(punc, vad);
}

// A program that ends before its engine task runs (no display) lets go of its loads only
// once they have ended: the process's teardown must not run under them.
TEST_F(EngineStartupTest, UnusedLoadsAreWaitedForWhenLetGo) {
  install_all_models();
  write_settings("{}");
  // Guards started, ended and released, which the loads and the test thread share.
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int ended = 0;
  bool released = false;
  auto held = [&](auto load) {
    return [&, load](auto... args) {
      std::unique_lock lock(mutex);
      ++started;
      // One condition variable serves two waits, the test's for started and the loads' for
      // released, hence notify_all on both sides.
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      // The real load runs without the mutex, so the three do not queue behind each other. It is
      // taken again only to count the end.
      lock.unlock();
      auto loaded = load(args...);
      lock.lock();
      ++ended;
      return loaded;
    };
  };
  options.asr_factory = held([](model_cache::AsrModelType type) { return transcribe::asr::create_asr_engine(type); });
  options.punctuation_factory = held([] { return transcribe::punctuation::PunctuationEngine::create(); });
  options.vad_factory = held([] { return transcribe::vad::VadEngine::create(); });

  auto loads = std::make_unique<EngineLoads>(options);
  {
    std::unique_lock lock(mutex);
    // All three must be inside their factories before the object is let go, or the test would not
    // cover loads in progress.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return started == 3; }));
  }
  // Done on another thread because the reset blocks until the loads end, and they end only after
  // this thread sets released.
  auto let_go = std::async(std::launch::async, [&] { loads.reset(); });
  // Held loads keep it waiting; a wrong answer here can only come late, never falsely.
  EXPECT_EQ(let_go.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  let_go.get();
  std::lock_guard lock(mutex);
  // Read after the reset has returned, so 3 proves that it waited for every load.
  EXPECT_EQ(ended, 3);
}

TEST_F(EngineStartupTest, AFirstInstallShowsTheGuideBeforeReady) {
  install_all_models();
  // No settings file was written, which makes this a first install.
  run();
  EXPECT_EQ(guide->calls(), (std::vector<std::string>{"show", "set_focus"}));
  // The event list and the guide's calls are recorded apart, so only the log can tell which came
  // first.
  const auto lines = messages("quorin_lib");
  const auto shown = std::find(lines.begin(), lines.end(), "[引导] 检测到首次安装，显示引导窗口");
  const auto sent = std::find(lines.begin(), lines.end(), "✅ transcribe-ready 事件已发送");
  ASSERT_NE(shown, lines.end());
  EXPECT_LT(shown, sent);
  EXPECT_EQ(event_names(), std::vector<std::string>{"transcribe-ready"});
}

TEST_F(EngineStartupTest, TheSettingsTextSelectsTheRecogniserByExactName) {
  // Nothing is cached and the hub has nothing: each run stops at its first download.
  struct Case {
    std::optional<std::string> settings;
    std::string line;
    std::string_view first_model;
  };
  // The line reads "used (configured)". A name that does not match exactly falls back to
  // ParaformerChinese while the configured text is still logged: "paraformerEnglish", wrong only
  // in its first letter, gives "ParaformerChinese (配置: paraformerEnglish)".
  const std::vector<Case> cases = {
      {std::nullopt, "ParaformerChinese (配置: ParaformerChinese)", test::kZhModelId},
      {R"({"asr_model_type":""})", "ParaformerChinese (配置: )", test::kZhModelId},
      {R"({"asr_model_type":"paraformerEnglish"})", "ParaformerChinese (配置: paraformerEnglish)", test::kZhModelId},
      {R"({"recording_hotkey":"F2"})", "ParaformerChinese (配置: ParaformerChinese)", test::kZhModelId},
      {R"({"asr_model_type":"ParaformerEnglish"})", "ParaformerEnglish (配置: ParaformerEnglish)", test::kEnModelId},
      {R"({"asr_model_type":"ParaformerChineseContextual"})",
       "ParaformerChineseContextual (配置: ParaformerChineseContextual)", test::kContextualModelId},
  };
  for (const auto& c : cases) {
    // The case without a file has to come first: later cases overwrite the file and none removes
    // it.
    if (c.settings) write_settings(*c.settings);
    // A log and app of its own for each case, so the count of download lines below starts from
    // zero.
    test::LogCapture case_log{logging::Level::Info};
    test::FakeApp case_app;
    init_engines_on_startup(case_app, options);
    EXPECT_TRUE(case_log.contains("当前选中的 ASR 模型: " + c.line)) << c.line;
    EXPECT_TRUE(case_log.contains("开始下载模型: " + std::string(c.first_model))) << c.line;
    // One line only: the failed recogniser download stops the run before punctuation and VAD are
    // tried.
    EXPECT_EQ(case_log.count_containing("开始下载模型: "), 1u);
  }
}

TEST_F(EngineStartupTest, WithoutNetworkTheFirstDownloadErrorEndsTheTask) {
  // No answer is set on the hub, so the first file asked for cannot be had.
  write_settings("{}");
  run();
  const auto error = error_after("❌ 模型下载失败: ");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  // The same text must reach the user by three ways: the log line, the status and the payload of
  // the error event.
  EXPECT_EQ(app.state().asr_engine_status.get(), AsrEngineStatus::failed(*error));

  const auto events = app.events();
  // The ready event is sent after a failure too, so it means that startup has ended and the status
  // tells how. The log line about sending it belongs to success only, as checked below.
  ASSERT_EQ(event_names(),
            (std::vector<std::string>{"model-download-start", "model-download-error", "transcribe-ready"}));
  EXPECT_TRUE(events.front().payload.is_null());
  EXPECT_EQ(events[1].payload, Json(*error));
  EXPECT_TRUE(events.back().payload.is_null());

  EXPECT_EQ(messages("quorin_lib::model_cache"),
            std::vector<std::string>{"开始下载模型: " + std::string(test::kZhModelId)});
  EXPECT_FALSE(log.contains("✅ 模型文件检查通过，开始加载到内存..."));
  EXPECT_FALSE(log.contains("✅ transcribe-ready 事件已发送"));
  EXPECT_EQ(transcribe::asr::get_asr_engine().error(), "ASR 引擎未初始化");
}

// Quitting during the first-run download is no failure: nothing is retried, and the task
// ends without a failure line or another event.
TEST_F(EngineStartupTest, QuittingDuringTheDownloadEndsTheTaskQuietly) {
  write_settings("{}");
  // Each answer has 1000 bytes but holds after 100, so the download is still open when the quit
  // comes.
  for (const auto& name : model_cache::model_file_names(test::kZhModelId))
    hub.set_answer(std::string(test::kZhModelId), name, {.body_length = 1000, .chunk_size = 100, .hold_after = 100});
  std::atomic<bool> quitting{false};
  options.download.stop_requested = [&] { return quitting.load(); };
  // Waits for the first request, so that the quit falls within the download and not before it.
  std::thread quit([&] {
    while (hub.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    quitting = true;
  });
  run();
  quit.join();

  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(log.count_containing("下载失败"), 0u);
  EXPECT_FALSE(error_after("❌ 模型下载失败: "));
  EXPECT_EQ(event_names(), std::vector<std::string>{"model-download-start"});
  // Neither ready nor failed was set: the status keeps its starting value.
  EXPECT_EQ(app.state().asr_engine_status.get().kind, AsrEngineStatus::Kind::Loading);
}

TEST_F(EngineStartupTest, OneIncompleteModelSendsAllThreeThroughTheDownloadInOrder) {
  install_all_models();
  // One missing file makes the model incomplete. No settings are written either, so this is also a
  // first install.
  fs::remove(model(test::kPuncModelId) / "config.yaml");
  // The hub serves a config.yaml of the right size that no YAML reader accepts.
  hub.set_answer(std::string(test::kPuncModelId), "config.yaml", {.body_length = 810});
  run();

  // Only the missing file is fetched, although all three models pass through the download step.
  EXPECT_EQ(hub.requested_files(), std::vector<std::string>{"config.yaml"});
  // The total covers the full size of all three models, including the files already on disk, not
  // just the 810 bytes fetched.
  const uint64_t total = model_cache::expected_model_bytes(test::kZhModelId) +
                         model_cache::expected_model_bytes(test::kPuncModelId) +
                         model_cache::expected_model_bytes(test::kVadModelId);
  bool progressed = false;
  for (const auto& e : app.events()) {
    if (e.event != "model-download-progress") continue;
    progressed = true;
    EXPECT_EQ(e.payload["totalBytes"], total);
  }
  EXPECT_TRUE(progressed);
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"model-download-start", "model-download-complete", "transcribe-ready"}));

  std::vector<std::string> expected_cache_lines;
  // Models that were already complete log a start and a success as well, giving six lines in this
  // order.
  for (auto id : {test::kZhModelId, test::kPuncModelId, test::kVadModelId}) {
    expected_cache_lines.push_back("开始下载模型: " + std::string(id));
    expected_cache_lines.push_back("模型下载成功: " + std::string(id));
  }
  EXPECT_EQ(messages("quorin_lib::model_cache"), expected_cache_lines);
  EXPECT_TRUE(log.contains("✅ 选中模型下载完成: [\"" + model(test::kZhModelId).string() + "\", \"" +
                           model(test::kPuncModelId).string() + "\", \"" + model(test::kVadModelId).string() + "\"]"));

  // The downloaded file is not a punctuation configuration: the load fails and, although
  // this is a first install, the guide stays closed.
  const auto error = error_after("❌ 标点引擎加载失败: ");
  ASSERT_TRUE(error);
  EXPECT_EQ(app.state().asr_engine_status.get(), AsrEngineStatus::failed(*error));
  EXPECT_FALSE(log.contains("✅ VAD引擎加载成功"));
  EXPECT_TRUE(guide->calls().empty());
}

// Overwrites the start of a model file, keeping its size, so the cache check passes and
// the load fails; returns the bytes it replaced.
std::string damage(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string original(64, '\0');
  f.read(original.data(), 64);
  // Reading moved the file position to 64. Without going back, the write would replace bytes 64 to
  // 127 and leave the header intact.
  f.seekp(0);
  f.write(std::string(64, 'x').data(), 64);
  return original;
}

void restore(const fs::path& file, const std::string& original) {
  // Opening for input as well keeps the contents; output alone would cut the file to nothing
  // first.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.write(original.data(), static_cast<std::streamsize>(original.size()));
}

TEST_F(EngineStartupTest, ALoadFailureIsTheStatusAndEndsTheLoadsWithOneReadySignal) {
  install_all_models();
  struct Case {
    std::string_view model;
    std::string failure;
    // Lines that must not appear: the success of the damaged engine and the success line that
    // would follow it.
    std::vector<std::string> absent;
  };
  // In this order: each case repairs the model of the one before.
  const std::vector<Case> cases = {
      {test::kZhModelId, "❌ ASR引擎加载失败: ", {"✅ ASR引擎加载成功", "✅ 标点引擎加载成功"}},
      {test::kPuncModelId, "❌ 标点引擎加载失败: ", {"✅ 标点引擎加载成功", "✅ VAD引擎加载成功"}},
      {test::kVadModelId, "❌ VAD引擎加载失败: ", {"✅ VAD引擎加载成功", "✅ 所有引擎加载成功，已就绪"}},
  };
  for (const auto& c : cases) {
    const fs::path file = model(c.model) / "model_quant.onnx";
    const std::string original = damage(file);
    test::LogCapture case_log{logging::Level::Info};
    test::FakeApp case_app;
    auto case_guide = case_app.add_window("onboarding");
    init_engines_on_startup(case_app, options);
    // Repaired before any check, so the next case meets one damaged model only.
    restore(file, original);

    std::optional<std::string> error;
    // error_after searches the fixture's log, while this case's lines are looked up in case_log.
    for (const auto& l : case_log.lines())
      if (l.level == logging::Level::Error && l.message.starts_with(c.failure))
        error = l.message.substr(c.failure.size());
    ASSERT_TRUE(error) << c.failure;
    EXPECT_FALSE(error->empty());
    EXPECT_EQ(case_app.state().asr_engine_status.get(), AsrEngineStatus::failed(*error));
    ASSERT_EQ(case_app.events().size(), 1u) << c.failure;
    EXPECT_EQ(case_app.events()[0].event, "transcribe-ready");
    for (const auto& line : c.absent) EXPECT_FALSE(case_log.contains(line)) << line;
    // With no settings file this would be a first install, but a failed load keeps the guide
    // closed.
    EXPECT_TRUE(case_guide->calls().empty());
  }
}

}  // namespace
}  // namespace quorin
