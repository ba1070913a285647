#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/data_protection.h"
#include "platform/audio/audio_input.h"
#include "platform/audio/output_mute.h"
#include "platform/clipboard/clipboard.h"
#include "platform/input/global_shortcuts.h"
#include "platform/input/input_hook.h"
#include "platform/input/key_simulator.h"
#include "platform/session/desktop_session.h"

namespace quorin {

// Connects a global-shortcut facility; the caller owns the connection and ends it by dropping
// the facility.
using GlobalShortcutsFactory =
    std::function<std::expected<std::shared_ptr<platform::input::GlobalShortcuts>, std::string>()>;

// The desktop's devices as the modules use them. The composition root makes the record once,
// after the toolkit started, and the application handle owns it; tests hand out one set of
// fakes instead. Nothing in it is replaced afterwards, so any thread may read it. Each device
// connects on first use, so making the record needs neither a display nor a sound server.
struct Devices {
  // The microphone: the sound server's default input.
  std::shared_ptr<platform::audio::AudioHost> microphone;
  // The mute switch of the default output.
  std::shared_ptr<platform::audio::OutputMute> output_mute;
  // The CLIPBOARD selection and the PRIMARY one. What they own stays offered to other
  // applications for as long as the record lives.
  std::shared_ptr<platform::clipboard::Clipboard> clipboard;
  std::shared_ptr<platform::clipboard::Clipboard> primary_selection;
  // A keyboard simulator for each paste.
  platform::input::KeySimulatorFactory key_simulator;
  GlobalShortcutsFactory global_shortcuts;
  // Starts the input monitor's view of the keyboard and the mouse.
  platform::input::InputHookFactory input_hook;
  // Where the hotkeys, the clipboard and the paste keys come from in this session, and so
  // what the hotkey settings can offer.
  platform::session::SessionChoice session;
  // Keeps the key that seals the secrets at rest (the login token, the API keys). The
  // running program's record always has one.
  std::shared_ptr<data_protection::KeyStore> key_store;
};

}  // namespace quorin
