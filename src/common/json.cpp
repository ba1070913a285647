#include "common/json.h"

#include <set>

namespace quorin {
namespace {

// Builds the document while refusing a key that repeats within one object.
class StrictSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictSax(Json& root, const RefuseRepeatedKey& refuse) : root_(root), refuse_(refuse) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    Json* obj = add_container(Json::object());
    stack_.push_back(obj);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second && (!refuse_ || refuse_(stack_.size(), k))) {
      duplicate_ = k;
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* arr = add_container(Json::array());
    stack_.push_back(arr);
    keys_.emplace_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_ = ex.what();
    return false;
  }

  std::string duplicate_;
  std::string error_;
  std::size_t error_position_ = 0;

 private:
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_object()) {
      auto& slot = top[pending_key_];
      slot = std::move(value);
      return &slot;
    }
    top.push_back(std::move(value));
    return &top.back();
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }
  Json* add_container(Json value) { return place(std::move(value)); }

  Json& root_;
  const RefuseRepeatedKey& refuse_;
  std::vector<Json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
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

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text, const RefuseRepeatedKey& refuse) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  Json root;
  StrictSax sax(root, refuse);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (ok) return root;
  if (!sax.duplicate_.empty()) return std::unexpected(fmt::format("duplicate key `{}`", sax.duplicate_));
  // The reported position is just past the last character read; name that character.
  const size_t last = sax.error_position_ > 0 ? sax.error_position_ - 1 : 0;
  return std::unexpected(fmt::format("{} at {}", short_reason(sax.error_), line_column(text, last)));
}

std::string to_pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string to_compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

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

JsonObjectReader::JsonObjectReader(const Json& value, std::string_view record_name) {
  if (!value.is_object()) {
    fail(json_invalid_type(value, fmt::format("struct {}", record_name)));
    return;
  }
  object_ = &value;
}

void JsonObjectReader::fail(std::string message) {
  if (!ok_) return;
  ok_ = false;
  error_ = std::move(message);
}

}  // namespace quorin
