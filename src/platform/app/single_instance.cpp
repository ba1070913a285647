/*
 * Lets one process per directory act as the primary, decided by a file lock, and lets later ones
 * wake it over a Unix socket. acquire settles the role, and a secondary tries the socket before it
 * returns; the primary must then call listen for such connections to reach on_notify. The
 * destructor gives up the lock last.
 */
#include "platform/app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <glib-unix.h>

namespace quorin::platform {
namespace {

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // sun_path must also hold the terminating NUL: with its 108 bytes on Linux, a 107-byte path fits
  // and a 108-byte one is refused.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

void notify_primary(const std::filesystem::path& socket_path) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char msg[] = "show\n";
    (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
  }
  ::close(fd);
}

}  // namespace

SingleInstance::~SingleInstance() {
  // The watch holds a raw pointer to this object, so it goes first. The socket file is removed
  // while the lock is still held; otherwise a new primary's socket could be deleted here.
  if (watch_id_) g_source_remove(watch_id_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& dir) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = dir / "quorin.sock";
  const auto lock_path = dir / "quorin.lock";
  // Close-on-exec matters: a flock lasts while any descriptor of the same open file remains, so a
  // child that inherited it would keep the lock taken.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return self;
  ::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    self->role_ = Role::Secondary;
    notify_primary(self->socket_path_);
    return self;
  }
  self->lock_fd_ = fd;
  self->role_ = Role::Primary;
  return self;
}

void SingleInstance::listen(std::function<void()> on_notify) {
  if (role_ != Role::Primary) return;
  on_notify_ = std::move(on_notify);
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr)) return;
  // We hold the lock, so a socket file left here belongs to a process that has ended.
  ::unlink(socket_path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // With this mask bind creates the socket as 0777 & ~0177 = 0600 from the start. The mask is
  // process-wide, so it is restored right after.
  const mode_t old = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old);
  if (!bound || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  ::chmod(socket_path_.c_str(), 0600);
  listen_fd_ = fd;
  watch_id_ = g_unix_fd_add(
      fd, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<SingleInstance*>(data);
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return G_SOURCE_CONTINUE;
        // Only our own user can reach the socket (0600); the peer's uid is checked too.
        ucred cred{};
        socklen_t len = sizeof cred;
        const bool same_user =
            ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
        ::close(client);
        // The text that was sent is not read; a connection from our own user is the whole signal.
        if (same_user && self->on_notify_) self->on_notify_();
        return G_SOURCE_CONTINUE;
      },
      this);
}

}  // namespace quorin::platform
