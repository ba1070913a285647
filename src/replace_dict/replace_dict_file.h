#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/app_state.h"

namespace quorin::replace_dict {

// Reads `postprocess.json`: the exact file form first, and when that fails any JSON
// document, keeping what fits. A missing file is an empty dictionary; nothing is created.
std::expected<ReplaceDictConfig, std::string> load_replace_dict_file(const std::filesystem::path& path);

// The readings of a file's text, exposed for tests.
std::expected<ReplaceDictConfig, std::string> read_strict(std::string_view text);
std::expected<ReplaceDictConfig, std::string> read_lenient(std::string_view text);

// The record as one JSON object: `case_insensitive`, then `replace_map` in dictionary order.
Json replace_dict_to_json(const ReplaceDictConfig& config);

// The file form: two-space pretty JSON, rules in dictionary order, no final line feed.
std::string serialize_replace_dict(const ReplaceDictConfig& config);

// Writes the dictionary through `postprocess.json.tmp` beside it and a rename, creating the
// folder. A failed rename leaves the temporary file in place.
std::expected<void, std::string> save_replace_dict_file(const std::filesystem::path& path,
                                                        const ReplaceDictConfig& config);

}  // namespace quorin::replace_dict
