/*
 * Talks to the desktop portal over a private D-Bus connection and turns its asynchronous
 * Request/Response exchange into a blocking call. PortalBus runs a main loop on a thread of its
 * own; subscriptions are made on that thread, so their signals arrive there, while method calls
 * block the caller's thread. request joins the two: it subscribes to the object path derived from
 * the token, makes the call, then sleeps until the handler on the bus thread stores the answer or
 * the limit passes. The destructor has to stop that thread before it releases the loop and
 * context.
 */
#include "platform/portal/portal_bus.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace quorin::platform::portal {
namespace {

// Bounds the method call alone; the wait for a Response, which may depend on the user, has the
// limit given to request.
constexpr int kCallTimeoutMs = 10'000;

// Takes over the error and frees it, so the caller must not use it afterwards; null gives the
// general text.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// What a Response brings: the code and the results, once.
struct PendingResponse {
  // Guards answer, which the bus thread writes and the requesting thread waits for.
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::pair<unsigned, Variant>> answer;
};

}  // namespace

// The caller owns the returned reference. Because the connection is not GLib's shared one, closing
// it does not disturb other users of the session bus in this process.
std::expected<GDBusConnection*, std::string> open_session_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return std::unexpected("没有可用的 D-Bus 会话总线: " + take_error(error));
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) return std::unexpected("无法连接 D-Bus 会话总线: " + take_error(error));
  // With this flag set, GLib would end the process when the bus goes away; here the loss can be
  // seen through closed() instead.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

std::string session_handle_of(GVariant* results, std::string fallback) {
  GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
  if (!handle) return fallback;
  // The lookup names no type, so a value of another type can turn up and leaves the fallback in
  // place. The text is copied into the string before the variant that holds it is released.
  if (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))
    fallback = g_variant_get_string(handle, nullptr);
  g_variant_unref(handle);
  return fallback;
}

std::expected<std::unique_ptr<PortalBus>, std::string> PortalBus::open() {
  auto connection = open_session_connection();
  if (!connection) return std::unexpected(connection.error());
  return std::unique_ptr<PortalBus>(new PortalBus(*connection));
}

PortalBus::PortalBus(GDBusConnection* connection)
    : connection_(connection), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  // ":1.42" appears in the portal's object paths as "1_42".
  std::string name = g_dbus_connection_get_unique_name(connection_);
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  for (char& c : name)
    if (c == '.') c = '_';
  // Set before the thread starts and not changed afterwards, so token_path can read it from
  // different threads without a lock.
  sender_path_ = name;
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

PortalBus::~PortalBus() {
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  // The quit is queued as a source on the context, so it runs inside the loop. Called directly, it
  // could come before g_main_loop_run has begun and be lost, and the join would never return.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // From here on no other thread runs the context, so this one may iterate it below.
  thread_.join();
  g_object_unref(connection_);
  // Handlers' destroy notifications still queued on the context run now.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// The atomic increment gives callers on different threads different numbers: the prefix "r" yields
// "r1", then "r2".
std::string PortalBus::next_token(const char* prefix) { return fmt::format("{}{}", prefix, ++counter_); }

std::string PortalBus::token_path(const char* kind, const std::string& token) const {
  return fmt::format("{}/{}/{}/{}", kPortalPath, kind, sender_path_, token);
}

// The job is passed by address and lives in this stack frame, as does the promise, so the function
// must not return before the queued source has run.
void PortalBus::run_on_bus_thread(const std::function<void()>& work) {
  std::promise<void> done;
  std::pair<const std::function<void()>*, std::promise<void>*> job{&work, &done};
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<std::pair<const std::function<void()>*, std::promise<void>*>*>(data);
        (*job->first)();
        job->second->set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.get_future().wait();
}

unsigned PortalBus::subscribe(const char* interface, const char* member, const char* path, SignalHandler handler) {
  unsigned id = 0;
  // A subscription delivers on the context that is the thread's default where it is made.
  run_on_bus_thread([&] {
    // The handler moves to the heap and belongs to the subscription; the last callback deletes it
    // once GLib has finished with it, which may be after unsubscribe has returned.
    id = g_dbus_connection_signal_subscribe(
        connection_, kPortalName, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) { (*static_cast<SignalHandler*>(data))(parameters); },
        new SignalHandler(std::move(handler)), [](gpointer data) { delete static_cast<SignalHandler*>(data); });
  });
  return id;
}

void PortalBus::unsubscribe(unsigned id) {
  // An id of 0 stands for no subscription and is ignored.
  if (id) g_dbus_connection_signal_unsubscribe(connection_, id);
}

std::expected<Variant, std::string> PortalBus::call(const char* path, const char* interface, const char* method,
                                                    GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, kPortalName, path, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return std::unexpected(fmt::format("{}.{}: {}", interface, method, take_error(error)));
  return Variant(reply);
}

std::expected<Variant, std::string> PortalBus::request(const char* interface, const char* method, GVariant* args,
                                                       const std::string& token, const std::string& what,
                                                       std::chrono::seconds limit) {
  // Shared with the handler, because a signal already on its way can still be delivered after
  // unsubscribe, when this call has returned.
  auto pending = std::make_shared<PendingResponse>();
  // Subscribed before the call, so that a Response sent at once is not missed.
  const std::string path = token_path("request", token);
  const unsigned id = subscribe("org.freedesktop.portal.Request", "Response", path.c_str(), [pending](GVariant* p) {
    if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 0;
    GVariant* results = nullptr;
    // The "@" format hands out a new reference to the results, which must end up in a Variant or
    // be released.
    g_variant_get(p, "(u@a{sv})", &code, &results);
    std::lock_guard lock(pending->mutex);
    // The first answer stands. The code after the wait reads it without the lock, so a later
    // Response must not replace it.
    if (pending->answer) {
      g_variant_unref(results);
      return;
    }
    pending->answer.emplace(code, Variant(results));
    pending->arrived.notify_all();
  });
  auto reply = call(kPortalPath, interface, method, args);
  if (!reply) {
    unsubscribe(id);
    return std::unexpected(fmt::format("{}失败: {}", what, reply.error()));
  }
  std::unique_lock lock(pending->mutex);
  // The predicate is checked before sleeping, so a Response that came during the call is found at
  // once. The limit starts only here, after the call has returned.
  const bool answered = pending->arrived.wait_for(lock, limit, [&] { return pending->answer.has_value(); });
  lock.unlock();
  unsubscribe(id);
  if (!answered) return std::unexpected(fmt::format("{}失败: 桌面门户在 {} 秒内没有答复", what, limit.count()));
  auto& [code, results] = *pending->answer;
  // Moving the results out leaves the shared state with an empty pointer, so the caller becomes
  // the owner of the reference.
  if (code == 0) return std::move(results);
  if (code == 1) return std::unexpected(fmt::format("{}失败: 用户拒绝了请求", what));
  return std::unexpected(fmt::format("{}失败: 桌面门户中止了请求（响应 {}）", what, code));
}

}  // namespace quorin::platform::portal
