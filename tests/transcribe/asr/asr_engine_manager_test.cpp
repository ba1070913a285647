/*
 * Checks the process-wide slot that holds the current speech engine: how init_asr_engine fills it
 * through a loader function, and what readers get before, during and after that. The loader runs
 * while the slot is still readable, and the result is then exchanged under a lock. The threaded
 * tests stop the loader or the exchange at a chosen moment to observe a reader there.
 */
#include "transcribe/asr/asr_engine_manager.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorin {
namespace {

// An engine without a model. It counts refreshes so that a test can tell whether a call on the
// slot reached this object.
class StubEngine : public transcribe::asr::AsrEngine {
 public:
  explicit StubEngine(model_cache::AsrModelType type) : type_(type) {}
  model_cache::AsrModelType model_type() const override { return type_; }
  std::expected<std::string, std::string> transcribe(std::vector<float>, uint32_t) override { return "ok"; }
  void refresh_hotwords() override { ++refreshes; }
  int refreshes = 0;

 private:
  model_cache::AsrModelType type_;
};

// Each test runs in its own process, so the process-wide slot starts empty in each.
TEST(AsrEngineManagerTest, EmptySlotAndFailedLoadKeepChinese) {
  // An empty slot is an error for a reader, but a refresh only logs it and returns nothing to the
  // caller.
  test::LogCapture log;
  auto none = transcribe::asr::get_asr_engine();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "ASR 引擎未初始化");
  transcribe::asr::refresh_asr_engine_hotwords();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"刷新热词失败: ASR 引擎未初始化"});

  // The loader's error comes back unchanged. The requested English type must not stick: the
  // current type and the empty slot stay as they were, and the completion line is not logged.
  auto failed = transcribe::asr::init_asr_engine(
      model_cache::AsrModelType::ParaformerEnglish,
      [](model_cache::AsrModelType) -> std::expected<transcribe::asr::AsrEngineHandle, std::string> {
        return std::unexpected(std::string("模型目录不存在: x"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "模型目录不存在: x");
  EXPECT_EQ(transcribe::asr::get_current_model_type(), model_cache::AsrModelType::ParaformerChinese);
  EXPECT_FALSE(transcribe::asr::get_asr_engine());
  EXPECT_TRUE(log.contains("初始化 ASR 引擎，模型类型: ParaformerEnglish"));
  EXPECT_FALSE(log.contains("ASR 引擎初始化完成"));
}

TEST(AsrEngineManagerTest, PublishesEngineAndRefreshesThroughIt) {
  test::LogCapture log;
  // The test keeps its own share, so it can compare addresses and read the counter after the
  // engine was handed over.
  auto engine = std::make_shared<StubEngine>(model_cache::AsrModelType::ParaformerEnglish);
  ASSERT_TRUE(transcribe::asr::init_asr_engine(
      model_cache::AsrModelType::ParaformerEnglish,
      [&](model_cache::AsrModelType) -> std::expected<transcribe::asr::AsrEngineHandle, std::string> {
        return engine;
      }));
  EXPECT_EQ(transcribe::asr::get_current_model_type(), model_cache::AsrModelType::ParaformerEnglish);
  EXPECT_EQ(transcribe::asr::get_asr_engine()->get(), engine.get());
  transcribe::asr::refresh_asr_engine_hotwords();
  EXPECT_EQ(engine->refreshes, 1);
  EXPECT_TRUE(log.contains("刷新 ASR 引擎热词缓存"));
  EXPECT_TRUE(log.contains("ASR 引擎初始化完成"));
}

// A reader that arrives while the engine is being built waits for nothing: it sees the
// empty slot until the exchange, and the new engine right after it.
TEST(AsrEngineManagerTest, ReaderDuringLoadSeesNewEngineAfterwards) {
  // The first promise tells the test that the loader has been entered, the second holds it there.
  // Without both, the check in between could run before or after the load.
  std::promise<void> building, release;
  auto release_future = release.get_future().share();
  std::thread loader([&] {
    transcribe::asr::init_asr_engine(
        model_cache::AsrModelType::ParaformerChinese,
        [&](model_cache::AsrModelType t) -> std::expected<transcribe::asr::AsrEngineHandle, std::string> {
          building.set_value();
          release_future.wait();
          return std::make_shared<StubEngine>(t);
        });
  });
  building.get_future().wait();
  // This call must return while the loader is still blocked. If the slot were locked during the
  // load, it would wait for a release that comes only afterwards, and the test would hang.
  EXPECT_FALSE(transcribe::asr::get_asr_engine());
  release.set_value();
  loader.join();
  ASSERT_TRUE(transcribe::asr::get_asr_engine());
  EXPECT_EQ((*transcribe::asr::get_asr_engine())->model_type(), model_cache::AsrModelType::ParaformerChinese);
}

// A reader that arrives during the exchange (the slot's write locks are held while the
// completion line is logged) waits for it and then receives the new engine.
TEST(AsrEngineManagerTest, ReaderDuringExchangeWaitsForTheNewEngine) {
  // Must outlive the callback that fills it: the destructor of a std::async future waits for its
  // task, and inside the callback that task is itself waiting for the lock.
  std::future<std::expected<transcribe::asr::AsrEngineHandle, std::string>> reader;
  bool reader_waited = false;
  logging::set_capture([&](logging::Level, std::string_view, std::string_view message) {
    if (message != "ASR 引擎初始化完成") return;
    // The callback runs inside init_asr_engine, so the read needs a thread of its own; a read on
    // this thread would wait for a lock that the same thread holds.
    reader = std::async(std::launch::async, [] { return transcribe::asr::get_asr_engine(); });
    // A timeout here means that the reader is blocked, not that it failed.
    reader_waited = reader.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  });
  auto engine = std::make_shared<StubEngine>(model_cache::AsrModelType::ParaformerEnglish);
  ASSERT_TRUE(transcribe::asr::init_asr_engine(
      model_cache::AsrModelType::ParaformerEnglish,
      [&](model_cache::AsrModelType) -> std::expected<transcribe::asr::AsrEngineHandle, std::string> {
        return engine;
      }));
  // The callback refers to locals of this test, so it has to go before they do.
  logging::set_capture(nullptr);
  ASSERT_TRUE(reader.valid());
  EXPECT_TRUE(reader_waited);
  auto got = reader.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), engine.get());
}

}  // namespace
}  // namespace quorin
