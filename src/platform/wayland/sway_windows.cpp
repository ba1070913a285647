/*
 * Keeps chosen windows of a process floating and off the keyboard focus under sway.
 * keep_sway_windows_floating() notes the titles, installs the rules over one connection,
 * subscribes to window events on a second and hands both to a detached thread. That thread filters
 * events through our_window_in_event(), floats the window and gives the focus back through
 * focus_back_from_process(). focus_back_from_ours() does the same on demand over the caller's own
 * connection. The noted titles are the state the two paths share, under a mutex.
 */
#include "platform/wayland/sway_windows.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"

namespace quorin::platform::wayland {
namespace {

// sway answers at once; a stuck sway must not hold the start or a paste for long.
constexpr std::chrono::milliseconds kReplyTimeout{1000};
constexpr const char* kTarget = "quorin_lib::platform::wayland::windows";

// The titles of our windows kept off the focus, once keep_sway_windows_floating has run.
struct KeptTitles {
  // Guards `titles`, which one thread may set while another copies it.
  std::mutex mutex;
  std::vector<std::string> titles;
};
KeptTitles& kept_titles() {
  // Built at the first call, which the language makes safe between threads, and the same object
  // ever after.
  static KeptTitles kept;
  return kept;
}

// The title ends up inside a quoted regular expression, where a '"' would close the string and a
// '.' would match other characters too. Bytes from 0x80 up are let through so that UTF-8 text
// passes; the cast is needed because a plain char may be negative there.
bool plain_title_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '_';
}

}  // namespace

// One unfit title refuses the whole set. No titles give an empty string, which
// keep_sway_windows_floating() takes as nothing to do. Rules of several titles are joined with ";
// " into one command text.
std::expected<std::string, std::string> sway_window_rules(long long pid, std::span<const std::string_view> titles) {
  if (pid <= 0) return std::unexpected(fmt::format("无效的进程号 {}", pid));
  std::string commands;
  for (std::string_view title : titles) {
    if (title.empty() || !std::all_of(title.begin(), title.end(), plain_title_char))
      return std::unexpected(fmt::format("窗口标题不能用于 sway 的规则: [{}]", title));
    const std::string criteria = fmt::format("[pid={} title=\"^{}$\"]", pid, title);
    if (!commands.empty()) commands += "; ";
    commands += fmt::format("for_window {0} floating enable; no_focus {0}", criteria);
  }
  return commands;
}

