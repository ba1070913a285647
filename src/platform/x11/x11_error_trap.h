#pragma once

#include <initializer_list>
#include <vector>

struct _XDisplay;  // Xlib's Display

// Protocol errors of chosen codes on one of our connections, kept for the code that made the
// request instead of going to the process's error handler. Used on the connection's thread.
// Each user of a connection traps the codes it checks; the connection's owner forgets them
// all as it closes.
namespace quorin::platform::x11 {

// Starts keeping errors with these codes (BadAccess, BadValue...) on `display`.
void trap_x11_errors(_XDisplay* display, std::initializer_list<int> codes);
// Forgets `display`; call before it closes.
void untrap_x11_errors(_XDisplay* display);
// Takes the codes of the errors kept for requests numbered `first_request` or later.
std::vector<int> take_x11_errors(_XDisplay* display, unsigned long first_request);

}  // namespace quorin::platform::x11
