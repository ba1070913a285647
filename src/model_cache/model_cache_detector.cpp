/*
 * Knows which files each model consists of and judges from names and sizes whether a model on disk
 * is complete. files_of picks a constant table by parts of the model id, and the name list, the
 * size list, the byte sum and is_model_cached all draw on it, so they cannot disagree.
 * are_required_models_cached applies that check to the recogniser and its two helper models. The
 * remaining functions find folders and measure them; checksums are not computed.
 */
#include "model_cache/model_cache_detector.h"

#include <sys/stat.h>

#include <array>
#include <numeric>
#include <span>

#include <fmt/format.h>

#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"

namespace quorin::model_cache {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorin_lib::model_cache::model_cache_detector";

// A size of 0 would mean that the size is not known; the checks then do without the exact
// comparison.
struct ModelFile {
  std::string_view name;
  uint64_t size;
};

// The order of the entries is the download order. A changed size makes an existing copy count as
// incomplete, so it is fetched again.
constexpr std::array<ModelFile, 6> kContextualFiles{{
    {"config.yaml", 2532},
    {"tokens.json", 93676},
    {"am.mvn", 11203},
    {"model_quant.onnx", 871251660},
    {"model_eb.onnx", 25618359},
    {"seg_dict", 8287834},
}};
constexpr std::array<ModelFile, 4> kEnglishFiles{{
    {"config.yaml", 2742},
    {"tokens.json", 170601},
    {"am.mvn", 11203},
    {"model_quant.onnx", 241696870},
}};
constexpr std::array<ModelFile, 4> kChineseFiles{{
    {"config.yaml", 2509},
    {"tokens.json", 93676},
    {"am.mvn", 11203},
    {"model_quant.onnx", 238380216},
}};
constexpr std::array<ModelFile, 3> kPunctuationFiles{{
    {"config.yaml", 810},
    {"tokens.json", 4207480},
    {"model_quant.onnx", 282752912},
}};
constexpr std::array<ModelFile, 4> kVadFiles{{
    {"config.yaml", 1215},
    {"am.mvn", 8040},
    {"configuration.json", 598},
    {"model_quant.onnx", 506744},
}};

// The kind is never stored: it follows from the id, the first matching test deciding.
std::span<const ModelFile> files_of(std::string_view id) {
  const auto has = [id](std::string_view part) { return id.find(part) != std::string_view::npos; };
  // Goes from special to general, since the contextual and the English id contain "paraformer"
  // too. The English id lacks "contextual" but has "en-16k" and stops at the second test; the
  // Chinese one has "zh-cn-16k" and falls through to the third. With the general test first, both
  // would get the Chinese table.
  if (has("paraformer") && has("contextual")) return kContextualFiles;
  if (has("paraformer") && has("en-16k")) return kEnglishFiles;
  if (has("paraformer")) return kChineseFiles;
  if (has("punc")) return kPunctuationFiles;
  if (has("vad")) return kVadFiles;
  // An empty span marks an id of no known kind; callers must not take it for a model without
  // files.
  return {};
}

// The error code overload keeps a failed lookup from throwing; such a path counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::optional<fs::path> model_cache_base_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache" / "modelscope" / "hub" / "models" / "iic";
}

std::string_view asr_model_id(AsrModelType type) {
  switch (type) {
    case AsrModelType::ParaformerEnglish: return "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx";
    case AsrModelType::ParaformerChineseContextual:
      return "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx";
    case AsrModelType::ParaformerChinese: break;
  }
  // Also the answer for a value outside the enum, in line with asr_model_type_name.
  return "speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx";
}

std::vector<std::string> model_file_names(std::string_view model_id) {
  std::vector<std::string> names;
  for (const auto& file : files_of(model_id)) names.emplace_back(file.name);
  return names;
}

std::vector<uint64_t> expected_file_sizes(std::string_view model_id) {
  std::vector<uint64_t> sizes;
  for (const auto& file : files_of(model_id)) sizes.push_back(file.size);
  return sizes;
}

