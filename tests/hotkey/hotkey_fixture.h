#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "hotkey/hotkeys.h"
#include "hotkey/template_shortcuts.h"
#include "platform/input/fake_global_shortcuts.h"
#include "settings/ui_settings.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::hotkey::test_support {

inline platform::input::KeyChord chord(const std::string& key, bool shift = false, bool control = false,
                                       bool alt = false) {
  return platform::input::KeyChord{shift, control, alt, false, key};
}

// The hotkeys of a process without a display: no facility, the transcription queue and the
// templates of the database.
inline std::shared_ptr<Hotkeys> unconnected_hotkeys() {
  return std::make_shared<Hotkeys>(recording::enqueue_recording_job, stored_template_shortcuts());
}

// A private home, a fake application on fake devices, its global shortcuts connected, and
// stopped recordings counted instead of queued.
class HotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A loaded recogniser, unless a test takes it away.
    app.state().asr_engine_status.set(AsrEngineStatus::ready());
    hotkeys->connect_global_shortcuts(app.devices().global_shortcuts);
    hotkeys->on_hotkey_changed([this] { ++hotkey_changes; });
  }
  void TearDown() override { hotkeys->shutdown(); }

  // Where the fixture's hotkeys send stopped recordings; a test may write them down otherwise.
  virtual void queue(std::optional<std::string>) { ++queued; }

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
  test::FakeDevices& fake = app.fake_devices();
  const std::shared_ptr<platform::input::FakeGlobalShortcuts> shortcuts = fake.shortcuts;
  std::atomic<int> queued{0};
  std::atomic<int> hotkey_changes{0};
  // The fake facility of the devices, stopped recordings counted, no templates.
  const std::shared_ptr<Hotkeys> hotkeys = std::make_shared<Hotkeys>(
      [this](AppHandle&, std::vector<float>, uint32_t, std::optional<std::string> id) { queue(std::move(id)); },
      nullptr);
};

}  // namespace quorin::hotkey::test_support
