/*
 * Words the errors of a configuration reader and finds the first key repeated in a mapping. The
 * duplicate check appends the position text of the second occurrence to its message, and an empty
 * path leaves out the prefix.
 */
#include "transcribe/runtime/yaml_reading.h"

#include <set>

#include <fmt/format.h>

namespace quorin::transcribe::runtime {

std::string yaml_position(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string yaml_kind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null: return "unit value";
    case YAML::NodeType::Scalar: return fmt::format("string \"{}\"", node.Scalar());
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "map";
    default: return "undefined";
  }
}

std::expected<void, std::string> check_duplicate_keys(const YAML::Node& node, const std::string& path) {
  if (!node.IsMap()) return {};
  std::set<std::string> seen;
  for (const auto& entry : node) {
    // Only scalar keys are compared; sequence or map keys are passed over.
    if (!entry.first.IsScalar()) continue;
    if (!seen.insert(entry.first.Scalar()).second) {
      return std::unexpected(fmt::format("{}duplicate entry with key \"{}\"{}", path.empty() ? "" : path + ": ",
                                         entry.first.Scalar(), yaml_position(entry.first)));
    }
  }
  return {};
}

}  // namespace quorin::transcribe::runtime
