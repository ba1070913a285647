#include "platform/input/portal_global_shortcuts.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/input/x11_global_shortcuts.h"
#include "platform/portal/portal_bus.h"

namespace quorin::platform::input {
namespace {

using portal::kPortalPath;
using portal::PortalBus;
using portal::session_handle_of;

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
// Fixed, so that the desktop finds the same session, and with it the user's bindings, again.
constexpr const char* kSessionToken = "quorin_shortcuts";
constexpr std::chrono::seconds kAnswerLimit{60};

class PortalGlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit PortalGlobalShortcuts(std::unique_ptr<PortalBus> bus) : bus_(std::move(bus)) {
    activated_ = bus_->subscribe(kShortcutsInterface, "Activated", kPortalPath,
                                 [this](GVariant* p) { on_signal(p, ShortcutState::Pressed); });
    deactivated_ = bus_->subscribe(kShortcutsInterface, "Deactivated", kPortalPath,
                                   [this](GVariant* p) { on_signal(p, ShortcutState::Released); });
  }

  ~PortalGlobalShortcuts() override {
    bus_->unsubscribe(activated_);
    bus_->unsubscribe(deactivated_);
    std::lock_guard change(change_mutex_);
    close_session();
  }

  std::expected<void, std::string> register_chord(const KeyChord& chord, ShortcutHandler handler) override {
    std::lock_guard change(change_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (chords_.contains(chord)) return std::unexpected(fmt::format("快捷键 {} 已注册", chord.text()));
    }
    if (!preferred_trigger(chord)) return std::unexpected(fmt::format("无法识别按键 {}", chord.key));
    {
      std::lock_guard lock(mutex_);
      chords_.emplace(chord, std::move(handler));
    }
    auto made = renew_session(fmt::format("注册快捷键 {}", chord.text()));
    if (made) return {};
    {
      std::lock_guard lock(mutex_);
      chords_.erase(chord);
    }
    // The chords registered before stay in force.
    (void)renew_session("恢复快捷键");
    return std::unexpected(made.error());
  }

  std::expected<void, std::string> unregister_chord(const KeyChord& chord) override {
    std::lock_guard change(change_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (!chords_.erase(chord)) return std::unexpected(fmt::format("快捷键 {} 未注册", chord.text()));
      held_.erase(chord.text());
    }
    return renew_session(fmt::format("注销快捷键 {}", chord.text()));
  }

 private:
  // Closes the session in force and, when chords remain, creates it anew with all of them.
  // Called under `change_mutex_`.
  std::expected<void, std::string> renew_session(const std::string& what) {
    close_session();
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    {
      std::lock_guard lock(mutex_);
      if (chords_.empty()) return {};
      for (const auto& [chord, handler] : chords_) {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "description",
                              g_variant_new_string(fmt::format("Quorin {}", chord.text()).c_str()));
        g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                              g_variant_new_string(preferred_trigger(chord).value_or("").c_str()));
        g_variant_builder_add(&shortcuts, "(sa{sv})", chord.text().c_str(), &props);
      }
    }
    const std::string token = bus_->next_token("quorin_shortcuts_request");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kSessionToken));
    g_variant_builder_add(&options, "{sv}", "shortcuts", g_variant_builder_end(&shortcuts));
    auto results = bus_->request(kShortcutsInterface, "CreateSession", g_variant_new("(a{sv})", &options), token, what,
                                 kAnswerLimit);
    if (!results) return std::unexpected(results.error());
    const std::string session = session_handle_of(results->get(), bus_->token_path("session", kSessionToken));
    std::lock_guard lock(mutex_);
    session_ = session;
    return {};
  }

  void close_session() {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      session = std::exchange(session_, {});
      held_.clear();
    }
    // A session the portal has closed already answers with an error: nothing is left to do.
    if (!session.empty()) (void)bus_->call(session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr);
  }

  // Activated and Deactivated: (o session_handle, s shortcut_id, t timestamp, a{sv} options).
  void on_signal(GVariant* parameters, ShortcutState state) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    ShortcutHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (session_ != session) return;
      for (const auto& [chord, h] : chords_)
        if (chord.text() == id) handler = h;
      if (!handler) return;
      // A desktop that repeats Activated while the key is held gives one press; a
      // Deactivated without its press gives nothing.
      const bool held = held_.contains(id);
      if (state == ShortcutState::Pressed ? held : !held) return;
      if (state == ShortcutState::Pressed)
        held_.insert(id);
      else
        held_.erase(id);
    }
    handler(state);
  }

  std::unique_ptr<PortalBus> bus_;
  unsigned activated_ = 0;
  unsigned deactivated_ = 0;
  // Taken by register and unregister for the whole change, before `mutex_`.
  std::mutex change_mutex_;
  // Guards the chords, the session and the held shortcuts, for one read or write at a time.
  std::mutex mutex_;
  std::map<KeyChord, ShortcutHandler> chords_;
  std::string session_;
  std::set<std::string> held_;
};

}  // namespace

std::optional<std::string> preferred_trigger(const KeyChord& chord) {
  // Our keys are named by the X keysym names, which the shortcuts' notation uses too.
  auto key = keysym_name_of(chord.key);
  if (!key) return std::nullopt;
  std::string out;
  if (chord.control) out += "CTRL+";
  if (chord.alt) out += "ALT+";
  if (chord.shift) out += "SHIFT+";
  if (chord.super) out += "LOGO+";
  return out + *key;
}

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> create_portal_global_shortcuts() {
  auto bus = PortalBus::open();
  if (!bus) return std::unexpected(bus.error());
  return std::make_unique<PortalGlobalShortcuts>(std::move(*bus));
}

}  // namespace quorin::platform::input
