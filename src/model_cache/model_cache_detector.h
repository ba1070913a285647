#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_cache/asr_model_type.h"

// The catalogue of the model cache (the model hub's own layout under $HOME) and its
// completeness checks. Stateless: every call reads the file system anew.
namespace quorin::model_cache {

inline constexpr std::string_view kPuncModelId = "punc_ct-transformer_zh-cn-common-vocab272727-onnx";
inline constexpr std::string_view kVadModelId = "speech_fsmn_vad_zh-cn-16k-common-onnx";

// $HOME/.cache/modelscope/hub/models/iic, or none when the home folder is unknown.
// Creates nothing.
std::optional<std::filesystem::path> model_cache_base_dir();

// The model id (folder name) of a recogniser.
std::string_view asr_model_id(AsrModelType type);

// The files a model of this id must hold and their exact sizes, in the same order; both
// empty for an id of no known kind.
std::vector<std::string> model_file_names(std::string_view model_id);
std::vector<uint64_t> expected_file_sizes(std::string_view model_id);

// The sum of `expected_file_sizes`.
uint64_t expected_model_bytes(std::string_view model_id);

// True when every listed file lies in base_dir/model_id at its exact size. Other files
// are ignored. Every problem gives false, with at most one log line saying why.
bool is_model_cached(const std::filesystem::path& base_dir, std::string_view model_id);

// True when the recogniser of this type, the punctuation model and the voice-activity
// model are all complete (checked in that order, stopping at the first that is not).
bool are_required_models_cached(AsrModelType model_type);

// The model's folder when something exists there; its contents are not checked.
std::expected<std::filesystem::path, std::string> get_model_dir(std::string_view model_id);

// Total length of all files below `path` (0 when it is not a directory); the first I/O
// error ends the walk.
std::expected<uint64_t, std::string> dir_size(const std::filesystem::path& path);

// Byte sum of the regular files directly in `folder` (links and sub-folders not
// counted). Errors are skipped.
uint64_t model_dir_file_bytes(const std::filesystem::path& folder);

}  // namespace quorin::model_cache
