#include "engine_startup.h"

#include <sys/stat.h>

#include <array>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "common/quoted.h"
#include "common/runtime.h"
#include "model_cache/asr_model_type.h"
#include "model_cache/model_cache_detector.h"
#include "settings/ui_settings.h"

namespace quorin {
namespace {

constexpr const char* kTarget = "quorin_lib";
constexpr const char* kCacheTarget = "quorin_lib::model_cache";
constexpr const char* kUiSettingsFile = "ui_settings.json";

void fail(AppHandle& app, const std::string& error) {
  app.state().asr_engine_status.set(AsrEngineStatus::failed(error));
  app.emit("transcribe-ready", Json(nullptr));
}

// Downloads the three models in their fixed order against one shared progress total;
// the first failure ends the downloads.
std::expected<void, std::string> download_required_models(AppHandle& app, model_cache::AsrModelType type,
                                                          const model_cache::DownloadSettings& settings) {
  logging::info(kTarget, "检测到选中模型未完整缓存，开始自动下载...");
  app.emit("model-download-start", Json(nullptr));

  const std::array<std::string_view, 3> ids = {model_cache::asr_model_id(type), model_cache::kPuncModelId,
                                               model_cache::kVadModelId};
  uint64_t total = 0;
  for (auto id : ids) total += model_cache::expected_model_bytes(id);
  auto downloaded = std::make_shared<std::atomic<uint64_t>>(0);

  std::vector<std::string> folders;
  for (auto id : ids) {
    logging::info(kCacheTarget, fmt::format("开始下载模型: {}", id));
    auto folder = model_cache::download_model(&app, id, downloaded, total, settings);
    if (!folder) return std::unexpected(folder.error());
    folders.push_back(folder->string());
    logging::info(kCacheTarget, fmt::format("模型下载成功: {}", id));
  }
  logging::info(kTarget, fmt::format("✅ 选中模型下载完成: {}", quote_list(folders)));
  app.emit("model-download-complete", Json(nullptr));
  return {};
}

// The outcome of a load started ahead on the blocking pool; nothing when the pool dropped it
// unstarted because the program is shutting down.
template <class T>
std::optional<std::expected<std::shared_ptr<T>, std::string>> wait_for(
    std::future<std::expected<std::shared_ptr<T>, std::string>>& load) {
  try {
    return load.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

void show_guide_on_first_install(AppHandle& app) {
  auto settings_file = app_data_path(kUiSettingsFile);
  if (!settings_file) return;
  struct stat metadata{};
  if (::stat(settings_file->c_str(), &metadata) == 0) return;
  logging::info(kTarget, "[引导] 检测到首次安装，显示引导窗口");
  if (auto guide = app.get_window("onboarding")) {
    (void)guide->show();
    (void)guide->set_focus();
  }
}

}  // namespace

EngineLoads::EngineLoads(EngineStartupOptions options) : options_(std::move(options)) {
  const settings::UiSettings settings = settings::load_ui_settings();
  configured_type_ = settings.asr_model_type;
  type_ = model_cache::asr_model_type_from_settings(settings.asr_model_type);
  cached_ = model_cache::are_required_models_cached(type_);
  if (cached_) start();
}

EngineLoads::~EngineLoads() { finish(); }

void EngineLoads::start() {
  asr_ = rt::spawn_blocking([factory = options_.asr_factory, type = type_] { return factory(type); });
  punctuation_ = rt::spawn_blocking(options_.punctuation_factory);
  vad_ = rt::spawn_blocking(options_.vad_factory);
}

void EngineLoads::finish() {
  if (asr_.valid()) (void)wait_for(asr_);
  if (punctuation_.valid()) (void)wait_for(punctuation_);
  if (vad_.valid()) (void)wait_for(vad_);
}

void init_engines_on_startup(AppHandle& app, const EngineStartupOptions& options) {
  EngineLoads loads(options);
  init_engines_on_startup(app, loads);
}

void init_engines_on_startup(AppHandle& app, EngineLoads& loads) {
  logging::info(kTarget, "==================== 开始初始化ASR引擎 ====================");
  const model_cache::AsrModelType type = loads.type_;
  const std::string_view type_name = model_cache::asr_model_type_name(type);
  logging::info(kTarget, fmt::format("当前选中的 ASR 模型: {} (配置: {})", type_name, loads.configured_type_));

  // However the task ends, it ends only once every load it was given has ended.
  struct WaitForLoads {
    EngineLoads& loads;
    ~WaitForLoads() { loads.finish(); }
  } wait_for_loads{loads};

  const auto& stop_requested = loads.options_.download.stop_requested;
  if (!loads.cached_) {
    auto downloaded = download_required_models(app, type, loads.options_.download);
    // A download ended by quitting is no failure: the program is going away.
    if (stop_requested && stop_requested()) return;
    if (!downloaded) {
      logging::error(kTarget, fmt::format("❌ 模型下载失败: {}", downloaded.error()));
      app.state().asr_engine_status.set(AsrEngineStatus::failed(downloaded.error()));
      app.emit("model-download-error", Json(downloaded.error()));
      app.emit("transcribe-ready", Json(nullptr));
      return;
    }
    loads.start();
  }
  logging::info(kTarget, "✅ 模型文件检查通过，开始加载到内存...");

  // The three models load side by side. Their outcomes are taken in the fixed order below,
  // and an engine is published only when its turn comes, so a failure leaves the later
  // engines unloaded as if they had never been tried. A load dropped unstarted means the
  // program is going away: the task ends quietly.
  logging::info(kTarget, fmt::format("初始化 ASR 引擎，模型类型: {}", type_name));
  auto asr_loaded = wait_for(loads.asr_);
  if (!asr_loaded) return;
  if (auto asr =
          transcribe::asr::init_asr_engine(type, [&](model_cache::AsrModelType) { return std::move(*asr_loaded); });
      !asr) {
    logging::error(kTarget, fmt::format("❌ ASR引擎加载失败: {}", asr.error()));
    fail(app, asr.error());
    return;
  }
  logging::info(kTarget, "✅ ASR引擎加载成功");

  auto punc_loaded = wait_for(loads.punctuation_);
  if (!punc_loaded) return;
  if (auto punc = transcribe::punctuation::get_or_build_punctuation_engine([&] { return std::move(*punc_loaded); });
      !punc) {
    logging::error(kTarget, fmt::format("❌ 标点引擎加载失败: {}", punc.error()));
    fail(app, punc.error());
    return;
  }
  logging::info(kTarget, "✅ 标点引擎加载成功");

  auto vad_loaded = wait_for(loads.vad_);
  if (!vad_loaded) return;
  if (auto vad = transcribe::vad::get_or_build_vad_engine([&] { return std::move(*vad_loaded); }); !vad) {
    logging::error(kTarget, fmt::format("❌ VAD引擎加载失败: {}", vad.error()));
    fail(app, vad.error());
    return;
  }
  logging::info(kTarget, "✅ VAD引擎加载成功");

  logging::info(kTarget, "✅ 所有引擎加载成功，已就绪");
  app.state().asr_engine_status.set(AsrEngineStatus::ready());

  show_guide_on_first_install(app);

  // Emitting cannot fail here: the desktop layer queues the event for the pages.
  app.emit("transcribe-ready", Json(nullptr));
  logging::info(kTarget, "✅ transcribe-ready 事件已发送");
}

}  // namespace quorin
