#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/key_simulator.h"

namespace quorin::platform::input {

// A keyboard for tests. Its factory makes simulators that report every step to the observer
// and keep it in `events()`: "create", "press Control", "click v", "release Control",
// "lift 50", "drop". Creation or any one step can be made to fail with an error text or to
// throw. What the simulators see of the keyboard is set beforehand: how many times they find
// it grabbed, the held modifiers they find in turn, the focused window's class.
class FakeKeyboard {
 public:
  explicit FakeKeyboard(std::function<void(const std::string&)> observer = {});

  KeySimulatorFactory factory();

  // `step` as reported: "create", "press Control", "click v", "release Control".
  void fail_at(const std::string& step, std::string error);
  void throw_at(const std::string& step, std::exception_ptr exception);

  // The next `times` questions find the keyboard grabbed.
  void grab_for(int times);
  // The answers of the next questions for held modifiers, one each; none after them.
  void hold_modifiers(std::vector<std::vector<unsigned>> answers);
  void focus_window_of_class(std::optional<std::string> window_class);

  std::vector<std::string> events() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorin::platform::input
