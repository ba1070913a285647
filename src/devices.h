#pragma once

#include "core/devices.h"

namespace quorin {

// The devices of this desktop: the PulseAudio microphone and output mute, the clipboard and
// primary selection owned on the shared X11 event loop of $DISPLAY, XTest key simulation, the
// global shortcuts and input hook on that loop, and the Secret Service as the key store. In a
// Wayland session the roles that the session gives to Wayland or to the portals use those
// instead. Each connects on first use.
Devices system_devices();

}  // namespace quorin
