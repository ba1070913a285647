#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "support/test_env.h"

namespace quorin::test {

// The URL-safe base64 form without padding that the parts of a login token use.
inline std::string base64_url(std::string_view bytes) {
  std::string text = base64::encode(bytes);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// A plain user_token.json as older versions wrote it, its token expiring at `exp` (by
// default in 2100): a signed-in user for the commands that need one.
inline void write_plain_token(const TempHome& home, int64_t exp = 4102444800) {
  const std::string payload = base64_url("{\"exp\":" + std::to_string(exp) + "}");
  write_text(home.data_dir() / "user_token.json",
             "{\"token\": \"eyJhbGciOiJIUzI1NiJ9." + payload + ".c2ln\", \"token_type\": \"Bearer\"}");
}

}  // namespace quorin::test
