#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "http_utils/token_storage.h"

// The cached copy of the signed-in user in "user_cache.json", so that the account page can
// show who is signed in without the network. Short file accesses, callable from any thread;
// writers replace the file whole, the last one winning.
namespace quorin::user {

inline constexpr const char* kStorageLogTarget = "quorin_lib::user::user_storage";
inline constexpr const char* kUserCacheFileName = "user_cache.json";

struct UserCache {
  std::string user_id;
  std::string email;
  int64_t last_sync_time = 0;  // seconds since 1970-01-01 UTC

  bool operator==(const UserCache&) const = default;
};

// {"userId", "email", "lastSyncTime"} in this order.
Json to_json(const UserCache& cache);
// All three keys required, others ignored.
std::expected<UserCache, std::string> parse_user_cache(std::string_view text);

// <app data>/user_cache.json, creating the application data directory when missing.
std::expected<std::filesystem::path, std::string> user_cache_path();

// Writes the record stamped with `now` through a temporary file and a rename.
std::expected<void, std::string> save_user_cache(std::string_view user_id, std::string_view email,
                                                 const http_utils::UnixClock& now = http_utils::unix_now);

// "用户缓存不存在" when there is no file; an unparsable one (an older format, say) is
// logged as such and fails.
std::expected<UserCache, std::string> load_user_cache();

// A missing file is success.
std::expected<void, std::string> clear_user_cache();

}  // namespace quorin::user
