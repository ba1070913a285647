#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/clipboard/clipboard.h"
#include "platform/wayland/wayland_connection.h"

namespace quorin::platform::clipboard {

// How long a read waits for the owner's next bytes before it gives up.
inline constexpr std::chrono::milliseconds kDataControlReadStall{1000};

// Which of the seat's selections a DataControlClipboard serves: the clipboard (the regular
// selection, pasted with Ctrl+V) or the primary selection (the last text selected, pasted with
// the middle button or, in terminals, Shift+Insert).
enum class DataControlSelection { Clipboard, Primary };

// One of the seat's selections through the compositor's data-control protocol, which lets a
// program without a focused Wayland window own and read it. The primary selection needs
// version 2 of the protocol: with version 1 every operation on it fails with a text that
// says so. Text is
// offered as text/plain;charset=utf-8, UTF8_STRING and text/plain, an image as image/png.
// Reading asks for the first of those the owner offers and answers from our own content while
// we own the selection. What we set stays offered until another program replaces it or this
// object is dropped; clear sets an empty selection.
//
// Every operation may be called from any thread but the connection's own, one at a time.
class DataControlClipboard : public Clipboard {
 public:
  // Fails when the compositor offers no seat or no data-control manager.
  static std::expected<std::unique_ptr<DataControlClipboard>, std::string> create(
      std::shared_ptr<wayland::WaylandConnection> connection,
      DataControlSelection selection = DataControlSelection::Clipboard);
  ~DataControlClipboard() override;
  DataControlClipboard(const DataControlClipboard&) = delete;
  DataControlClipboard& operator=(const DataControlClipboard&) = delete;

  std::expected<std::string, std::string> read_text() override;
  std::expected<Image, std::string> read_image() override;
  std::expected<void, std::string> write_text(const std::string& text) override;
  std::expected<void, std::string> write_image(const Image& image) override;
  std::expected<void, std::string> clear() override;

  class State;

 private:
  DataControlClipboard(std::shared_ptr<wayland::WaylandConnection> connection, DataControlSelection selection);

  std::shared_ptr<wayland::WaylandConnection> connection_;
  std::unique_ptr<State> state_;
};

}  // namespace quorin::platform::clipboard
