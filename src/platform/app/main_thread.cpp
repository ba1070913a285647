/*
 * Remembers one thread as the event-loop thread and passes work to it through GLib's default main
 * context.
 */
#include "platform/app/main_thread.h"

#include <atomic>
#include <thread>

#include <glib.h>

namespace quorin::platform {
namespace {

// A default id matches no running thread, so on_main_thread is false everywhere until
// set_main_thread has run.
std::atomic<std::thread::id> g_main_thread{};

}  // namespace

void set_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // GLib carries one raw pointer, so the function moves to the heap; the destroy notify frees it
  // after its single run.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quorin::platform
