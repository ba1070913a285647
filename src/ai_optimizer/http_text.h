#pragma once

#include <string>
#include <string_view>

// How an HTTP reply is put into words: its status line and its body as text.
namespace quorin::ai_optimizer {

// The code, a blank and the standard reason phrase: "500 Internal Server Error"; a code
// without one reads "299 <unknown status code>".
std::string status_text(long code);

// The body decoded as UTF-8 text from the character set that the Content-Type names
// (UTF-8 when it names none or one that is not known). A byte-order mark decides over the
// header and is dropped; bytes that do not decode become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace quorin::ai_optimizer
