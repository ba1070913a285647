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
// "drop". Creation or any one step can be made to fail with an error text or to throw.
class FakeKeyboard {
 public:
  explicit FakeKeyboard(std::function<void(const std::string&)> observer = {});

  KeySimulatorFactory factory();

  // `step` as reported: "create", "press Control", "click v", "release Control".
  void fail_at(const std::string& step, std::string error);
  void throw_at(const std::string& step, std::exception_ptr exception);

  std::vector<std::string> events() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorin::platform::input
