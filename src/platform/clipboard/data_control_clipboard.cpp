#include "platform/clipboard/data_control_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <wayland-client.h>
#include <wlr-data-control-unstable-v1-client-protocol.h>

#include "platform/clipboard/png_codec.h"

namespace quorin::platform::clipboard {
namespace {

using wayland::kDataControlVersion;
using wayland::kWaylandConnectionLost;
using wayland::WaylandConnection;

constexpr const char* kNoOwner = "剪贴板为空";
constexpr const char* kNoText = "剪贴板中没有文本";
constexpr const char* kNoImage = "剪贴板中没有图片";
constexpr const char* kNoAnswer = "剪贴板所有者没有回应";
constexpr const char* kOnConnectionThread = "剪贴板不能在 Wayland 连接线程上使用";
constexpr const char* kNoPrimary = "Wayland 合成器的剪贴板控制不支持主选区 (需要 zwlr_data_control_manager_v1 版本 2)";
// The data-control version that brought the primary selection.
constexpr std::uint32_t kPrimaryVersion = 2;
static_assert(kPrimaryVersion <= kDataControlVersion);
// Larger content is refused rather than held in memory.
constexpr size_t kMaxIncomingBytes = 256u * 1024 * 1024;
// A reader that takes nothing for this long is given up, so a stalled paste target cannot
// keep a writer thread forever.
constexpr int kWriteStallMs = 5000;

// In order of preference.
constexpr std::array<const char*, 3> kTextMimes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};
constexpr std::array<const char*, 1> kImageMimes = {"image/png"};

enum class Kind { Text, Image };

// What we offer: the bytes are the same for every MIME type of the kind.
struct Content {
  Kind kind;
  std::string bytes;
};

// Writes the content to a reader and closes the pipe, on a thread of its own so that a slow
// reader never holds up the connection.
void send_content(std::shared_ptr<const Content> content, int fd) {
  std::thread([content = std::move(content), fd] {
    // A reader that closes early must give EPIPE here, not end the process: SIGPIPE is
    // blocked on this thread and a pending one taken back before it ends.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    while (sent < content->bytes.size()) {
      const ssize_t n = write(fd, content->bytes.data() + sent, content->bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) break;
      pollfd out{fd, POLLOUT, 0};
      if (poll(&out, 1, kWriteStallMs) <= 0 || (out.revents & (POLLERR | POLLHUP))) break;
    }
    close(fd);
    const timespec none{};
    sigtimedwait(&pipe_signal, nullptr, &none);
  }).detach();
}

// Reads a pipe to its end; fails when the writer stalls or sends too much.
std::expected<std::string, std::string> read_pipe(int fd) {
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    pollfd in{fd, POLLIN, 0};
    const int ready = poll(&in, 1, static_cast<int>(kDataControlReadStall.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::unexpected(kNoAnswer);
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("读取剪贴板失败: {}", std::strerror(errno)));
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > kMaxIncomingBytes) return std::unexpected("剪贴板内容过大");
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// Lives on the connection's thread: every member but the two fixed at creation is touched
// only there.
class DataControlClipboard::State {
 public:
  explicit State(DataControlSelection which) : primary(which == DataControlSelection::Primary) {}

  // Which selection this device follows and sets; the other one's offers are dropped.
  const bool primary;
  // The primary selection cannot be served (data-control version 1).
  bool unsupported = false;
  zwlr_data_control_device_v1* device = nullptr;
  // Offers announced by the compositor, with their MIME types, until replaced.
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
  zwlr_data_control_offer_v1* selection = nullptr;
  bool finished = false;
  // Our own source while it holds the selection, and what it offers.
  zwlr_data_control_source_v1* source = nullptr;
  std::shared_ptr<const Content> content;

  void forget_offer(zwlr_data_control_offer_v1* offer) {
    if (!offer) return;
    offers.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
  }

  // A new offer of the regular (`primary` false) or the primary selection.
  void follow(bool of_primary, zwlr_data_control_offer_v1* offer) {
    if (of_primary != primary) {
      forget_offer(offer);
      return;
    }
    if (selection != offer) forget_offer(selection);
    selection = offer;
  }

  void drop_source() {
    if (source) zwlr_data_control_source_v1_destroy(source);
    source = nullptr;
    content.reset();
  }

  void destroy() {
    drop_source();
    for (auto& [offer, mimes] : offers) zwlr_data_control_offer_v1_destroy(offer);
    offers.clear();
    selection = nullptr;
    if (device) zwlr_data_control_device_v1_destroy(device);
    device = nullptr;
  }

  static const zwlr_data_control_offer_v1_listener kOfferListener;
  static const zwlr_data_control_device_v1_listener kDeviceListener;
  static const zwlr_data_control_source_v1_listener kSourceListener;
};

const zwlr_data_control_offer_v1_listener DataControlClipboard::State::kOfferListener = {
    .offer = [](void* data, zwlr_data_control_offer_v1* offer,
                const char* mime) { static_cast<State*>(data)->offers[offer].emplace_back(mime); },
};

const zwlr_data_control_device_v1_listener DataControlClipboard::State::kDeviceListener = {
    .data_offer =
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
          auto* state = static_cast<State*>(data);
          state->offers[offer];
          zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, state);
        },
    .selection = [](void* data, zwlr_data_control_device_v1*,
                    zwlr_data_control_offer_v1* offer) { static_cast<State*>(data)->follow(false, offer); },
    .finished = [](void* data, zwlr_data_control_device_v1*) { static_cast<State*>(data)->finished = true; },
    .primary_selection = [](void* data, zwlr_data_control_device_v1*,
                            zwlr_data_control_offer_v1* offer) { static_cast<State*>(data)->follow(true, offer); },
};

