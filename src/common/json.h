#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// JSON as the program reads and writes it. Records whose key order is given use
// `Json` (insertion order). Decoding errors read like "invalid type: string \"x\",
// expected a boolean" and "missing field `name`".
namespace quorin {

using Json = nlohmann::ordered_json;

// Whether a key that repeats is refused; `depth` is 1 for the members of the outermost
// object or array, 2 one level in, and so on. A repeat that is let through keeps its first
// place and its last value.
using RefuseRepeatedKey = std::function<bool(size_t depth, std::string_view key)>;

// Lets every repeated key through, as a generic value is read.
inline bool keep_repeated_key(size_t, std::string_view) { return false; }

// Arrays and objects nested deeper than this are a parse error ("recursion limit exceeded"),
// found before any of the value is built: copying, writing out or comparing a value recurses
// once per level, and thousands of levels overflow the stack. No record nests beyond a few.
inline constexpr size_t kMaxJsonDepth = 128;

// Parses a whole document strictly: no byte-order mark, no repeated key in any object (or
// only those that `refuse` names), nesting at most kMaxJsonDepth, nothing after the value.
// Errors name the line and column. Every text from outside the program is read through here.
std::expected<Json, std::string> parse_json_strict(std::string_view text, const RefuseRepeatedKey& refuse = {});
// The same reading into a value whose objects keep their keys sorted.
std::expected<nlohmann::json, std::string> parse_json_sorted(std::string_view text,
                                                             const RefuseRepeatedKey& refuse = {});

// Two-space pretty form without a final line feed.
std::string to_pretty_json(const Json& value);
// Compact form.
std::string to_compact_json(const Json& value);

// The shortest decimal text that reads back as the same 32-bit float, with ".0" kept on
// whole numbers: 1.0, 0.7, 0.6.
std::string f32_text(float value);

// A JSON number written as `f32_text` (0.7, not 0.699999988079071); null when not finite.
Json f32_json(float value);

// How a value that does not fit is named in an error: `string "x"`, "integer `5`", "map"...
std::string json_unexpected(const Json& value);
std::string json_invalid_type(const Json& value, std::string_view expected);

template <class T>
struct JsonDecoder;

template <class T>
std::expected<T, std::string> decode_json(const Json& value) {
  return JsonDecoder<T>::decode(value);
}

template <>
struct JsonDecoder<bool> {
  static std::expected<bool, std::string> decode(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(json_invalid_type(v, "a boolean"));
  }
};

template <>
struct JsonDecoder<std::string> {
  static std::expected<std::string, std::string> decode(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(json_invalid_type(v, "a string"));
  }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  else
    return "u64";
}
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JsonDecoder<T> {
  static std::expected<T, std::string> decode(const Json& v) {
    constexpr auto name = detail::int_name<T>();
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, name));
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const int64_t i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
        }
        return static_cast<T>(i);
      }
    }
    return std::unexpected(json_invalid_type(v, name));
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct JsonDecoder<T> {
  static std::expected<T, std::string> decode(const Json& v) {
    if (v.is_number()) return static_cast<T>(v.get<double>());
    return std::unexpected(json_invalid_type(v, sizeof(T) == 4 ? "f32" : "f64"));
  }
};

template <class T>
struct JsonDecoder<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = decode_json<T>(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct JsonDecoder<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(json_invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto decoded = decode_json<T>(item);
      if (!decoded) return std::unexpected(decoded.error());
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

template <>
struct JsonDecoder<Json> {
  static std::expected<Json, std::string> decode(const Json& v) { return v; }
};

// Reads the fields of one record, in field order. The first failure is kept; later reads do
// nothing. Built with its field count, it also reads the record from an array of its values
// in field order; otherwise only an object is a record. Unknown keys are skipped.
class JsonObjectReader {
 public:
  enum class ArrayForm {
    // Values missing at the end take the defaults of their fields; a required one fails.
    TrailingDefaults,
    // The array holds exactly one value per field.
    Exact,
  };

  // An object only.
  JsonObjectReader(const Json& value, std::string_view record_name);
  // An object, or an array of `field_count` values as `form` says.
  JsonObjectReader(const Json& value, std::string_view record_name, size_t field_count,
                   ArrayForm form = ArrayForm::TrailingDefaults);
  // The reader keeps a reference to the value: a temporary would be gone before the reads.
  JsonObjectReader(Json&&, std::string_view) = delete;
  JsonObjectReader(Json&&, std::string_view, size_t, ArrayForm = ArrayForm::TrailingDefaults) = delete;

  // A field that must be given. An absent `std::optional` field reads as absent instead.
  template <class T>
  JsonObjectReader& required(const char* key, T& out) {
    const Json* member = next_field(key);
    if (!ok()) return *this;
    if (member) {
      read_into(*member, out);
    } else if constexpr (is_optional<T>::value) {
      out.reset();
    } else {
      fail(missing(key));
    }
    return *this;
  }

  // A field that keeps the value already in `out` when it is missing.
  template <class T>
  JsonObjectReader& optional(const char* key, T& out) {
    if (const Json* member = next_field(key)) read_into(*member, out);
    return *this;
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  template <class T>
  void read_into(const Json& v, T& out) {
    auto decoded = decode_json<T>(v);
    if (!decoded) {
      fail(decoded.error());
      return;
    }
    out = std::move(*decoded);
  }
  // The member of the next field; null when it is not given or the reading has failed.
  const Json* next_field(const char* key);
  std::string missing(const char* key) const;
  std::string invalid_length() const;
  void fail(std::string message);

  const Json& value_;
  std::string record_;
  size_t field_count_ = 0;
  size_t index_ = 0;
  bool ok_ = true;
  std::string error_;
};

}  // namespace quorin
