#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "core/devices.h"
#include "platform/audio/fake_audio_input.h"
#include "platform/audio/fake_output_mute.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/input/fake_global_shortcuts.h"
#include "platform/input/fake_key_simulator.h"
#include "support/fake_key_store.h"

namespace quorin::test {

// The tests' one set of devices, made of the platform fakes; FakeApp hands it out. A scripted
// microphone (16 kHz mono float to begin with), a default output with its mute switch, the
// clipboard and the primary selection, a keyboard, one global-shortcut facility that every
// connection gets, and a key store in memory. No input hook starts: the monitor's tests give
// the monitor hooks of their own. The fakes stay reachable here, to script and to observe them.
class FakeDevices {
 public:
  FakeDevices();
  FakeDevices(const FakeDevices&) = delete;
  FakeDevices& operator=(const FakeDevices&) = delete;

  const Devices& devices() const { return devices_; }

  // From now on opening the microphone takes this long, as with a slow sound server. Any thread.
  void delay_microphone(std::chrono::milliseconds delay);

  const std::shared_ptr<platform::audio::FakeAudioHost> microphone;
  const std::shared_ptr<platform::audio::FakeOutputMute> output;
  const std::shared_ptr<platform::clipboard::FakeClipboard> clipboard;
  const std::shared_ptr<platform::clipboard::FakeClipboard> primary_selection;
  platform::input::FakeKeyboard keyboard;
  const std::shared_ptr<platform::input::FakeGlobalShortcuts> shortcuts;
  const std::shared_ptr<FakeKeyStore> key_store;

 private:
  const std::shared_ptr<std::atomic<std::chrono::milliseconds>> microphone_delay_;
  const Devices devices_;
};

}  // namespace quorin::test
