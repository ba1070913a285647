/*
 * Keeps a table of chords, has sway bind them to `nop` commands that carry an id, and turns the
 * binding events naming those commands back into handler calls. Two connections are used: commands
 * and their replies go over one, under `mutex_`, and events over the other, which belongs to the
 * listening thread once `start` has subscribed. `listen` passes events to `handle`, which looks up
 * the id and runs the handler or, after a reload, has `readd` restore the bindings. When the event
 * connection ends by itself, `ended_` is set and sway is sent nothing more.
 */
#include "platform/input/sway_global_shortcuts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "platform/input/x11_global_shortcuts.h"
#include "platform/wayland/sway_config.h"
#include "platform/wayland/sway_ipc.h"

namespace quorin::platform::input {
namespace {

using wayland::kSwayBindingEvent;
using wayland::kSwayGetConfig;
using wayland::kSwayShutdownEvent;
using wayland::kSwaySubscribe;
using wayland::kSwayWorkspaceEvent;
using wayland::sway_combo_key;
using wayland::sway_config_bindings;
using wayland::SwayConfigBinding;
using wayland::SwayIpcSocket;
using wayland::SwayMessage;

constexpr const char* kTarget = "quorin_lib::platform::input::global_shortcuts";
constexpr std::chrono::milliseconds kReplyTimeout{2000};
// sway does nothing on `nop`; the words after it serve to recognise the command again in a binding
// event, so `binding_commands` and `our_binding` must agree on this text.
constexpr std::string_view kCommandPrefix = "nop quorin-";

// The commands that add (or, with `unbindsym`, remove) the two bindings of a chord.
std::string binding_commands(std::string_view verb, const std::string& combo, unsigned id, bool with_command) {
  if (!with_command) return fmt::format("{0} --no-repeat {1}; {0} --release {1}", verb, combo);
  // For id 7 and `Mod4+F2` this gives `bindsym --no-repeat Mod4+F2 nop quorin-7-press; bindsym
  // --release Mod4+F2 nop quorin-7-release`. The form without commands carries no id, so its
  // callers pass 0.
  return fmt::format("{0} --no-repeat {1} {2}{3}-press; {0} --release {1} {2}{3}-release", verb, combo, kCommandPrefix,
                     id);
}

// The id and state a binding event's command names, when it is one of ours.
std::optional<std::pair<unsigned, ShortcutState>> our_binding(const std::string& command) {
  // `nop quorin-7-press` loses the prefix, then the suffix, and gives 7 with Pressed. Bindings of
  // the user run through here too and give none.
  if (!command.starts_with(kCommandPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(command).substr(kCommandPrefix.size());
  ShortcutState state;
  if (rest.ends_with("-press")) {
    state = ShortcutState::Pressed;
    rest.remove_suffix(std::string_view("-press").size());
  } else if (rest.ends_with("-release")) {
    state = ShortcutState::Released;
    rest.remove_suffix(std::string_view("-release").size());
  } else {
    return std::nullopt;
  }
  // Nine digits at most keep the number, 999999999 at the highest, within a 32-bit unsigned, and
  // checking the digits first means stoul has no reason to throw.
  if (rest.empty() || rest.size() > 9 ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::pair{static_cast<unsigned>(std::stoul(std::string(rest))), state};
}

class SwayGlobalShortcuts : public GlobalShortcuts {
 public:
  SwayGlobalShortcuts(std::unique_ptr<SwayIpcSocket> commands, std::unique_ptr<SwayIpcSocket> events)
      : commands_(std::move(commands)), events_(std::move(events)) {}

  std::expected<void, std::string> start() {
    // The poll in `listen` has no time limit; a byte in this pipe is what lets the destructor end
    // it.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
      return std::unexpected(fmt::format("无法创建管道: {}", std::strerror(errno)));
    // Subscribed before the thread starts, so that the reply is read here and not taken by
    // `listen` for an event. When this fails there is no thread, and the destructor only has the
    // pipe to close.
    auto reply = events_->request(kSwaySubscribe, R"(["binding","workspace","shutdown"])", kReplyTimeout);
    if (!reply) return std::unexpected(reply.error());
    const auto answer = nlohmann::json::parse(*reply, nullptr, false);
    if (!answer.is_object() || !answer.value("success", false)) return std::unexpected("sway 拒绝了事件订阅");
    thread_ = std::thread([this] { listen(); });
    return {};
  }

  ~SwayGlobalShortcuts() override {
    {
      // The lock ends with this block, before the join below: the listening thread takes `mutex_`
      // itself on its way out, and joining it with the lock held would never return.
      std::lock_guard lock(mutex_);
      if (!ended_) {
        for (const auto& [chord, binding] : bindings_)
          if (binding.bound) (void)command(binding_commands("unbindsym", binding.combo, 0, false));
      }
      bindings_.clear();
    }
    // Set before the byte is written, so that the woken thread finds it true. The destructor must
    // not run on that thread, which it joins.
    stopping_ = true;
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  std::expected<void, std::string> register_chord(const KeyChord& chord, ShortcutHandler handler) override {
    auto combo = sway_combo(chord);
    if (!combo) return std::unexpected(combo.error());
    std::lock_guard lock(mutex_);
    if (ended_) return std::unexpected("sway 已退出");
    if (bindings_.contains(chord)) return std::unexpected(fmt::format("快捷键 {} 已注册", chord.text()));
    // The configuration is read anew at each registration, since a reload may have changed it
    // since the last one.
    if (users_binding(*combo, user_bindings())) return std::unexpected(chord_taken_message(chord));
    // The id is spent even when the command fails, so an event left over from a failed attempt
    // does not match a later chord.
    const unsigned id = next_id_++;
    if (auto added = command(binding_commands("bindsym", *combo, id, true)); !added) {
      (void)command(binding_commands("unbindsym", *combo, 0, false));
      return std::unexpected(fmt::format("无法注册快捷键 {}: {}", chord.text(), added.error()));
    }
    // Entered only after sway accepted the bindings, so a refused chord can be registered again.
    bindings_[chord] = Binding{*combo, id, std::make_shared<ShortcutHandler>(std::move(handler))};
    return {};
  }

  std::expected<void, std::string> unregister_chord(const KeyChord& chord) override {
    std::lock_guard lock(mutex_);
    auto it = bindings_.find(chord);
    if (it == bindings_.end()) return std::unexpected(fmt::format("快捷键 {} 未注册", chord.text()));
    // Copied because the erase below destroys the entry. The chord is forgotten even if sway then
    // fails to remove the bindings; events that still carry its id find no handler and are
    // dropped.
    const std::string combo = it->second.combo;
    const bool bound = it->second.bound;
    bindings_.erase(it);
    if (ended_ || !bound) return {};
    if (auto removed = command(binding_commands("unbindsym", combo, 0, false)); !removed)
      return std::unexpected(fmt::format("无法注销快捷键 {}: {}", chord.text(), removed.error()));
    return {};
  }

 private:
  struct Binding {
    std::string combo;
    unsigned id = 0;
    std::shared_ptr<ShortcutHandler> handler;
    // False while the user's configuration binds the combination (after a reload brought it).
    bool bound = true;
  };

  // Called with mutex_ held. The bindings of the user's configuration; none when sway does not
  // show it (the chord is then bound as before).
  std::vector<SwayConfigBinding> user_bindings() {
    auto reply = commands_->request(kSwayGetConfig, "", kReplyTimeout);
    if (!reply) {
      logging::debug(kTarget, "无法读取 sway 的配置: " + reply.error());
      return {};
    }
    // With exceptions turned off, malformed text gives a discarded value, which is no object, and
    // ends in the empty list just as an answer without a `config` string does.
    const auto answer = nlohmann::json::parse(*reply, nullptr, false);
    const auto config = answer.is_object() ? answer.find("config") : answer.end();
    if (!answer.is_object() || config == answer.end() || !config->is_string()) return {};
    return sway_config_bindings(config->get<std::string>());
  }

  // The user's binding of `combo`, if any.
  static const SwayConfigBinding* users_binding(const std::string& combo,
                                                const std::vector<SwayConfigBinding>& bindings) {
    // Compares normalised keys, not text; a combination that yields no key matches nothing.
    const auto key = sway_combo_key(combo);
    const auto found = std::ranges::find_if(bindings, [&](const SwayConfigBinding& b) { return key && b.key == *key; });
    // Points into `bindings`, so the result is good only as long as that vector lives: `readd`
    // keeps its vector for the whole loop, while `register_chord` just tests for null.
    return found == bindings.end() ? nullptr : &*found;
  }

  // Called with mutex_ held.
  std::expected<void, std::string> command(const std::string& text) {
    return commands_->run_command(text, kReplyTimeout);
  }

  void listen() {
    while (!stopping_) {
      pollfd fds[2] = {{events_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // A wake-up alone leads back to the loop's condition. Hang-up and error go on to `receive`,
      // whose failure then ends the loop.
      if (stopping_ || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto message = events_->receive(kReplyTimeout);
      if (!message) {
        logging::warn(kTarget, fmt::format("sway 的事件连接中断: {}", message.error()));
        break;
      }
      if (message->type == kSwayShutdownEvent) break;
      handle(*message);
    }
    std::lock_guard lock(mutex_);
    // Tells sway's end from our own: after it, registering fails, and unregistering and
    // destruction send no commands.
    if (!stopping_) ended_ = true;
  }

  void handle(const SwayMessage& message) {
    const auto event = nlohmann::json::parse(message.payload, nullptr, false);
    if (!event.is_object()) return;
    if (message.type == kSwayWorkspaceEvent && event.value("change", "") == "reload") {
      readd();
      return;
    }
    if (message.type != kSwayBindingEvent || event.value("change", "") != "run") return;
    const auto binding = event.find("binding");
    if (binding == event.end() || !binding->is_object()) return;
    const auto ours = our_binding(binding->value("command", ""));
    if (!ours) return;
    // The handler is looked up under the lock but run after it is released, so a slow one does not
    // hold up registrations. The shared pointer keeps it alive if `unregister_chord` erases the
    // entry meanwhile.
    std::shared_ptr<ShortcutHandler> handler;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [chord, bound] : bindings_)
        if (bound.id == ours->first) handler = bound.handler;
    }
    if (handler) (*handler)(ours->second);
  }

  // A reload replaced the bindings with those of the configuration file.
  // A chord that the configuration binds now gives way to the user's binding.
  void readd() {
    // Held from reading the configuration to the last command, so no chord is registered or
    // removed in between.
    std::lock_guard lock(mutex_);
    const auto users = user_bindings();
    for (auto& [chord, binding] : bindings_) {
      if (const auto* theirs = users_binding(binding.combo, users)) {
        logging::warn(kTarget, fmt::format("sway 重新加载后，{}（{}）", chord_taken_message(chord), theirs->line));
        binding.bound = false;
        continue;
      }
      // Uses the id given at registration, so that the events after the reload still find their
      // entry.
      if (auto added = command(binding_commands("bindsym", binding.combo, binding.id, true)); !added) {
        logging::warn(kTarget, fmt::format("sway 重新加载后无法恢复快捷键 {}: {}", chord.text(), added.error()));
        binding.bound = false;
      } else {
        // Also brings back a chord that gave way at an earlier reload, once the configuration no
        // longer binds its key; its entry stayed in the table for this.
        binding.bound = true;
      }
    }
  }

  std::unique_ptr<SwayIpcSocket> commands_;
  std::unique_ptr<SwayIpcSocket> events_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;  // guards bindings_, next_id_, ended_ and the command socket
  std::map<KeyChord, Binding> bindings_;
  unsigned next_id_ = 1;
  bool ended_ = false;
};

}  // namespace

std::expected<std::string, std::string> sway_combo(const KeyChord& chord) {
  const auto keysym = keysym_name_of(chord.key);
  if (!keysym) return std::unexpected(fmt::format("键盘上没有按键 {}", chord.text()));
  std::string combo;
  // The order of the modifiers is fixed, so equal chords give equal text: super and alt with the
  // keysym `a` give `Mod4+Mod1+a`.
  if (chord.super) combo += "Mod4+";
  if (chord.control) combo += "Ctrl+";
  if (chord.shift) combo += "Shift+";
  if (chord.alt) combo += "Mod1+";
  return combo + *keysym;
}

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> create_sway_global_shortcuts(
    const std::optional<std::string>& socket) {
  auto commands = SwayIpcSocket::connect(socket);
  if (!commands) return std::unexpected(commands.error());
  // A second connection, because a subscribed one receives events at any moment, and these would
  // mix with the replies to commands.
  auto events = SwayIpcSocket::connect(socket);
  if (!events) return std::unexpected(events.error());
  auto shortcuts = std::make_unique<SwayGlobalShortcuts>(std::move(*commands), std::move(*events));
  if (auto started = shortcuts->start(); !started) return std::unexpected(started.error());
  return shortcuts;
}

}  // namespace quorin::platform::input
