/*
 * Puts HTTP status codes and reply bodies into readable text. `decode_body_text` settles the
 * encoding in a fixed order, first a byte-order mark, then the charset of the Content-Type, then
 * UTF-8. Other encodings are converted through iconv, whose descriptor is opened and closed within
 * each conversion, so nothing is carried from one body to the next. Input that does not decode is
 * replaced, not reported, so callers always get a string.
 */
#include "ai_optimizer/http_text.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/unicode.h"

namespace quorin::ai_optimizer {
namespace {

// Searched from the front by `status_text`, so the numeric order is for readers only; were a code
// listed twice, the first entry would win.
constexpr std::pair<long, const char*> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// U+FFFD in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because `tolower` is undefined for negative values, which
  // bytes from 0x80 up are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The "charset" parameter of a Content-Type, lower-cased and unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  // Starts at the first semicolon, so the media type is skipped. Each round takes the piece up to
  // the next semicolon: `text/html; charset="GBK"` gives the parameter `charset="GBK"` and the
  // result `gbk`. The first charset found wins.
  size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const size_t end = content_type.find(';', start + 1);
    std::string_view param = trim_blanks(
        content_type.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim_blanks(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_blanks(param.substr(eq + 1));
      // The size test keeps a lone quote from being taken as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lower(value);
    }
    start = end;
  }
  return {};
}

std::string utf8_lossy(std::string_view bytes) { return unicode::to_valid_utf8(bytes); }

// Labels that browsers read as another encoding than iconv would.
std::string iconv_name(const std::string& label) {
  // Windows-1252 differs from ISO-8859-1 in 0x80 to 0x9F: byte 0x93 is a curly quote in the one
  // and a control character in the other.
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii") return "WINDOWS-1252";
  // GBK extends GB2312, so text that keeps to the smaller set decodes the same.
  if (label == "gb2312" || label == "x-gbk") return "GBK";
  return label;
}

// The bytes converted to UTF-8, undecodable bytes replaced; none when iconv does not know
// the encoding.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& encoding) {
  iconv_t cd = ::iconv_open("UTF-8", encoding.c_str());
  // `iconv_open` reports failure as -1 cast to the handle type, not as null.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // iconv's signature wants a non-const pointer, but it only moves the pointer and does not write
  // to the input.
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* o = buffer;
    size_t o_left = sizeof buffer;
    const size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<size_t>(o - buffer));
    // E2BIG only says that the 4096-byte buffer is full. `in` and `in_left` have already moved
    // past what was converted, so the next round goes on from there with an empty buffer.
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    // One mark for either kind of failure. After an invalid sequence the loop skips one byte,
    // which guarantees progress, and resets the converter; a sequence cut off at the end has
    // nothing left to resume with.
    out += kReplacement;
    if (errno != EILSEQ) break;  // a sequence cut off at the end
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // A call without input writes out whatever the converter still holds back, so it has to come
  // before the close.
  char* o = buffer;
  size_t o_left = sizeof buffer;
  ::iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer, static_cast<size_t>(o - buffer));
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::string status_text(long code) {
  auto it = std::find_if(std::begin(kReasons), std::end(kReasons), [code](const auto& r) { return r.first == code; });
  return fmt::format("{} {}", code, it == std::end(kReasons) ? "<unknown status code>" : it->second);
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  // The mark is cut off, so the byte order has to be given by the encoding name: LE here, BE for
  // the reversed mark below.
  if (body.starts_with("\xFF\xFE")) return convert_to_utf8(body.substr(2), "UTF-16LE").value_or(std::string());
  if (body.starts_with("\xFE\xFF")) return convert_to_utf8(body.substr(2), "UTF-16BE").value_or(std::string());
  const std::string charset = charset_of(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(body);
  // An encoding iconv does not know yields no value, and the body is then read as UTF-8 with
  // invalid bytes replaced.
  if (auto converted = convert_to_utf8(body, iconv_name(charset))) return std::move(*converted);
  return utf8_lossy(body);
}

}  // namespace quorin::ai_optimizer
