#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json.h"

// Reading and writing helpers for the AI records (provider catalogue, AI settings, chat
// replies), whose rules go beyond what `JsonObjectReader` covers: each record may also come
// as an array of its values in field order, and a 32-bit float is written in its own
// shortest form.
namespace quorin::ai_providers {

// The shortest decimal text that reads back as the same 32-bit float, with ".0" kept on
// whole numbers: 1.0, 0.7, 0.6.
std::string f32_text(float value);

// A JSON number written as `f32_text` (0.7, not 0.699999988079071); null when not finite.
Json f32_json(float value);

// A whole document as a generic value: a key given twice keeps its last value; a byte-order
// mark or anything but white space after the value fails.
std::expected<Json, std::string> parse_json_value(std::string_view text);

// Reads the fields of one record, in field order, from an object (by key; unknown keys are
// skipped) or from an array of the values in field order. The first failure is kept; later
// fields do nothing.
class RecordReader {
 public:
  enum class ArrayForm {
    // Values missing at the end take the defaults of their fields; a required one fails.
    TrailingDefaults,
    // The array holds exactly one value per field.
    Exact,
  };

  RecordReader(const Json& value, std::string_view record, size_t field_count,
               ArrayForm form = ArrayForm::TrailingDefaults);

  // A field that must be given. An absent `std::optional` field reads as absent instead.
  template <class T>
  RecordReader& required(const char* key, T& out) {
    return field(key, !is_optional<T>::value, [&out](const Json& v) { return assign(v, out); });
  }

  // A field that keeps the value already in `out` when it is missing.
  template <class T>
  RecordReader& optional(const char* key, T& out) {
    return field(key, false, [&out](const Json& v) { return assign(v, out); });
  }

  RecordReader& field(const char* key, bool required,
                      const std::function<std::expected<void, std::string>(const Json&)>& read);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  template <class T>
  static std::expected<void, std::string> assign(const Json& v, T& out) {
    auto decoded = decode_json<T>(v);
    if (!decoded) return std::unexpected(decoded.error());
    out = std::move(*decoded);
    return {};
  }
  std::string invalid_length() const;

  const Json& value_;
  std::string record_;
  size_t field_count_;
  size_t index_ = 0;
  std::string error_;
};

}  // namespace quorin::ai_providers
