/*
 * Scripts a keyboard through one state object that the test's handle, its factory and every
 * simulator share. Key actions, lifts and creation pass through one step function, which logs the
 * name, tells the observer and then looks for a planned failure under that same name. Queries
 * about the keyboard are answered from values set beforehand and leave no event.
 */
#include "platform/input/fake_key_simulator.h"

#include <deque>
#include <variant>

namespace quorin::platform::input {

struct FakeKeyboard::State {
  std::mutex mutex;
  std::function<void(const std::string&)> observer;
  std::map<std::string, std::variant<std::string, std::exception_ptr>> failures;
  std::vector<std::string> events;
  int grabbed = 0;
  std::deque<std::vector<unsigned>> held;
  std::optional<std::string> window_class;

  // Notes the step, then fails or throws as set for it.
  std::expected<void, std::string> step(const std::string& name) {
    std::variant<std::string, std::exception_ptr> failure;
    {
      std::lock_guard lock(mutex);
      // Logged before the failure lookup, so a step that fails or throws still appears in the
      // events. The planned failure is not removed and applies each time the step recurs.
      events.push_back(name);
      // Runs with the mutex held, which keeps observer calls in event order; the observer must not
      // call back into the keyboard or its simulators, as the mutex is not recursive.
      if (observer) observer(name);
      auto it = failures.find(name);
      if (it == failures.end()) return {};
      failure = it->second;
    }
    if (auto* exception = std::get_if<std::exception_ptr>(&failure)) std::rethrow_exception(*exception);
    return std::unexpected(std::get<std::string>(failure));
  }
};

namespace {

class FakeKeySimulator : public KeySimulator {
 public:
  explicit FakeKeySimulator(std::shared_ptr<FakeKeyboard::State> state) : state_(std::move(state)) {}
  ~FakeKeySimulator() override {
    std::lock_guard lock(state_->mutex);
    // Written directly instead of through the step function, so a failure planned for "drop" has
    // no effect: a destructor can return no error, and an exception leaving it would end the
    // program.
    state_->events.emplace_back("drop");
    if (state_->observer) state_->observer("drop");
  }

  std::expected<void, std::string> press(Key key) override {
    return state_->step("press " + std::string(key_name(key)));
  }
  std::expected<void, std::string> release(Key key) override {
    return state_->step("release " + std::string(key_name(key)));
  }
  std::expected<void, std::string> click(Key key) override {
    return state_->step("click " + std::string(key_name(key)));
  }
  bool keyboard_grabbed() override {
    std::lock_guard lock(state_->mutex);
    // Each question uses up one grab: after a setting of 2 the answers are true, true, false.
    if (state_->grabbed == 0) return false;
    --state_->grabbed;
    return true;
  }
  std::vector<unsigned> held_modifiers() override {
    std::lock_guard lock(state_->mutex);
    if (state_->held.empty()) return {};
    // Answers are used up from the front: with {50} and {37} queued, the third question gets an
    // empty list.
    auto answer = std::move(state_->held.front());
    state_->held.pop_front();
    return answer;
  }
  std::expected<void, std::string> lift(unsigned modifier) override {
    return state_->step("lift " + std::to_string(modifier));
  }
  std::optional<std::string> focused_window_class() override {
    std::lock_guard lock(state_->mutex);
    return state_->window_class;
  }

 private:
  std::shared_ptr<FakeKeyboard::State> state_;
};

}  // namespace

FakeKeyboard::FakeKeyboard(std::function<void(const std::string&)> observer) : state_(std::make_shared<State>()) {
  state_->observer = std::move(observer);
}

KeySimulatorFactory FakeKeyboard::factory() {
  // Captures the shared state, not the keyboard object, so the factory and its simulators may
  // outlive the keyboard.
  return [state = state_]() -> std::expected<std::unique_ptr<KeySimulator>, std::string> {
    // A failed creation returns before a simulator exists, so its "create" is not followed by a
    // "drop".
    if (auto created = state->step("create"); !created) return std::unexpected(created.error());
    return std::make_unique<FakeKeySimulator>(state);
  };
}

void FakeKeyboard::fail_at(const std::string& step, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->failures[step] = std::move(error);
}

void FakeKeyboard::throw_at(const std::string& step, std::exception_ptr exception) {
  std::lock_guard lock(state_->mutex);
  // Shares one map with the error texts, so the latest setting for a step replaces the earlier
  // one, of either kind.
  state_->failures[step] = std::move(exception);
}

void FakeKeyboard::grab_for(int times) {
  std::lock_guard lock(state_->mutex);
  state_->grabbed = times;
}

void FakeKeyboard::hold_modifiers(std::vector<std::vector<unsigned>> answers) {
  std::lock_guard lock(state_->mutex);
  state_->held.assign(answers.begin(), answers.end());
}

void FakeKeyboard::focus_window_of_class(std::optional<std::string> window_class) {
  std::lock_guard lock(state_->mutex);
  state_->window_class = std::move(window_class);
}

std::vector<std::string> FakeKeyboard::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

}  // namespace quorin::platform::input
