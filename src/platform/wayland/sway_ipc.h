#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// sway's IPC: messages framed as "i3-ipc", the payload length and the message type (both
// 32-bit, host byte order), then the JSON payload, over the Unix socket named by SWAYSOCK.
namespace quorin::platform::wayland {

inline constexpr std::uint32_t kSwayRunCommand = 0;
inline constexpr std::uint32_t kSwaySubscribe = 2;
inline constexpr std::uint32_t kSwayGetTree = 4;
inline constexpr std::uint32_t kSwayGetVersion = 7;
inline constexpr std::uint32_t kSwayGetConfig = 9;
// Events carry this bit on their type.
inline constexpr std::uint32_t kSwayEventBit = 0x80000000u;
inline constexpr std::uint32_t kSwayWorkspaceEvent = kSwayEventBit | 0;
inline constexpr std::uint32_t kSwayWindowEvent = kSwayEventBit | 3;
inline constexpr std::uint32_t kSwayBindingEvent = kSwayEventBit | 5;
inline constexpr std::uint32_t kSwayShutdownEvent = kSwayEventBit | 6;

inline constexpr size_t kSwayHeaderBytes = 14;
// A payload announced larger than this is taken for a broken peer.
inline constexpr std::uint32_t kSwayMaxPayload = 16u * 1024 * 1024;

struct SwayMessage {
  std::uint32_t type = 0;
  std::string payload;
};

std::string encode_sway_message(std::uint32_t type, std::string_view payload);

// The type and payload length of a header; an error for bytes that are not one or a length
// above kSwayMaxPayload.
struct SwayHeader {
  std::uint32_t type = 0;
  std::uint32_t length = 0;
};
std::expected<SwayHeader, std::string> decode_sway_header(std::string_view bytes);

// The class of the window with the keyboard focus in a GET_TREE reply: the focused node's
// `app_id` for a native Wayland window ("foot"), its `window_properties.class` for an X11 one
// under XWayland ("XTerm"). None when the focus is on no window (an empty workspace), the
// window names no class, or the reply is no tree.
std::optional<std::string> focused_class_in_tree(std::string_view tree);

// In a GET_TREE reply, when the window with the keyboard focus belongs to process `pid` and
// bears one of `titles` (our windows that must not keep the focus): the con_id of the window
// of another process that had the focus most recently before it (sway keeps every container's
// children in focus order), to give the focus back to. None when the focus is elsewhere (our
// other windows included: the user may be typing there), no other window is there, or the
// reply is no tree.
std::optional<long long> window_to_refocus_in_tree(std::string_view tree, long long pid,
                                                   std::span<const std::string> titles);

// The failures in a RUN_COMMAND reply (an array of {"success", "error"}), or none.
std::expected<void, std::string> check_sway_command_reply(std::string_view payload);

// One connection to sway's IPC socket. Not shared between threads without a lock.
class SwayIpcSocket {
 public:
  // `path`: the socket (SWAYSOCK when none).
  static std::expected<std::unique_ptr<SwayIpcSocket>, std::string> connect(
      const std::optional<std::string>& path = std::nullopt);
  ~SwayIpcSocket();
  SwayIpcSocket(const SwayIpcSocket&) = delete;
  SwayIpcSocket& operator=(const SwayIpcSocket&) = delete;

  std::expected<void, std::string> send(std::uint32_t type, std::string_view payload);
  // The next message; fails when none comes complete within `timeout`, or the peer closes.
  std::expected<SwayMessage, std::string> receive(std::chrono::milliseconds timeout);
  // Sends a request and returns the reply of the same type, skipping events before it.
  std::expected<std::string, std::string> request(std::uint32_t type, std::string_view payload,
                                                  std::chrono::milliseconds timeout);

  // Runs sway commands and fails with the first error sway answers.
  std::expected<void, std::string> run_command(std::string_view commands, std::chrono::milliseconds timeout);

  int fd() const { return fd_; }

 private:
  explicit SwayIpcSocket(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quorin::platform::wayland
