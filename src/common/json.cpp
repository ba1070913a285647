#include "common/json.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <unordered_map>

namespace quorin {
namespace {

// A character iterator over the text that keeps the place the reader has reached, so that a
// refusal the handler makes itself can name its line and column.
class TrackedChar {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedChar(const char* at, const char** reached) : at_(at), reached_(reached) {}
  reference operator*() const { return *at_; }
  TrackedChar& operator++() {
    *reached_ = ++at_;
    return *this;
  }
  TrackedChar operator++(int) {
    TrackedChar before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedChar& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

std::string line_column(std::string_view text, size_t position) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < position && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." -> "syntax error ..."
std::string short_reason(const std::string& what) {
  auto pos = what.find(": ");
  return pos == std::string::npos ? what : what.substr(pos + 2);
}

// nlohmann's id of the error "number overflow parsing '...'".
constexpr int kNumberOverflow = 406;

// Builds the document while refusing a key that repeats within one object and a level of
// nesting past kMaxJsonDepth; the deep level is refused before it is added.
template <class Value>
class StrictSax {
 public:
  using number_integer_t = typename Value::number_integer_t;
  using number_unsigned_t = typename Value::number_unsigned_t;
  using number_float_t = typename Value::number_float_t;
  using string_t = typename Value::string_t;
  using binary_t = typename Value::binary_t;

  StrictSax(Value& root, const RefuseRepeatedKey& refuse, const char* begin, const char* const* reached)
      : root_(root), refuse_(refuse), begin_(begin), reached_(reached) {}

  bool null() { return add(Value(nullptr)); }
  bool boolean(bool v) { return add(Value(v)); }
  bool number_integer(number_integer_t v) { return add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Value(v)); }
  bool string(string_t& v) { return add(Value(std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(string_t& k) {
    bool fresh = true;
    if constexpr (kKeyTable) {
      const auto [seen, added] = keys_.back().try_emplace(k, stack_.back()->size());
      fresh = added;
      pending_slot_ = fresh ? kNewMember : seen->second;
    } else {
      fresh = !stack_.back()->contains(k);
    }
    if (!fresh && (!refuse_ || refuse_(stack_.size(), k))) {
      duplicate_ = k;
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    // A number past the range of a double ("1e400") names itself, which may be long.
    error_ = ex.id == kNumberOverflow ? std::string("number out of range") : short_reason(ex.what());
    return false;
  }

  std::string duplicate_;
  std::string error_;
  std::size_t error_position_ = 0;

 private:
  Value* place(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_object()) {
      if constexpr (kKeyTable) {
        // The members are a vector searched from the front; `top[key]` would make reading
        // an object quadratic in its keys. The key table already says where each one goes.
        auto& members = top.template get_ref<typename Value::object_t&>();
        if (pending_slot_ == kNewMember) {
          members.emplace_back(std::move(pending_key_), std::move(value));
          return &members.back().second;
        }
        auto& slot = (members.begin() + static_cast<std::ptrdiff_t>(pending_slot_))->second;
        slot = std::move(value);
        return &slot;
      } else {
        auto& slot = top[pending_key_];
        slot = std::move(value);
        return &slot;
      }
    }
    top.push_back(std::move(value));
    return &top.back();
  }
  bool add(Value value) {
    place(std::move(value));
    return true;
  }
  bool open(Value container) {
    if (stack_.size() == kMaxJsonDepth) {
      error_ = "recursion limit exceeded";
      // Just past the bracket that opens one level too many.
      error_position_ = static_cast<std::size_t>(*reached_ - begin_);
      return false;
    }
    stack_.push_back(place(std::move(container)));
    if constexpr (kKeyTable) keys_.emplace_back();
    return true;
  }
  bool close() {
    stack_.pop_back();
    if constexpr (kKeyTable) keys_.pop_back();
    return true;
  }

  Value& root_;
  const RefuseRepeatedKey& refuse_;
  const char* begin_;
  const char* const* reached_;
  std::vector<Value*> stack_;
  // Where a key not seen before in its object goes.
  static constexpr size_t kNewMember = static_cast<size_t>(-1);
  // Members in insertion order are found through a table of their keys; sorted ones are
  // found in their own object.
  static constexpr bool kKeyTable = std::is_same_v<Value, Json>;
  // Per open object: each key and the place of its member.
  std::vector<std::unordered_map<std::string, size_t>> keys_;
  std::string pending_key_;
  size_t pending_slot_ = kNewMember;
};

template <class Value>
std::expected<Value, std::string> parse_document(std::string_view text, const RefuseRepeatedKey& refuse) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  Value root;
  const char* const begin = text.data();
  const char* reached = begin;
  StrictSax<Value> sax(root, refuse, begin, &reached);
  const bool ok = Value::sax_parse(TrackedChar(begin, &reached), TrackedChar(begin + text.size(), &reached), &sax,
                                   nlohmann::detail::input_format_t::json, true, false);
  if (ok) return root;
  if (!sax.duplicate_.empty()) return std::unexpected(fmt::format("duplicate key `{}`", sax.duplicate_));
  // The reported position is just past the last character read; name that character.
  const size_t last = sax.error_position_ > 0 ? sax.error_position_ - 1 : 0;
  return std::unexpected(fmt::format("{} at {}", sax.error_, line_column(text, last)));
}

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text, const RefuseRepeatedKey& refuse) {
  return parse_document<Json>(text, refuse);
}

std::expected<nlohmann::json, std::string> parse_json_sorted(std::string_view text, const RefuseRepeatedKey& refuse) {
  return parse_document<nlohmann::json>(text, refuse);
}

std::string to_pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string to_compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string f32_text(float value) {
  // fmt writes the shortest text that reads back as the same float.
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

Json f32_json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  // The double nearest to the float's shortest text is written back as that same text.
  return Json(std::strtod(f32_text(value).c_str(), nullptr));
}

std::string json_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: {
      std::string num = Json(v).dump();
      return fmt::format("floating point `{}`", num);
    }
    case Json::value_t::string: return fmt::format("string {}", Json(v.get<std::string>()).dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string json_invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_unexpected(value), expected);
}

JsonObjectReader::JsonObjectReader(const Json& value, std::string_view record_name)
    : value_(value), record_(record_name) {
  if (!value.is_object()) fail(json_invalid_type(value, fmt::format("struct {}", record_)));
}

JsonObjectReader::JsonObjectReader(const Json& value, std::string_view record_name, size_t field_count, ArrayForm form)
    : value_(value), record_(record_name), field_count_(field_count) {
  if (value.is_array()) {
    const bool too_long = value.size() > field_count;
    const bool too_short = form == ArrayForm::Exact && value.size() < field_count;
    if (too_long || too_short) fail(invalid_length());
    return;
  }
  if (!value.is_object()) fail(json_invalid_type(value, fmt::format("struct {}", record_)));
}

const Json* JsonObjectReader::next_field(const char* key) {
  const size_t index = index_++;
  if (!ok()) return nullptr;
  if (value_.is_array()) return index < value_.size() ? &value_[index] : nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

std::string JsonObjectReader::missing(const char* key) const {
  return value_.is_array() ? invalid_length() : fmt::format("missing field `{}`", key);
}

std::string JsonObjectReader::invalid_length() const {
  return fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(), record_, field_count_);
}

void JsonObjectReader::fail(std::string message) {
  if (!ok_) return;
  ok_ = false;
  error_ = std::move(message);
}

}  // namespace quorin
