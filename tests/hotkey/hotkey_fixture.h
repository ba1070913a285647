#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "hotkey/hotkey_services.h"
#include "platform/audio/fake_audio_input.h"
#include "platform/input/fake_global_shortcuts.h"
#include "settings/ui_settings.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::hotkey::test_support {

// Recording devices of fakes: a microphone that opens after `start_delay`, a mute that
// counts, and a queue that counts.
struct FakeRecordingDevices {
  platform::audio::FakeAudioHost host;
  std::chrono::milliseconds start_delay{0};
  std::atomic<int> mutes{0};
  std::atomic<int> undos{0};
  std::atomic<int> queued{0};

  FakeRecordingDevices() {
    host.set_config(platform::audio::InputConfig{16000, 1, platform::audio::SampleFormat::F32});
  }

  recording::RecordingDevices devices() {
    return recording::RecordingDevices{
        [this] -> platform::audio::AudioHost& {
          std::this_thread::sleep_for(start_delay);
          return host;
        },
        [this]() -> std::expected<void, std::string> {
          ++mutes;
          return {};
        },
        [this]() -> std::expected<void, std::string> {
          ++undos;
          return {};
        },
        [this](AppHandle&, std::vector<float>, uint32_t, std::optional<std::string>) { ++queued; },
    };
  }
};

inline platform::input::KeyChord chord(const std::string& key, bool shift = false, bool control = false,
                                       bool alt = false) {
  return platform::input::KeyChord{shift, control, alt, false, key};
}

// A private home, a fake application and fake facilities in place of the process's.
class HotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shortcuts = std::make_shared<platform::input::FakeGlobalShortcuts>();
    set_services(HotkeyServices{shortcuts, fake.devices(), nullptr, [this] { ++hotkey_changes; }});
  }
  void TearDown() override { reset_services(); }

  void store_hotkey(const std::string& hotkey, bool hold = true) {
    settings::UiSettings ui = settings::load_ui_settings();
    ui.recording_hotkey = hotkey;
    ui.hold_to_record = hold;
    ASSERT_TRUE(settings::save_ui_settings(ui));
  }

  std::vector<std::string> state_events() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) {
      if (e.event == "transcribe-state") out.push_back(e.payload.dump());
    }
    return out;
  }

  // Waits (without judging how long it takes) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  test::TempHome home;
  test::FakeApp app;
  FakeRecordingDevices fake;
  std::shared_ptr<platform::input::FakeGlobalShortcuts> shortcuts;
  std::atomic<int> hotkey_changes{0};
};

}  // namespace quorin::hotkey::test_support
