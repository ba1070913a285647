/*
 * Builds one Devices value out of fakes that the test can also reach directly. Both sides share
 * each fake through shared pointers or a factory, so what a test scripts on a public member is
 * what the code under test meets. The microphone alone is wrapped, to add a delay that can change
 * while the tests run.
 */
#include "support/fake_devices.h"

#include <thread>

namespace quorin::test {
namespace {

using Delay = std::atomic<std::chrono::milliseconds>;

// The fake microphone, reached after the delay in force.
class SlowMicrophone : public platform::audio::AudioHost {
 public:
  SlowMicrophone(std::shared_ptr<platform::audio::FakeAudioHost> host, std::shared_ptr<Delay> delay)
      : host_(std::move(host)), delay_(std::move(delay)) {}

  std::unique_ptr<platform::audio::InputDevice> default_input_device() override {
    // The delay is read at each opening and slept on the calling thread, so a change during a
    // sleep affects only later openings.
    std::this_thread::sleep_for(delay_->load());
    return host_->default_input_device();
  }

 private:
  std::shared_ptr<platform::audio::FakeAudioHost> host_;
  std::shared_ptr<Delay> delay_;
};

}  // namespace

// Members are initialised in their declaration order in the class, not in the order written here.
// devices_ must stay declared last, since it copies pointers from the others and calls
// keyboard.factory().
FakeDevices::FakeDevices()
    : microphone(std::make_shared<platform::audio::FakeAudioHost>()),
      output(std::make_shared<platform::audio::FakeOutputMute>()),
      clipboard(std::make_shared<platform::clipboard::FakeClipboard>()),
      primary_selection(std::make_shared<platform::clipboard::FakeClipboard>()),
      shortcuts(std::make_shared<platform::input::FakeGlobalShortcuts>()),
      key_store(std::make_shared<FakeKeyStore>()),
      microphone_delay_(std::make_shared<Delay>(std::chrono::milliseconds(0))),
      devices_{
          .microphone = std::make_shared<SlowMicrophone>(microphone, microphone_delay_),
          .output_mute = output,
          .clipboard = clipboard,
          .primary_selection = primary_selection,
          .key_simulator = keyboard.factory(),
          .global_shortcuts = [shortcuts = shortcuts]()
              -> std::expected<std::shared_ptr<platform::input::GlobalShortcuts>, std::string> { return shortcuts; },
          .input_hook = [](platform::input::InputHandler, std::set<platform::input::GrabbedInput>)
              -> std::expected<std::unique_ptr<platform::input::InputHook>, std::string> {
            return std::unexpected(std::string("no input hook among the fake devices"));
          },
          .key_store = key_store,
      } {
  // The wrapper inside devices_ holds this same host, so the configuration reaches it too.
  microphone->set_config(platform::audio::InputConfig{16000, 1, platform::audio::SampleFormat::F32});
}

void FakeDevices::delay_microphone(std::chrono::milliseconds delay) { microphone_delay_->store(delay); }

}  // namespace quorin::test
