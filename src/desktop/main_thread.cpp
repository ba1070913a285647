/*
 * Ties all GTK work to one thread, whose id set_main_thread records. post_to_main runs work in
 * place on that thread and queues it on the default GLib context from any other. One mutex covers
 * both the ended flag and the queueing, so work it accepts from another thread is already queued
 * when end_main_thread_work sets the flag and drains.
 */
#include "desktop/main_thread.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <glib.h>

namespace quorin::desktop {
namespace {

std::atomic<std::thread::id> g_main_thread{};
std::mutex g_post_mutex;
bool g_ended = false;

}  // namespace

void set_main_thread() {
  g_main_thread = std::this_thread::get_id();
  std::lock_guard lock(g_post_mutex);
  g_ended = false;
}

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

bool post_to_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  std::lock_guard lock(g_post_mutex);
  if (g_ended) return false;
  // Always queued: g_main_context_invoke would run the work on this thread whenever the
  // event loop does not hold the context at that moment.
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where steady event traffic could hold posted work
  // back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

void end_main_thread_work() {
  {
    std::lock_guard lock(g_post_mutex);
    g_ended = true;
  }
  // Drained with the mutex released, so a thread that posts meanwhile is refused at once.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace quorin::desktop
