// user_cache.json as the account page reads it, and the record written back.
#include "common/json.h"
#include "fuzz_support.h"
#include "user/user_storage.h"

using namespace quorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = *user::user_cache_path();
  fuzz::put_file(path, fuzz::as_text(data, size));
  auto loaded = user::load_user_cache();
  if (!loaded) return 0;
  fuzz::require_round_trip(
      *loaded, [](const user::UserCache& cache) { return to_pretty_json(user::to_json(cache)); },
      user::parse_user_cache);
  return 0;
}