const zwlr_data_control_source_v1_listener DataControlClipboard::State::kSourceListener = {
    .send =
        [](void* data, zwlr_data_control_source_v1* source, const char*, int32_t fd) {
          auto* state = static_cast<State*>(data);
          if (source == state->source && state->content) {
            send_content(state->content, fd);
          } else {
            close(fd);
          }
        },
    .cancelled =
        [](void* data, zwlr_data_control_source_v1* source) {
          auto* state = static_cast<State*>(data);
          if (source == state->source) {
            state->drop_source();
          } else {
            zwlr_data_control_source_v1_destroy(source);
          }
        },
};

DataControlClipboard::DataControlClipboard(std::shared_ptr<WaylandConnection> connection,
                                           DataControlSelection selection)
    : connection_(std::move(connection)), state_(std::make_unique<State>(selection)) {}

std::expected<std::unique_ptr<DataControlClipboard>, std::string> DataControlClipboard::create(
    std::shared_ptr<WaylandConnection> connection, DataControlSelection selection) {
  if (!connection->seat()) return std::unexpected("Wayland 合成器没有提供输入座位 (wl_seat)");
  if (!connection->data_control_manager())
    return std::unexpected("Wayland 合成器不支持剪贴板控制 (zwlr_data_control_manager_v1)");
  std::unique_ptr<DataControlClipboard> clipboard(new DataControlClipboard(connection, selection));
  State* state = clipboard->state_.get();
  const std::uint32_t version = zwlr_data_control_manager_v1_get_version(connection->data_control_manager());
  if (state->primary && version < kPrimaryVersion) {
    state->unsupported = true;
    return clipboard;
  }
  auto made = connection->run([&]() -> std::expected<void, std::string> {
    state->device =
        zwlr_data_control_manager_v1_get_data_device(connection->data_control_manager(), connection->seat());
    zwlr_data_control_device_v1_add_listener(state->device, &State::kDeviceListener, state);
    // The first selection event comes with the device: reads see the current owner at once.
    if (wl_display_roundtrip(connection->display()) < 0) return std::unexpected(kWaylandConnectionLost);
    return {};
  });
  if (!made) return std::unexpected(made.error());
  return clipboard;
}

DataControlClipboard::~DataControlClipboard() {
  // A lost connection's thread has ended: nothing else touches the objects then.
  auto destroyed = connection_->run([this]() -> std::expected<void, std::string> {
    state_->destroy();
    wl_display_flush(connection_->display());
    return {};
  });
  if (!destroyed) state_->destroy();
}

