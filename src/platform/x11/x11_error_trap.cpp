#include "platform/x11/x11_error_trap.h"

#include <map>
#include <mutex>

#include <X11/Xlib.h>
// Xlibint.h defines min and max as macros: it comes after every C++ header.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quorin::platform::x11 {
namespace {

struct Caught {
  unsigned long serial;
  int code;
};

std::mutex g_mutex;
std::map<Display*, std::vector<Caught>> g_caught;

// Xlib calls this per connection before the process's error handler; False drops the error there.
Bool keep_error(Display* display, XErrorEvent* error, xError*) {
  std::lock_guard lock(g_mutex);
  auto it = g_caught.find(display);
  if (it == g_caught.end()) return True;
  it->second.push_back({error->serial, error->error_code});
  return False;
}

}  // namespace

void trap_x11_errors(_XDisplay* display, std::initializer_list<int> codes) {
  {
    std::lock_guard lock(g_mutex);
    g_caught[display];
  }
  for (int code : codes) XESetWireToError(display, code, keep_error);
}

void untrap_x11_errors(_XDisplay* display) {
  std::lock_guard lock(g_mutex);
  g_caught.erase(display);
}

std::vector<int> take_x11_errors(_XDisplay* display, unsigned long first_request) {
  std::lock_guard lock(g_mutex);
  std::vector<int> codes;
  auto it = g_caught.find(display);
  if (it == g_caught.end()) return codes;
  for (const Caught& caught : it->second) {
    if (caught.serial >= first_request) codes.push_back(caught.code);
  }
  it->second.clear();
  return codes;
}

}  // namespace quorin::platform::x11
