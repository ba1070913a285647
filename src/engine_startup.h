#pragma once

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

// The once-per-launch task that makes dictation possible: downloads the selected
// recogniser, the punctuation and the voice-activity model when any is missing, loads
// them (the three at the same time), records the outcome in `asr_engine_status`, opens the guide on a first install and
// ends with exactly one "transcribe-ready". Blocks until done: run it on the blocking pool
// (never on a task thread). A download cut short by the program's shutdown ends it
// quietly: no failure line, no event.
void init_engines_on_startup(AppHandle& app, const EngineStartupOptions& options = {});

}  // namespace quorin
