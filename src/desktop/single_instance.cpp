#include "desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <glib-unix.h>

namespace quorin::desktop {
namespace {

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// The longest message and its line end: a peer that sends more is not one of ours.
constexpr std::size_t kMessageLimit = 16;

const char* text_of(SingleInstance::Message message) {
  return message == SingleInstance::Message::Toggle ? "toggle\n" : "show\n";
}

bool notify_primary(const std::filesystem::path& socket_path, SingleInstance::Message message) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string_view text = text_of(message);
    sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  ::close(fd);
  return sent;
}

}  // namespace

// A connection of a later launch whose message is still being read.
struct SingleInstance::Client {
  SingleInstance* owner;
  // Closed and forgotten once its message is read.
  int fd;
  unsigned watch_id = 0;
  std::string text;
};

std::optional<SingleInstance::Message> parse_instance_message(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text == "show") return SingleInstance::Message::Show;
  if (text == "toggle") return SingleInstance::Message::Toggle;
  return std::nullopt;
}

SingleInstance::~SingleInstance() {
  for (const auto& client : clients_) {
    g_source_remove(client->watch_id);
    ::close(client->fd);
  }
  if (watch_id_) g_source_remove(watch_id_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& dir, Message message) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = dir / "quorin.sock";
  const auto lock_path = dir / "quorin.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return self;
  ::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    self->role_ = Role::Secondary;
    self->delivered_ = notify_primary(self->socket_path_, message);
    return self;
  }
  self->lock_fd_ = fd;
  self->role_ = Role::Primary;
  self->open_socket();
  return self;
}

// Made as soon as the lock is ours: a launch during the start is taken into the socket's
// backlog and answered once the event loop listens.
void SingleInstance::open_socket() {
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr)) return;
  // We hold the lock, so a socket file left here belongs to a process that has ended.
  ::unlink(socket_path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const mode_t old = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old);
  if (!bound || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  ::chmod(socket_path_.c_str(), 0600);
  listen_fd_ = fd;
}

void SingleInstance::listen(std::function<void(Message)> on_message) {
  if (role_ != Role::Primary || listen_fd_ < 0 || watch_id_ != 0) return;
  on_message_ = std::move(on_message);
  watch_id_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<SingleInstance*>(data)->accept_client();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void SingleInstance::accept_client() {
  int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) return;
  // Only our own user can reach the socket (0600); the peer's uid is checked too.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(client);
    return;
  }
  // The message is read as it arrives, so that a slow peer never holds up the main loop.
  auto entry = std::make_unique<Client>(Client{this, client});
  entry->watch_id = g_unix_fd_add(
      client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* client = static_cast<Client*>(data);
        return client->owner->read_client(client) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      entry.get());
  clients_.push_back(std::move(entry));
}

bool SingleInstance::read_client(Client* client) {
  char buffer[kMessageLimit + 1];
  const ssize_t got = ::recv(client->fd, buffer, sizeof buffer, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (got > 0) client->text.append(buffer, static_cast<std::size_t>(got));
  const bool too_long = client->text.size() > kMessageLimit;
  if (got > 0 && !too_long && !client->text.ends_with('\n')) return true;
  const std::optional<Message> message = too_long ? std::nullopt : parse_instance_message(client->text);
  ::close(client->fd);
  std::erase_if(clients_, [client](const auto& c) { return c.get() == client; });
  if (message && on_message_) on_message_(*message);
  return false;
}

}  // namespace quorin::desktop
