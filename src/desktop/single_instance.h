#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::desktop {

// One running instance per user: the first process holds an exclusive lock on
// `<dir>/quorin.lock` and listens on the Unix socket `<dir>/quorin.sock` (both 0600).
// A later process finds the lock taken, tells the first one over the socket and ends.
//
// A launch says what it wants in one line: "show" (show the window) or "toggle" (start or stop
// the recording). Only a peer of our own user is heard; anything else it sends is ignored.
class SingleInstance {
 public:
  enum class Role { Primary, Secondary, Unavailable };
  enum class Message { Show, Toggle };

  ~SingleInstance();

  // Takes the lock; as the secondary, sends `message` to the primary before returning.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& dir, Message message = Message::Show);

  Role role() const { return role_; }
  // As the secondary: whether the primary's socket took the message.
  bool delivered() const { return delivered_; }

  // As the primary: watches the socket on the GLib main context and calls `on_message`
  // there for every later launch, those that came since the lock was taken included.
  void listen(std::function<void(Message)> on_message);

 private:
  struct Client;
  SingleInstance() = default;
  void open_socket();
  void accept_client();
  // Reads what `client` sent; false once its message is complete and the client is gone.
  bool read_client(Client* client);

  Role role_ = Role::Unavailable;
  bool delivered_ = false;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_id_ = 0;
  std::filesystem::path socket_path_;
  std::function<void(Message)> on_message_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// The message of a launch's whole text ("show", "toggle", each with or without its line
// end); none for anything else.
std::optional<SingleInstance::Message> parse_instance_message(std::string_view text);

}  // namespace quorin::desktop