namespace {

// Reads the selection as one of `wanted`: from our own content while we own it, otherwise
// through a pipe from the owner.
template <size_t N>
std::expected<std::string, std::string> receive_selection(WaylandConnection& connection,
                                                          DataControlClipboard::State& state, Kind kind,
                                                          const std::array<const char*, N>& wanted,
                                                          const char* missing) {
  if (connection.on_thread()) return std::unexpected(kOnConnectionThread);
  if (state.unsupported) return std::unexpected(kNoPrimary);
  std::optional<std::string> own;
  int fd = -1;
  auto asked = connection.run([&]() -> std::expected<void, std::string> {
    // A selection set a moment ago by another client (or another connection of ours) is
    // announced by events that may not have been read yet.
    if (wl_display_roundtrip(connection.display()) < 0) return std::unexpected(kWaylandConnectionLost);
    if (state.finished) return std::unexpected(kWaylandConnectionLost);
    if (state.content) {
      if (state.content->kind != kind) return std::unexpected(missing);
      own = state.content->bytes;
      return {};
    }
    if (!state.selection) return std::unexpected(kNoOwner);
    const auto& offered = state.offers[state.selection];
    const auto it = std::find_if(wanted.begin(), wanted.end(), [&](const char* mime) {
      return std::find(offered.begin(), offered.end(), mime) != offered.end();
    });
    if (it == wanted.end()) return std::unexpected(missing);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(fmt::format("无法创建管道: {}", std::strerror(errno)));
    zwlr_data_control_offer_v1_receive(state.selection, *it, ends[1]);
    wl_display_flush(connection.display());
    close(ends[1]);
    fd = ends[0];
    return {};
  });
  if (!asked) return std::unexpected(asked.error());
  if (own) return *own;
  auto data = read_pipe(fd);
  close(fd);
  return data;
}

}  // namespace

std::expected<std::string, std::string> DataControlClipboard::read_text() {
  return receive_selection(*connection_, *state_, Kind::Text, kTextMimes, kNoText);
}

std::expected<Image, std::string> DataControlClipboard::read_image() {
  auto png = receive_selection(*connection_, *state_, Kind::Image, kImageMimes, kNoImage);
  if (!png) return std::unexpected(png.error());
  return decode_png(*png);
}

namespace {

// Offers `content` (none: an empty selection) in place of the current selection.
std::expected<void, std::string> offer(WaylandConnection& connection, DataControlClipboard::State& state,
                                       std::shared_ptr<const Content> content) {
  if (connection.on_thread()) return std::unexpected(kOnConnectionThread);
  if (state.unsupported) return std::unexpected(kNoPrimary);
  return connection.run([&]() -> std::expected<void, std::string> {
    if (state.finished) return std::unexpected(kWaylandConnectionLost);
    zwlr_data_control_source_v1* source = nullptr;
    if (content) {
      source = zwlr_data_control_manager_v1_create_data_source(connection.data_control_manager());
      zwlr_data_control_source_v1_add_listener(source, &DataControlClipboard::State::kSourceListener, &state);
      if (content->kind == Kind::Text) {
        for (const char* mime : kTextMimes) zwlr_data_control_source_v1_offer(source, mime);
      } else {
        for (const char* mime : kImageMimes) zwlr_data_control_source_v1_offer(source, mime);
      }
    }
    if (state.primary) {
      zwlr_data_control_device_v1_set_primary_selection(state.device, source);
    } else {
      zwlr_data_control_device_v1_set_selection(state.device, source);
    }
    // A previous source of ours is destroyed at its `cancelled` event, which follows.
    state.source = source;
    state.content = std::move(content);
    // The compositor has taken the new selection when the write returns: a paste sent next,
    // on any connection, finds it.
    if (wl_display_roundtrip(connection.display()) < 0) return std::unexpected(kWaylandConnectionLost);
    return {};
  });
}

}  // namespace

std::expected<void, std::string> DataControlClipboard::write_text(const std::string& text) {
  return offer(*connection_, *state_, std::make_shared<const Content>(Content{Kind::Text, text}));
}

std::expected<void, std::string> DataControlClipboard::write_image(const Image& image) {
  auto png = encode_png(image);
  if (!png) return std::unexpected(png.error());
  return offer(*connection_, *state_, std::make_shared<const Content>(Content{Kind::Image, std::move(*png)}));
}

std::expected<void, std::string> DataControlClipboard::clear() { return offer(*connection_, *state_, nullptr); }

}  // namespace quorin::platform::clipboard
