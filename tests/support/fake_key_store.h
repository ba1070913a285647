#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/data_protection.h"

namespace quorin::test {

// A key store in memory, in place of the desktop's Secret Service: it keeps the key it is
// given for as long as it lives. It can stop answering, as a Secret Service that is not
// running does, and forget its key, as another user's keyring would not have it. Any thread.
class FakeKeyStore : public data_protection::KeyStore {
 public:
  // What the Secret Service says when its name is not on the bus.
  static constexpr const char* kNotAnswering = "The name org.freedesktop.secrets was not provided";

  std::expected<std::optional<std::string>, std::string> lookup() override {
    std::lock_guard lock(mutex_);
    if (!answers_) return std::unexpected(std::string(kNotAnswering));
    return key_;
  }

  std::expected<void, std::string> store(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (!answers_) return std::unexpected(std::string(kNotAnswering));
    key_ = std::string(key);
    ++stores_;
    return {};
  }

  void set_answers(bool answers) {
    std::lock_guard lock(mutex_);
    answers_ = answers;
  }
  // The key it keeps (none before the first store), and puts one in its place.
  std::optional<std::string> key() const {
    std::lock_guard lock(mutex_);
    return key_;
  }
  void set_key(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
  }
  // How many keys were stored.
  int stores() const {
    std::lock_guard lock(mutex_);
    return stores_;
  }

 private:
  mutable std::mutex mutex_;
  bool answers_ = true;
  std::optional<std::string> key_;
  int stores_ = 0;
};

}  // namespace quorin::test
