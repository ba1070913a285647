/*
 * Keeps the clipboard in one variant behind a mutex, so a test can preset it, read it back and
 * script failures. Each read, write or clear takes the lock, goes through record, and touches
 * content_ only when record returns no error.
 */
#include "platform/clipboard/fake_clipboard.h"

#include <fmt/format.h>

namespace quorin::platform::clipboard {

FakeClipboard::FakeClipboard(std::function<void(const std::string&)> observer) : observer_(std::move(observer)) {}

FakeClipboard::Content FakeClipboard::content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

void FakeClipboard::set_content(Content content) {
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
}

void FakeClipboard::fail(const std::string& operation, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[operation] = std::move(error);
}

std::vector<std::string> FakeClipboard::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// With the lock held: notes the call and returns the failure set for the operation.
std::optional<std::string> FakeClipboard::record(const std::string& operation, const std::string& call) {
  // Noted before the failure lookup, so an operation that is made to fail still appears in calls()
  // and reaches the observer.
  calls_.push_back(call);
  // Runs with mutex_ held, and that mutex is not recursive: an observer must not call back into
  // this clipboard.
  if (observer_) observer_(call);
  // A failure stays set: the operation fails on each later call too, and another fail() for it
  // only replaces the text.
  if (auto it = failures_.find(operation); it != failures_.end()) return it->second;
  return std::nullopt;
}

std::expected<std::string, std::string> FakeClipboard::read_text() {
  std::lock_guard lock(mutex_);
  if (auto error = record("read_text", "read_text")) return std::unexpected(*error);
  if (const auto* text = std::get_if<std::string>(&content_)) return *text;
  return std::unexpected("剪贴板中没有文本");
}

std::expected<Image, std::string> FakeClipboard::read_image() {
  std::lock_guard lock(mutex_);
  if (auto error = record("read_image", "read_image")) return std::unexpected(*error);
  if (const auto* image = std::get_if<Image>(&content_)) return *image;
  return std::unexpected("剪贴板中没有图片");
}

std::expected<void, std::string> FakeClipboard::write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (auto error = record("write_text", "write_text " + text)) return std::unexpected(*error);
  content_ = text;
  return {};
}

std::expected<void, std::string> FakeClipboard::write_image(const Image& image) {
  std::lock_guard lock(mutex_);
  // The log carries the size alone, so a 2 by 3 image gives "write_image 2x3"; the pixel buffer is
  // not checked against it.
  if (auto error = record("write_image", fmt::format("write_image {}x{}", image.width, image.height)))
    return std::unexpected(*error);
  content_ = image;
  return {};
}

std::expected<void, std::string> FakeClipboard::clear() {
  std::lock_guard lock(mutex_);
  if (auto error = record("clear", "clear")) return std::unexpected(*error);
  content_ = std::monostate{};
  return {};
}

}  // namespace quorin::platform::clipboard