std::optional<SwayWindowChange> our_window_in_event(std::string_view event, long long pid,
                                                    std::span<const std::string> titles) {
  const auto json = nlohmann::json::parse(event, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto change = json.find("change");
  const auto container = json.find("container");
  if (change == json.end() || !change->is_string() || container == json.end() || !container->is_object())
    return std::nullopt;
  const auto number = [&](const char* key) -> std::optional<long long> {
    const auto it = container->find(key);
    if (it == container->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
  };
  const auto name = container->find("name");
  const auto id = number("id");
  // The comparison with `pid` also fails when the container has no integer pid, since an empty
  // optional equals no number.
  if (!id || number("pid") != pid || name == container->end() || !name->is_string()) return std::nullopt;
  if (std::find(titles.begin(), titles.end(), name->get<std::string>()) == titles.end()) return std::nullopt;
  return SwayWindowChange{change->get<std::string>(), *id};
}

std::expected<void, std::string> keep_sway_windows_floating(long long pid, std::vector<std::string> titles,
                                                            const std::optional<std::string>& socket) {
  // The views point into `titles`, so they may be used only until it is moved into the thread
  // below.
  std::vector<std::string_view> views(titles.begin(), titles.end());
  auto commands = sway_window_rules(pid, views);
  if (!commands) return std::unexpected(commands.error());
  // Without titles neither a connection nor a thread is made.
  if (commands->empty()) return {};
  {
    // Noted before sway is contacted, so focus_back_from_ours() knows the titles even when a later
    // step here fails.
    std::lock_guard lock(kept_titles().mutex);
    kept_titles().titles = titles;
  }
  auto ipc = SwayIpcSocket::connect(socket);
  if (!ipc) return std::unexpected(ipc.error());
  if (auto added = (*ipc)->run_command(*commands, kReplyTimeout); !added) return added;
  // Events get a connection of their own because request() drops whatever arrives before its
  // reply; commands run on the subscribed connection would lose window events.
  auto events = SwayIpcSocket::connect(socket);
  if (!events) return std::unexpected(events.error());
  auto subscribed = (*events)->request(kSwaySubscribe, R"(["window"])", kReplyTimeout);
  if (!subscribed) return std::unexpected(subscribed.error());
  if (!nlohmann::json::parse(*subscribed, nullptr, false).value("success", false))
    return std::unexpected("sway 拒绝了窗口事件订阅");
  // The thread is detached, so it must own what it uses: both sockets and the titles are moved in.
  // Inside it `commands` is the command socket, no longer the text of the rules.
  std::thread([pid, titles = std::move(titles), commands = std::move(*ipc), events = std::move(*events)] {
    // The con_ids floated after a map whose focus event is still awaited.
    std::set<long long> just_mapped;
    for (;;) {
      pollfd in{events->fd(), POLLIN, 0};
      // Waits without limit for the next event. receive() alone would fail after a quiet second,
      // and that failure ends the thread.
      if (poll(&in, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      auto message = events->receive(kReplyTimeout);
      if (!message || message->type == kSwayShutdownEvent) return;
      if (message->type != kSwayWindowEvent) continue;
      const auto ours = our_window_in_event(message->payload, pid, titles);
      if (!ours) continue;
      // The window has just mapped: its title comes after the map, the focus before or after it.
      if (ours->change == "new" || ours->change == "title") {
        // Addressed by con_id, so it works on this very window whether or not a rule has already
        // run for it.
        if (auto floated = commands->run_command(fmt::format("[con_id={}] floating enable", ours->id), kReplyTimeout);
            !floated)
          logging::warn(kTarget, fmt::format("[桌面会话] sway 未能让窗口 {} 浮动: {}", ours->id, floated.error()));
        just_mapped.insert(ours->id);
      } else if (ours->change != "focus" || !just_mapped.contains(ours->id)) {
        if (ours->change == "close") just_mapped.erase(ours->id);
        continue;
      }
      if (auto back = focus_back_from_process(*commands, pid, titles); !back)
        logging::warn(kTarget, fmt::format("[桌面会话] {}", back.error()));
      if (ours->change == "focus") just_mapped.erase(ours->id);
    }
  }).detach();
  return {};
}

std::expected<std::string, std::string> focus_back_from_process(SwayIpcSocket& socket, long long pid,
                                                                std::span<const std::string> titles) {
  auto tree = socket.request(kSwayGetTree, "", kReplyTimeout);
  if (!tree) return std::unexpected(tree.error());
  const auto back = window_to_refocus_in_tree(*tree, pid, titles);
  // Nothing to give back, so the tree just read still holds and a second request is saved.
  if (!back) return tree;
  if (auto focused = socket.run_command(fmt::format("[con_id={}] focus", *back), kReplyTimeout); !focused)
    return std::unexpected(fmt::format("无法把焦点还给窗口 {}: {}", *back, focused.error()));
  // Read anew, because the first tree still shows the focus on our window.
  return socket.request(kSwayGetTree, "", kReplyTimeout);
}

std::expected<std::string, std::string> focus_back_from_ours(SwayIpcSocket& socket) {
  std::vector<std::string> titles;
  {
    std::lock_guard lock(kept_titles().mutex);
    // Copied so that the lock is released before the requests to sway, which may take up to their
    // timeouts. An empty list matches no title, and the focus then stays where it is.
    titles = kept_titles().titles;
  }
  return focus_back_from_process(socket, getpid(), titles);
}

}  // namespace quorin::platform::wayland
