#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/clipboard/clipboard.h"

namespace quorin::platform::clipboard {

// An in-memory clipboard for tests. It holds text, an image or nothing, and can hold "other"
// content (a format neither reader understands, such as a file list). Each operation can be
// made to fail; every call is reported to the observer as "read_text", "write_text OLD",
// "clear" and so on.
class FakeClipboard : public Clipboard {
 public:
  struct Other {
    bool operator==(const Other&) const = default;
  };
  using Content = std::variant<std::monostate, std::string, Image, Other>;

  explicit FakeClipboard(std::function<void(const std::string&)> observer = {});

  Content content() const;
  void set_content(Content content);
  // Makes the operation named like its call ("read_text", "write_image", ...) fail with `error`.
  void fail(const std::string& operation, std::string error);
  std::vector<std::string> calls() const;

  std::expected<std::string, std::string> read_text() override;
  std::expected<Image, std::string> read_image() override;
  std::expected<void, std::string> write_text(const std::string& text) override;
  std::expected<void, std::string> write_image(const Image& image) override;
  std::expected<void, std::string> clear() override;

 private:
  std::optional<std::string> record(const std::string& operation, const std::string& call);

  mutable std::mutex mutex_;
  std::function<void(const std::string&)> observer_;
  Content content_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
};

}  // namespace quorin::platform::clipboard
