#pragma once

#include <expected>
#include <future>
#include <memory>
#include <string>

#include "core/app_handle.h"
#include "model_cache/model_downloader.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/punctuation/punctuation_engine.h"
#include "transcribe/vad/vad_engine.h"

namespace quorin {

// Where the start-up task gets its models from; tests point it at a stand-in hub and a
// recogniser of their own.
struct EngineStartupOptions {
  model_cache::DownloadSettings download = model_cache::DownloadSettings::from_environment();
  transcribe::asr::AsrEngineFactory asr_factory = transcribe::asr::create_asr_engine;
  transcribe::punctuation::PunctuationEngineBuild punctuation_factory =
      &transcribe::punctuation::PunctuationEngine::create;
  transcribe::vad::VadEngineBuild vad_factory = &transcribe::vad::VadEngine::create;
};

// The three model loads of one launch, started as soon as the program starts so that they
// run beside the windows' set-up rather than after it. Made from the settings and the model
// cache as they are when it is made: with every model cached it starts the three loads on the
// blocking pool at once; otherwise it starts nothing and the start-up task downloads first.
// Made on any thread; handed to exactly one start-up task.
class EngineLoads {
 public:
  explicit EngineLoads(EngineStartupOptions options = {});
  // Waits for every load still running: a program that ends before its engine task (no
  // display) must not tear down what the loads use while they run.
  ~EngineLoads();
  EngineLoads(const EngineLoads&) = delete;
  EngineLoads& operator=(const EngineLoads&) = delete;

 private:
  friend void init_engines_on_startup(AppHandle& app, EngineLoads& loads);
  void start();
  // Waits for every load still running; their outcomes are dropped.
  void finish();

  EngineStartupOptions options_;
  std::string configured_type_;  // the settings' text, as read
  model_cache::AsrModelType type_;
  bool cached_ = false;
  std::future<std::expected<transcribe::asr::AsrEngineHandle, std::string>> asr_;
  std::future<std::expected<std::shared_ptr<transcribe::punctuation::PunctuationEngine>, std::string>> punctuation_;
  std::future<std::expected<std::shared_ptr<transcribe::vad::VadEngine>, std::string>> vad_;
};

// The once-per-launch task that makes dictation possible: downloads the selected
// recogniser, the punctuation and the voice-activity model when any is missing, takes the
// outcomes of their loads (the three at the same time) in the fixed order recogniser,
// punctuation, VAD, publishing each engine in its turn, records the outcome in
// `asr_engine_status`, opens the guide on a first install and ends with exactly one
// "transcribe-ready". A failure leaves the later engines unpublished. Blocks until done and
// until every load it was given has ended: run it on the blocking pool (never on a task
// thread). A download cut short by the program's shutdown ends it quietly: no failure line,
// no event.
void init_engines_on_startup(AppHandle& app, EngineLoads& loads);

// The same with loads started here.
void init_engines_on_startup(AppHandle& app, const EngineStartupOptions& options = {});

}  // namespace quorin
