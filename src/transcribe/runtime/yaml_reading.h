#pragma once

#include <expected>
#include <string>

#include <yaml-cpp/yaml.h>

// Shared pieces of the model configuration readers: error wording in the style of the
// YAML reader the model files were written for, and the repeated-key check yaml-cpp lacks.
namespace quorin::transcribe::runtime {

// " at line L column C" for a node read from text, else empty.
std::string yaml_position(const YAML::Node& node);

// How a value is named in an error: `unit value`, `string "x"`, `sequence`, `map`.
std::string yaml_kind(const YAML::Node& node);

// A key given twice in one mapping is an error ("path: duplicate entry with key ..."); yaml-cpp
// keeps every entry, so the repetition is still visible here. Not a mapping: nothing to check.
std::expected<void, std::string> check_duplicate_keys(const YAML::Node& node, const std::string& path);

}  // namespace quorin::transcribe::runtime
