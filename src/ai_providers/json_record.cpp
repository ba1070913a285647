/*
 * Writes 32-bit floats in their shortest form and reads records that come as a JSON object or
 * array. RecordReader checks the overall shape when constructed; each field() call then takes the
 * next index, and the first error turns later calls into no-ops. Callers must name the fields in
 * record order, since an array has only positions.
 */
#include "ai_providers/json_record.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace quorin::ai_providers {

std::string f32_text(float value) {
  // fmt writes the shortest text that reads back as the same float.
  std::string text = fmt::format("{}", value);
  // "1" becomes "1.0", while "1e+20" already reads as a float. The isfinite test keeps "inf" and
  // "nan" from gaining a ".0".
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

Json f32_json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  // The double nearest to the float's shortest text is written back as that same text.
  return Json(std::strtod(f32_text(value).c_str(), nullptr));
}

std::expected<Json, std::string> parse_json_value(std::string_view text) {
  return parse_json_strict(text, keep_repeated_key);
}

// Keeps a reference to `value`, so the JSON must outlive the reader. With a field_count of 3,
// TrailingDefaults lets arrays of 0 to 3 values through and Exact only those of 3.
RecordReader::RecordReader(const Json& value, std::string_view record, size_t field_count, ArrayForm form)
    : value_(value), record_(record), field_count_(field_count) {
  if (value.is_array()) {
    const bool too_long = value.size() > field_count;
    const bool too_short = form == ArrayForm::Exact && value.size() < field_count;
    if (too_long || too_short) error_ = invalid_length();
    return;
  }
  if (!value.is_object()) error_ = json_invalid_type(value, fmt::format("struct {}", record_));
}

std::string RecordReader::invalid_length() const {
  return fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(), record_, field_count_);
}

RecordReader& RecordReader::field(const char* key, bool required,
                                  const std::function<std::expected<void, std::string>(const Json&)>& read) {
  const size_t index = index_++;
  if (!ok()) return *this;
  const Json* member = nullptr;
  if (value_.is_array()) {
    if (index < value_.size()) member = &value_[index];
  } else if (auto it = value_.find(key); it != value_.end()) {
    member = &*it;
  }
  if (!member) {
    // An array has no key to name, so a required value missing at its end is reported as a wrong
    // length.
    if (required) error_ = value_.is_array() ? invalid_length() : fmt::format("missing field `{}`", key);
    return *this;
  }
  // ok() goes by whether the error text is empty, so `read` must return a non-empty text when it
  // fails.
  if (auto done = read(*member); !done) error_ = done.error();
  return *this;
}

}  // namespace quorin::ai_providers
