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

void init_engines_on_startup(AppHandle& app, const EngineStartupOptions& options) {
  logging::info(kTarget, "==================== 开始初始化ASR引擎 ====================");
  const settings::UiSettings settings = settings::load_ui_settings();
  const model_cache::AsrModelType type = model_cache::asr_model_type_from_settings(settings.asr_model_type);
  const std::string_view type_name = model_cache::asr_model_type_name(type);
  logging::info(kTarget, fmt::format("当前选中的 ASR 模型: {} (配置: {})", type_name, settings.asr_model_type));

  const auto& stop_requested = options.download.stop_requested;
  if (!model_cache::are_required_models_cached(type)) {
    auto downloaded = download_required_models(app, type, options.download);
    // A download ended by quitting is no failure: the program is going away.
    if (stop_requested && stop_requested()) return;
    if (!downloaded) {
      logging::error(kTarget, fmt::format("❌ 模型下载失败: {}", downloaded.error()));
      app.state().asr_engine_status.set(AsrEngineStatus::failed(downloaded.error()));
      app.emit("model-download-error", Json(downloaded.error()));
      app.emit("transcribe-ready", Json(nullptr));
      return;
    }
  }
  logging::info(kTarget, "✅ 模型文件检查通过，开始加载到内存...");

  // The three models load side by side: the punctuation and VAD models on the blocking pool
  // while the recogniser loads here. Their outcomes are taken in the fixed order below, and an
  // engine is published only when its turn comes, so a failure leaves the later engines
  // unloaded as if they had never been tried. The task waits for every load it started.
  auto punc_load = rt::spawn_blocking(options.punctuation_factory);
  auto vad_load = rt::spawn_blocking(options.vad_factory);
  auto finish_loads = [&] {
    if (punc_load.valid()) (void)wait_for(punc_load);
    if (vad_load.valid()) (void)wait_for(vad_load);
  };

  logging::info(kTarget, fmt::format("初始化 ASR 引擎，模型类型: {}", type_name));
  if (auto asr = rt::run_blocking([&] { return transcribe::asr::init_asr_engine(type, options.asr_factory); }); !asr) {
    logging::error(kTarget, fmt::format("❌ ASR引擎加载失败: {}", asr.error()));
    fail(app, asr.error());
    finish_loads();
    return;
  }
  logging::info(kTarget, "✅ ASR引擎加载成功");

  // A load dropped unstarted means the program is going away: end quietly.
  auto punc_loaded = wait_for(punc_load);
  if (!punc_loaded) {
    finish_loads();
    return;
  }
  if (auto punc = transcribe::punctuation::get_or_build_punctuation_engine([&] { return std::move(*punc_loaded); });
      !punc) {
    logging::error(kTarget, fmt::format("❌ 标点引擎加载失败: {}", punc.error()));
    fail(app, punc.error());
    finish_loads();
    return;
  }
  logging::info(kTarget, "✅ 标点引擎加载成功");

  auto vad_loaded = wait_for(vad_load);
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
