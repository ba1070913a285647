/*
 * Keeps one user record as pretty-printed JSON on disk. Saving, loading and clearing each resolve
 * the path first and pass its error on unchanged, while later failures get a prefix that names the
 * step. to_json and parse_user_cache must agree on the three keys, since a load reads back what a
 * save wrote.
 */
#include "user/user_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"

namespace quorin::user {

Json to_json(const UserCache& cache) {
  Json json = Json::object();
  json["userId"] = cache.user_id;
  json["email"] = cache.email;
  json["lastSyncTime"] = cache.last_sync_time;
  return json;
}

std::expected<UserCache, std::string> parse_user_cache(std::string_view text) {
  auto json = parse_json_strict(text);
  if (!json) return std::unexpected(json.error());
  UserCache out;
  JsonObjectReader reader(*json, "UserCache");
  // The reader's state is looked at once, after the last key, so a record with a missing key is
  // never returned half filled.
  reader.required("userId", out.user_id).required("email", out.email).required("lastSyncTime", out.last_sync_time);
  if (!reader.ok()) return std::unexpected(reader.error());
  return out;
}

std::expected<std::filesystem::path, std::string> user_cache_path() { return app_data_path(kUserCacheFileName); }

std::expected<void, std::string> save_user_cache(std::string_view user_id, std::string_view email,
                                                 const http_utils::UnixClock& now) {
  auto path = user_cache_path();
  if (!path) return std::unexpected(path.error());
  const UserCache cache{std::string(user_id), std::string(email), now()};
  if (auto written = replace_via_temporary(*path, to_pretty_json(to_json(cache)), ""); !written) {
    return std::unexpected("写入用户缓存失败: " + written.error());
  }
  logging::info(kStorageLogTarget, "[User Storage] 用户缓存已保存: email=" + cache.email);
  return {};
}

std::expected<UserCache, std::string> load_user_cache() {
  auto path = user_cache_path();
  if (!path) return std::unexpected(path.error());
  struct stat st;
  // Only ENOENT gets the text for a missing file. Another stat failure falls through to the read
  // below, whose error carries the read prefix.
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return std::unexpected(std::string("用户缓存不存在"));
  auto text = read_utf8_file(*path);
  if (!text) return std::unexpected("读取用户缓存失败: " + text.error());
  auto cache = parse_user_cache(*text);
  if (!cache) {
    logging::warn(kStorageLogTarget, "[User Storage] 解析用户缓存失败（可能是旧格式）: " + cache.error());
    return std::unexpected("解析用户缓存失败: " + cache.error());
  }
  return cache;
}

std::expected<void, std::string> clear_user_cache() {
  auto path = user_cache_path();
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0) {
    // errno is tested directly after unlink, before another call can change it. Clearing twice
    // therefore succeeds both times, the second time without a log line.
    if (errno == ENOENT) return {};
    return std::unexpected("删除用户缓存失败: " + io_error_text(errno));
  }
  logging::info(kStorageLogTarget, "[User Storage] 用户缓存已清除");
  return {};
}

}  // namespace quorin::user
