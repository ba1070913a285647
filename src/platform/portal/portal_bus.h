#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gio/gio.h>

// What the portal clients share: a connection of their own to the session bus, the thread that
// delivers its signals, and the Request/Response exchange of the portal's methods.
//
// Threads: every method may be called from any thread but the bus's own one, where the
// signal handlers run (a handler that waited for a Response there would wait forever).
namespace quorin::platform::portal {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Owns one reference of a GVariant.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A new connection of our own to the session bus named by the environment.
std::expected<GDBusConnection*, std::string> open_session_connection();

// The `session_handle` of a CreateSession's results (a string or an object path, as portal
// versions differ), or `fallback` where it is missing.
std::string session_handle_of(GVariant* results, std::string fallback);

class PortalBus {
 public:
  using SignalHandler = std::function<void(GVariant* parameters)>;

  static std::expected<std::unique_ptr<PortalBus>, std::string> open();
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  // Whether the bus has gone (the session bus ended): the connection does not come back.
  bool closed() const { return g_dbus_connection_is_closed(connection_); }

  // A token for the next request, unique on this connection.
  std::string next_token(const char* prefix);
  // The object path that the portal gives a request or a session made with `token`:
  // `/org/freedesktop/portal/desktop/<kind>/<our unique name, '.' as '_'>/<token>`.
  std::string token_path(const char* kind, const std::string& token) const;

  // Calls `interface.method` on the portal with `args` (a floating tuple, consumed) whose
  // options carry `handle_token` = `token`, and waits up to `limit` for the Response of the
  // request. Its results on success; else a text naming `what` and whether the user
  // cancelled (response 1) or the portal failed (response 2).
  std::expected<Variant, std::string> request(const char* interface, const char* method, GVariant* args,
                                              const std::string& token, const std::string& what,
                                              std::chrono::seconds limit);
  // A plain method call; `args` is consumed.
  std::expected<Variant, std::string> call(const char* path, const char* interface, const char* method, GVariant* args);

  // Delivers the signals `interface.member` of the portal at `path` to `handler` on the bus's
  // thread. Returns the id for `unsubscribe`.
  unsigned subscribe(const char* interface, const char* member, const char* path, SignalHandler handler);
  void unsubscribe(unsigned id);

 private:
  PortalBus(GDBusConnection* connection);
  // Runs `work` on the bus's thread and waits for it.
  void run_on_bus_thread(const std::function<void()>& work);

  GDBusConnection* connection_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::string sender_path_;
  std::atomic<unsigned> counter_{0};
};

}  // namespace quorin::platform::portal
