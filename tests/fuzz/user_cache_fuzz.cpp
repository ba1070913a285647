// user_cache.json as the account page reads it, and the record written back.
#include <cstdlib>

#include "common/json.h"
#include "fuzz_support.h"
#include "user/user_storage.h"

using namespace quorin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = *user::user_cache_path();
  fuzz::put_file(path, fuzz::as_text(data, size));
  auto loaded = user::load_user_cache();
  if (!loaded) return 0;
  auto again = user::parse_user_cache(to_pretty_json(user::to_json(*loaded)));
  if (!again || *again != *loaded) std::abort();
  return 0;
}
