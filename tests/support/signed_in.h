#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/base64.h"
#include "support/test_env.h"

namespace quorin::test {

// A plain user_token.json as older versions wrote it, its token expiring at `exp` (by
// default in 2100): a signed-in user for the commands that need one.
inline void write_plain_token(const TempHome& home, int64_t exp = 4102444800) {
  std::string payload = base64::encode("{\"exp\":" + std::to_string(exp) + "}");
  std::replace(payload.begin(), payload.end(), '+', '-');
  std::replace(payload.begin(), payload.end(), '/', '_');
  payload.erase(payload.find_last_not_of('=') + 1);
  write_text(home.data_dir() / "user_token.json",
             "{\"token\": \"eyJhbGciOiJIUzI1NiJ9." + payload + ".c2ln\", \"token_type\": \"Bearer\"}");
}

}  // namespace quorin::test
