// Answers of the account web API: the envelope with each payload type the account calls
// read, and the login token such an answer carries.
#include <cstdint>

#include "common/json.h"
#include "fuzz_support.h"
#include "http_utils/app_api_http.h"
#include "http_utils/token_storage.h"

using namespace quorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  (void)http_utils::parse_api_response<bool>(body);
  (void)http_utils::parse_api_response<std::string>(body);
  if (auto envelope = http_utils::parse_api_response<Json>(body); envelope && envelope->data) {
    (void)to_compact_json(*envelope->data);
  }
  (void)http_utils::is_token_expired(body, 1'700'000'000);
  return 0;
}
