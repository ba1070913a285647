/*
 * Frames messages for sway's IPC socket and reads the JSON that comes back. A command goes through
 * run_command() to request(), which sends one framed message and then receives until a message of
 * the same type arrives. receive() reads a fixed-size header first, because only the header tells
 * how many payload bytes follow. The functions that take a tree or a reply hold no state and work
 * on text alone. They parse without exceptions: text that is no JSON becomes a value that is
 * neither object nor array, and the type checks turn it into an empty result or an error.
 */
#include "platform/wayland/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorin::platform::wayland {
namespace {

// Six bytes, which with the two 4-byte numbers after it make up the 14 of kSwayHeaderBytes.
constexpr std::string_view kMagic = "i3-ipc";
constexpr const char* kClosed = "sway 的 IPC 连接已断开";

// Reads exactly `size` bytes before `deadline`.
std::expected<std::string, std::string> read_exactly(int fd, size_t size,
                                                     std::chrono::steady_clock::time_point deadline) {
  // The deadline is a point in time, not a duration per read, so a peer that sends its bytes one
  // by one cannot stretch the wait. A size of 0 returns an empty string at once without looking at
  // the clock, which is how a message without payload completes.
  std::string data(size, '\0');
  size_t done = 0;
  while (done < size) {
    // The rest is cut to whole milliseconds, so 0.9 ms left counts as 0 and ends the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("sway 没有回应");
    pollfd in{fd, POLLIN, 0};
    const int ready = poll(&in, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check reports it.
    if (ready <= 0) continue;
    const ssize_t n = recv(fd, data.data() + done, size - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A recv of 0 bytes means that the peer has closed its end.
    if (n <= 0) return std::unexpected(kClosed);
    done += static_cast<size_t>(n);
  }
  return data;
}

// The node with `focused` set, in `node` or below it (tiled and floating children alike).
const nlohmann::json* focused_node(const nlohmann::json& node, int depth) {
  // sway's trees are a few levels deep; a deeper one is no reply of sway's.
  if (!node.is_object() || depth > 64) return nullptr;
  // The search goes depth first, a node before its children, and the first hit wins. The pointer
  // returned leads into the parsed document, so the caller must keep that document alive while
  // using it.
  if (node.value("focused", false)) return &node;
  for (const char* children : {"nodes", "floating_nodes"}) {
    const auto list = node.find(children);
    if (list == node.end() || !list->is_array()) continue;
    for (const auto& child : *list)
      if (const auto* found = focused_node(child, depth + 1)) return found;
  }
  return nullptr;
}

// The children of `node`, tiled and floating, in sway's focus order: the most recently
// focused first, any the `focus` list leaves out after them.
std::vector<const nlohmann::json*> children_in_focus_order(const nlohmann::json& node) {
  // The pointers lead into `node` and are valid only as long as it is.
  std::vector<const nlohmann::json*> children;
  for (const char* key : {"nodes", "floating_nodes"}) {
    const auto list = node.find(key);
    if (list == node.end() || !list->is_array()) continue;
    for (const auto& child : *list)
      if (child.is_object()) children.push_back(&child);
  }
  const auto focus = node.find("focus");
  if (focus == node.end() || !focus->is_array()) return children;
  // The rank is the child's place in `focus`; a child not listed there, or without an integer id,
  // gets the list's size and so sorts last. With `focus` [7, 5] and children 5, 6, 7 the ranks are
  // 1, 2, 0 and the order becomes 7, 5, 6.
  const auto rank = [&](const nlohmann::json* child) {
    const auto id = child->find("id");
    if (id == child->end() || !id->is_number_integer()) return focus->size();
    const auto at = std::find(focus->begin(), focus->end(), *id);
    return static_cast<size_t>(at - focus->begin());
  };
  // Stable, so that children of equal rank, the unlisted ones, keep the order they were collected
  // in, tiled before floating.
  std::stable_sort(children.begin(), children.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });
  return children;
}

// None for a missing key and for a value of another type, null included, so callers need no check
// of their own.
std::optional<long long> integer(const nlohmann::json& node, const char* key) {
  const auto it = node.find(key);
  if (it == node.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// The most recently focused window in `node` or below it whose process is not `pid`.
std::optional<long long> last_focused_other(const nlohmann::json& node, long long pid, int depth) {
  if (depth > 64) return std::nullopt;
  // The scratchpad's hidden output holds no window the user was typing into.
  if (node.value("type", "") == "output" && node.value("name", "") == "__i3") return std::nullopt;
  const auto children = children_in_focus_order(node);
  // A node without children is either a window or an empty container. Only one with a pid, an id
  // and one of the two window keys counts as a window, which keeps an empty workspace from being
  // chosen.
  if (children.empty()) {
    const auto owner = integer(node, "pid");
    const auto id = integer(node, "id");
    if (owner && id && *owner != pid && (node.contains("app_id") || node.contains("window_properties"))) return id;
    return std::nullopt;
  }
  // Goes down the most recently focused child first and falls back to the next when that branch
  // holds nothing but windows of `pid`. For pid 100 and a workspace with `focus` [12, 9], where 12
  // belongs to 100 and 9 to 200, the branch of 12 yields none and 9 is the answer.
  for (const auto* child : children)
    if (auto found = last_focused_other(*child, pid, depth + 1)) return found;
  return std::nullopt;
}

}  // namespace

std::optional<long long> window_to_refocus_in_tree(std::string_view tree, long long pid,
                                                   std::span<const std::string> titles) {
  const auto root = nlohmann::json::parse(tree, nullptr, false);
  const nlohmann::json* focused = focused_node(root, 0);
  // A focused node without a pid, such as an empty workspace, gives an empty optional here, which
  // differs from every number and so ends in none.
  if (!focused || integer(*focused, "pid") != pid) return std::nullopt;
  const auto name = focused->find("name");
  if (name == focused->end() || !name->is_string() ||
      std::find(titles.begin(), titles.end(), name->get_ref<const std::string&>()) == titles.end())
    return std::nullopt;
  return last_focused_other(root, pid, 0);
}

// An empty array passes as success. A result object without `success` counts as failed, and the
// first failure found is the one reported, with sway's own text when it gives one.
std::expected<void, std::string> check_sway_command_reply(std::string_view payload) {
  const auto reply = nlohmann::json::parse(payload, nullptr, false);
  if (!reply.is_array()) return std::unexpected("sway 的回复无效");
  for (const auto& result : reply) {
    if (!result.is_object() || result.value("success", false)) continue;
    const auto error = result.find("error");
    return std::unexpected(error != result.end() && error->is_string() ? error->get<std::string>()
                                                                       : std::string("sway 拒绝了命令"));
  }
  return {};
}

std::optional<std::string> focused_class_in_tree(std::string_view tree) {
  const auto root = nlohmann::json::parse(tree, nullptr, false);
  const nlohmann::json* node = focused_node(root, 0);
  if (!node) return std::nullopt;
  // Treats a null, an empty string and a missing key alike. An `app_id` that is null or empty
  // therefore does not stop the search, and the X11 class is tried next.
  const auto non_empty = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto app_id = non_empty(*node, "app_id")) return app_id;
  const auto properties = node->find("window_properties");
  if (properties == node->end() || !properties->is_object()) return std::nullopt;
  return non_empty(*properties, "class");
}

// The numbers are copied as they lie in memory, which gives the host byte order the protocol
// wants. A type 4 request with an empty payload comes to 6 + 4 + 4 = 14 bytes, the header alone.
std::string encode_sway_message(std::uint32_t type, std::string_view payload) {
  std::string out(kMagic);
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out.append(reinterpret_cast<const char*>(&type), sizeof type);
  out.append(payload);
  return out;
}

std::expected<SwayHeader, std::string> decode_sway_header(std::string_view bytes) {
  // The size is checked first, so the copies below stay within `bytes`.
  if (bytes.size() != kSwayHeaderBytes || bytes.substr(0, kMagic.size()) != kMagic)
    return std::unexpected("sway 的 IPC 消息头无效");
  SwayHeader header;
  // Copied rather than read through a pointer, because the length starts at offset 6, which is not
  // aligned for a 32-bit number.
  std::memcpy(&header.length, bytes.data() + kMagic.size(), sizeof header.length);
  std::memcpy(&header.type, bytes.data() + kMagic.size() + sizeof header.length, sizeof header.type);
  // Must stay ahead of the payload read, since receive() allocates as many bytes as the header
  // announces.
  if (header.length > kSwayMaxPayload)
    return std::unexpected(fmt::format("sway 的 IPC 消息过大: {} 字节", header.length));
  return header;
}

std::expected<std::unique_ptr<SwayIpcSocket>, std::string> SwayIpcSocket::connect(
    const std::optional<std::string>& path) {
  std::string target;
  if (path) {
    target = *path;
  } else if (const char* env = std::getenv("SWAYSOCK"); env && *env) {
    target = env;
  } else {
    return std::unexpected("没有 sway 的 IPC 套接字 (SWAYSOCK 未设置)");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `>=` keeps room for the terminating null that the copy below includes: where sun_path has 108
  // bytes, a path of 107 fits and one of 108 is refused.
  if (target.size() >= sizeof address.sun_path) return std::unexpected("sway 的 IPC 套接字路径过长");
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("无法创建套接字: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Taken before close(), which may overwrite errno.
    const std::string reason = std::strerror(errno);
    close(fd);
    return std::unexpected(fmt::format("无法连接 sway 的 IPC 套接字 {}: {}", target, reason));
  }
  // From here the object owns the descriptor, and its destructor closes it. The constructor is
  // private, so std::make_unique could not call it.
  return std::unique_ptr<SwayIpcSocket>(new SwayIpcSocket(fd));
}

SwayIpcSocket::~SwayIpcSocket() { close(fd_); }

std::expected<void, std::string> SwayIpcSocket::send(std::uint32_t type, std::string_view payload) {
  const std::string message = encode_sway_message(type, payload);
  size_t done = 0;
  while (done < message.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the process by default. One call may take only part of the message, hence the loop.
    const ssize_t n = ::send(fd_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(kClosed);
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<SwayMessage, std::string> SwayIpcSocket::receive(std::chrono::milliseconds timeout) {
  // One deadline covers header and payload together.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto head = read_exactly(fd_, kSwayHeaderBytes, deadline);
  if (!head) return std::unexpected(head.error());
  auto header = decode_sway_header(*head);
  if (!header) return std::unexpected(header.error());
  auto payload = read_exactly(fd_, header->length, deadline);
  if (!payload) return std::unexpected(payload.error());
  return SwayMessage{header->type, std::move(*payload)};
}

std::expected<std::string, std::string> SwayIpcSocket::request(std::uint32_t type, std::string_view payload,
                                                               std::chrono::milliseconds timeout) {
  if (auto sent = send(type, payload); !sent) return std::unexpected(sent.error());
  for (;;) {
    auto message = receive(timeout);
    if (!message) return std::unexpected(message.error());
    // An event's type has its high bit set, as in 0x80000003, and so never equals a request's type
    // such as 4. Messages passed over here are dropped for good, so events that matter need a
    // connection on which no further requests are made. The timeout starts anew with each message
    // received.
    if (message->type == type) return std::move(message->payload);
  }
}

std::expected<void, std::string> SwayIpcSocket::run_command(std::string_view commands,
                                                            std::chrono::milliseconds timeout) {
  auto reply = request(kSwayRunCommand, commands, timeout);
  if (!reply) return std::unexpected(reply.error());
  return check_sway_command_reply(*reply);
}

}  // namespace quorin::platform::wayland
