#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace quorin::platform {

// One running instance per user: the first process holds an exclusive lock on
// `<dir>/quorin.lock` and listens on the Unix socket `<dir>/quorin.sock` (both 0600).
// A later process finds the lock taken, tells the first one over the socket and ends.
class SingleInstance {
 public:
  enum class Role { Primary, Secondary, Unavailable };

  ~SingleInstance();

  // Takes the lock; as the secondary, notifies the primary before returning.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& dir);

  Role role() const { return role_; }

  // As the primary: watches the socket on the GLib main context and calls `on_notify`
  // there for every later launch.
  void listen(std::function<void()> on_notify);

 private:
  SingleInstance() = default;
  Role role_ = Role::Unavailable;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_id_ = 0;
  std::filesystem::path socket_path_;
  std::function<void()> on_notify_;
};

}  // namespace quorin::platform