uint64_t expected_model_bytes(std::string_view model_id) {
  const auto sizes = expected_file_sizes(model_id);
  // The start value sets the type of the sum; a plain 0 would add in int. For the voice-activity
  // model: 1215 + 8040 + 598 + 506744 = 516597.
  return std::accumulate(sizes.begin(), sizes.end(), uint64_t{0});
}

bool is_model_cached(const fs::path& base_dir, std::string_view model_id) {
  const fs::path folder = base_dir / model_id;
  if (!path_exists(folder)) {
    logging::debug(kTarget, fmt::format("模型目录不存在: {}", folder.string()));
    return false;
  }
  const auto files = files_of(model_id);
  // Without this test an unknown id would pass the loop below with nothing to check and count as
  // cached.
  if (files.empty()) {
    logging::warn(kTarget, fmt::format("未知的模型类型: {}", model_id));
    return false;
  }
  for (const auto& file : files) {
    const fs::path path = folder / file.name;
    if (!path_exists(path)) {
      logging::debug(kTarget, fmt::format("缺少文件: {}", path.string()));
      return false;
    }
    // stat follows links, so a linked model file is judged by the size of its target.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      logging::debug(kTarget, fmt::format("无法读取文件元数据: {}", path.string()));
      return false;
    }
    const auto length = static_cast<uint64_t>(st.st_size);
    // A file cut short by a broken download is caught here: 506000 bytes of the 506744-byte voice
    // model make the whole model incomplete.
    if (file.size != 0 && length != file.size) {
      logging::debug(kTarget, fmt::format("文件大小不匹配: {} (实际: {}, 预期: {})", file.name, length, file.size));
      return false;
    }
  }
  return true;
}

bool are_required_models_cached(AsrModelType model_type) {
  auto base = model_cache_base_dir();
  if (!base) {
    logging::warn(kTarget, "无法获取用户主目录");
    return false;
  }
  const std::string_view asr_id = asr_model_id(model_type);
  if (!is_model_cached(*base, asr_id)) {
    logging::info(kTarget, fmt::format("选中的 ASR 模型未缓存: {}", asr_id));
    return false;
  }
  if (!is_model_cached(*base, kPuncModelId)) {
    logging::info(kTarget, fmt::format("标点模型未缓存: {}", kPuncModelId));
    return false;
  }
  if (!is_model_cached(*base, kVadModelId)) {
    logging::info(kTarget, fmt::format("VAD 模型未缓存: {}", kVadModelId));
    return false;
  }
  return true;
}

std::expected<fs::path, std::string> get_model_dir(std::string_view model_id) {
  auto base = model_cache_base_dir();
  if (!base) return std::unexpected(std::string("无法获取缓存基础路径"));
  fs::path folder = *base / model_id;
  if (!path_exists(folder)) return std::unexpected(fmt::format("模型目录不存在: {}", model_id));
  return folder;
}

std::expected<uint64_t, std::string> dir_size(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return 0;
  fs::directory_iterator it(path, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error_text(ec));
    const fs::path& entry = it->path();
    std::error_code dir_ec;
    // Has its own error code, so that a dangling link does not disturb the iterator's. Such an
    // entry is no directory and goes on to lstat, which measures the link itself.
    if (fs::is_directory(entry, dir_ec)) {
      auto sub = dir_size(entry);
      // An error deep in the tree is handed up unchanged and discards the sums gathered so far.
      if (!sub) return sub;
      total += *sub;
      continue;
    }
    struct stat st{};
    if (::lstat(entry.c_str(), &st) != 0) return std::unexpected(io_error_text(errno));
    total += static_cast<uint64_t>(st.st_size);
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops before its own
  // test of ec can see the error. Without this line a partial sum would pass for the full size.
  if (ec) return std::unexpected(io_error_text(ec));
  return total;
}

// Gives a progress figure rather than an exact measure, so it has no way to report an error: an
// unreadable folder gives 0 and an unreadable entry adds nothing.
uint64_t model_dir_file_bytes(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // lstat does not follow links, so a link fails the regular-file test even when it points to a
    // file.
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace quorin::model_cache
