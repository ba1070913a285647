/*
 * Offers the model cache to the pages as commands: status, size, opening the folder, manual
 * download details, download and delete. register_commands wraps each helper in a dispatcher entry
 * and turns its error text into a CommandFailure. The selected recogniser is read from the
 * settings at each call, while the default download set is fixed. Downloads and deletion run as
 * Blocking commands and meet at the per-model lock, so a folder is not removed while its files are
 * being written.
 */
#include "model_cache/model_cache_commands.h"

#include <sys/stat.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "model_cache/asr_model_type.h"
#include "model_cache/model_cache_detector.h"
#include "platform/system/process_start.h"
#include "settings/ui_settings.h"

namespace quorin::model_cache {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorin_lib::model_cache";

// A fixed figure shown when anything is missing, whatever the selected model.
constexpr int kDownloadSizeMb = 502;
// Progress total of the default set (502 MiB), a fixed figure.
constexpr uint64_t kDefaultModelsTotalBytes = 526'385'152;

using Settings = std::shared_ptr<const DownloadSettings>;

// The order matters to callers: download_asr_model answers with the first folder, which has to be
// the recogniser's.
std::vector<std::string_view> default_model_ids() {
  return {asr_model_id(AsrModelType::ParaformerChinese), kPuncModelId, kVadModelId};
}

// Follows links and tells nothing about the kind of entry: a plain file at this path gives true as
// well. A failing stat, for whatever reason, counts as not there.
bool metadata_readable(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The recogniser chosen in the settings (the defaults when the file is missing or unreadable).
AsrModelType selected_model_type() { return asr_model_type_from_settings(settings::load_ui_settings().asr_model_type); }

// Reads files' sizes, not their contents, so the answer is quick enough for a Direct command. A
// single missing file of one model makes need_download true with the same fixed figure as an empty
// cache.
Json check_model_status() {
  const AsrModelType type = selected_model_type();
  logging::debug(kTarget, fmt::format("[模型状态] 检查选中模型: {}", asr_model_type_name(type)));
  Json answer = Json::object();
  if (are_required_models_cached(type)) {
    logging::info(kTarget, "选中模型已缓存");
    answer["need_download"] = false;
    answer["total_size_mb"] = 0;
  } else {
    logging::info(kTarget, "检测到选中模型未缓存，需要下载");
    answer["need_download"] = true;
    answer["total_size_mb"] = kDownloadSizeMb;
  }
  return answer;
}

// Adds up two fixed folders, independent of the recogniser chosen in the settings. A folder that
// is not there adds nothing, so an empty cache answers 0 and not an error; a folder that is there
// but cannot be walked fails the whole call.
std::expected<uint64_t, std::string> modelscope_cache_size() {
  auto base = model_cache_base_dir();
  if (!base) return std::unexpected(std::string("无法获取用户主目录"));
  uint64_t total = 0;
  for (std::string_view id : {asr_model_id(AsrModelType::ParaformerChinese), kPuncModelId}) {
    const fs::path folder = *base / id;
    if (!metadata_readable(folder)) continue;
    auto size = dir_size(folder);
    if (!size) return std::unexpected(fmt::format("计算{}目录大小失败: {}", id, size.error()));
    total += *size;
  }
  return total;
}

std::expected<void, std::string> open_model_cache_dir() {
  auto base = model_cache_base_dir();
  if (!base) return std::unexpected(std::string("无法获取缓存路径"));
  std::error_code ec;
  // An existing folder is no error here. Creating it first lets the file manager open something
  // even before the first download.
  fs::create_directories(*base, ec);
  if (ec) return std::unexpected("创建缓存目录失败: " + io_error_text(ec));
  logging::info(kTarget, "打开模型缓存目录: " + base->string());
  if (auto started = platform::system::start_detached("xdg-open", {base->string()}); !started) {
    return std::unexpected("打开目录失败: " + started.error());
  }
  return {};
}

// What a person needs to fetch the selected models by hand: the cache folder and, for each
// model not complete there, its folder and the files missing or of the wrong size, each with
// its address on the hub.
std::expected<Json, std::string> manual_download_info(const DownloadSettings& settings) {
  auto base = model_cache_base_dir();
  if (!base) return std::unexpected(std::string("无法获取缓存路径"));
  const AsrModelType type = selected_model_type();
  Json models = Json::array();
  // Uses the selected recogniser, unlike the default download set, so the list matches what
  // check_model_status tests.
  for (std::string_view id : {asr_model_id(type), kPuncModelId, kVadModelId}) {
    // Complete models are left out, so an empty models array means nothing is left to fetch.
    if (is_model_cached(*base, id)) continue;
    const fs::path folder = *base / id;
    const auto names = model_file_names(id);
    const auto sizes = expected_file_sizes(id);
    Json files = Json::array();
    // names and sizes come from the same table in the same order, so index i speaks of one file in
    // both.
    for (size_t i = 0; i < names.size(); ++i) {
      std::error_code ec;
      const uint64_t length = fs::file_size(folder / names[i], ec);
      // The error is tested first because length holds no real size after a failure. With a listed
      // size only an exact match counts: the voice-activity model's config.yaml is complete at
      // 1215 bytes and listed again at 1214. A listed size of 0 would accept a file that is not
      // empty.
      const bool complete = !ec && (sizes[i] != 0 ? length == sizes[i] : length != 0);
      if (complete) continue;
      files.push_back(Json{{"name", names[i]}, {"url", model_file_url(settings.hub_root, id, names[i])}});
    }
    models.push_back(Json{{"id", std::string(id)}, {"folder", folder.string()}, {"files", std::move(files)}});
  }
  return Json{{"folder", base->string()}, {"models", std::move(models)}};
}

std::expected<std::string, std::string> download_model_by_type(AppHandle& app, AsrModelType type,
                                                               const DownloadSettings& settings) {
  const std::string_view id = asr_model_id(type);
  logging::info(kTarget, fmt::format("开始下载模型: {} -> {}", asr_model_type_name(type), id));
  // A fresh counter per command makes the progress of this model start at zero. It is atomic and
  // shared because the download runs on another thread pool.
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  // The total is the sum of the model's listed sizes, for example 238487604 bytes for the Chinese
  // recogniser, so it changes with the type.
  auto folder = download_model(&app, id, counter, expected_model_bytes(id), settings);
  if (!folder) return std::unexpected(folder.error());
  logging::info(kTarget, "模型下载成功: " + folder->string());
  return folder->string();
}

// The Chinese recogniser, the punctuation and the voice-activity model in a row, with
// one counter; the first failure ends it.
std::expected<std::vector<std::string>, std::string> download_default_models(AppHandle& app,
                                                                             const DownloadSettings& settings) {
  // One counter runs through the three models, so the bytes of the first are already in it when
  // the second starts. That is why each call gets the total of the whole set and not of its own
  // model.
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<std::string> folders;
  for (std::string_view id : default_model_ids()) {
    logging::info(kTarget, fmt::format("开始下载模型: {}", id));
    auto folder = download_model(&app, id, counter, kDefaultModelsTotalBytes, settings);
    // Models finished before the failure stay on disk, and a later call finds them complete and
    // skips them.
    if (!folder) return std::unexpected(folder.error());
    folders.push_back(folder->string());
    logging::info(kTarget, "模型下载成功: " + folders.back());
  }
  return folders;
}

// Blocking work: removing a model folder takes a while, and waits for a running download
// of the same model to end first.
std::expected<void, std::string> delete_asr_model(AppHandle& app, AsrModelType type) {
  // Refused before the lock is requested, so a recording user gets the answer at once and does not
  // wait for a download.
  if (app.state().is_recording.get()) return std::unexpected(std::string("正在录音中，无法删除模型"));
  auto base = model_cache_base_dir();
  if (!base) return std::unexpected(std::string("无法获取缓存路径"));
  const std::string_view id = asr_model_id(type);
  const fs::path folder = *base / id;
  // Named so that it lives to the end of the function; an unnamed result would unlock again at
  // once and let a download write into the folder during removal.
  const auto no_download_meanwhile = lock_model_folder(id);
  // Looked up after the lock is held, since a download or another deletion may have changed the
  // folder during the wait. The test is needed because remove_all reports no error for a path that
  // does not exist.
  if (!metadata_readable(folder)) return std::unexpected(std::string("模型目录不存在"));
  logging::info(kTarget, "删除模型目录: " + folder.string());
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected("删除模型失败: " + io_error_text(ec));
  logging::info(kTarget, fmt::format("模型已删除: {}", asr_model_type_name(type)));
  return {};
}

// Maps the helpers' plain error strings to the dispatcher's failure type; null_result does the
// same for helpers without a value and answers JSON null.
CommandResult text_result(const std::expected<std::string, std::string>& result) {
  if (!result) return std::unexpected(CommandFailure(result.error()));
  return Json(*result);
}

CommandResult null_result(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(CommandFailure(result.error()));
  return Json(nullptr);
}

}  // namespace

void register_commands(Dispatcher& d, DownloadSettings settings) {
  // The handlers outlive this call, so those that need the settings each hold a share of one
  // constant copy.
  const Settings shared = std::make_shared<const DownloadSettings>(std::move(settings));

  d.add("check_model_status", RunMode::Direct, [](CommandContext&) -> CommandResult { return check_model_status(); });
  d.add("get_modelscope_cache_size", RunMode::Direct, [](CommandContext&) -> CommandResult {
    auto size = modelscope_cache_size();
    if (!size) return std::unexpected(CommandFailure(size.error()));
    return Json(*size);
  });
  d.add("open_model_cache_dir", RunMode::Direct,
        [](CommandContext&) -> CommandResult { return null_result(open_model_cache_dir()); });
  d.add("get_manual_download_info", RunMode::Direct, [shared](CommandContext&) -> CommandResult {
    auto info = manual_download_info(*shared);
    if (!info) return std::unexpected(CommandFailure(info.error()));
    return *info;
  });
  d.add("download_model_by_type", RunMode::Blocking, [shared](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(model_type, AsrModelType, ctx, "modelType");
    return text_result(download_model_by_type(ctx.app, model_type, *shared));
  });
  d.add("download_all_models", RunMode::Blocking, [shared](CommandContext& ctx) -> CommandResult {
    auto folders = download_default_models(ctx.app, *shared);
    if (!folders) return std::unexpected(CommandFailure(folders.error()));
    return Json(*folders);
  });
  d.add("download_asr_model", RunMode::Blocking, [shared](CommandContext& ctx) -> CommandResult {
    auto folders = download_default_models(ctx.app, *shared);
    if (!folders) return std::unexpected(CommandFailure(folders.error()));
    // front() is valid because success means that each id of the default set has added its folder,
    // the recogniser's first.
    return Json(folders->front());
  });
  d.add("delete_asr_model", RunMode::Blocking, [](CommandContext& ctx) -> CommandResult {
    QUORIN_ARG(model_type, AsrModelType, ctx, "modelType");
    return null_result(delete_asr_model(ctx.app, model_type));
  });
}

}  // namespace quorin::model_cache
