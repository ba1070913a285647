#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clipboard/clipboard.h"
#include "platform/x11/x11_shared_loop.h"

namespace quorin::platform::clipboard {

// How long a read waits for the owning application's answer (and, in an incremental
// transfer, for each further piece).
inline constexpr std::chrono::milliseconds kReadTimeout{1000};

// How long a write of `X11Clipboard::WriteEnds::UntilAsked` waits for the first request.
inline constexpr std::chrono::milliseconds kHandOverWait{500};

// Data larger than this goes to a requestor in INCR pieces of this size (or less when the
// server's request limit is lower).
inline constexpr size_t kIncrChunkBytes = 64 * 1024;

// The CLIPBOARD selection (or another one, PRIMARY) of an X server, owned by a window of our
// own on the shared X11 event loop: requests from other applications are answered there at
// once, whatever the GTK main loop is doing. Text is offered as UTF8_STRING,
// text/plain;charset=utf-8, TEXT and STRING (Latin-1), an image as image/png; TARGETS and
// TIMESTAMP are answered too. Reading asks the owner for UTF8_STRING, then STRING (text) or
// image/png (images), and answers from our own content while we own the selection.
//
// The loop is joined at the first operation, and a new one at the next operation after its
// connection was lost. Every operation may be called from any thread but the loop's own (there
// it fails: it waits for answers that only that thread can take); they run one at a time on
// the loop's thread. Content we own lives only as long as this object: the X server keeps no
// copy once its owner is gone.
class X11Clipboard : public Clipboard {
 public:
  // How a write ends. In a Wayland session the compositor copies our selection over to its
  // own windows in its own time, after it has asked us for the new content: a paste sent as
  // soon as the write returns can reach a Wayland window before the new content does.
  // `UntilAsked` returns once someone has asked for the new content (the compositor does at
  // once), or after kHandOverWait when nobody does.
  enum class WriteEnds { AtOnce, UntilAsked };

  // `loop` outlives the clipboard; `selection` names the selection.
  explicit X11Clipboard(x11::X11SharedLoop& loop, std::string selection = "CLIPBOARD",
                        WriteEnds write_ends = WriteEnds::AtOnce);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::expected<std::string, std::string> read_text() override;
  std::expected<Image, std::string> read_image() override;
  std::expected<void, std::string> write_text(const std::string& text) override;
  std::expected<void, std::string> write_image(const Image& image) override;
  std::expected<void, std::string> clear() override;

  class Owner;

 private:
  std::expected<std::shared_ptr<Owner>, std::string> owner();

  x11::X11SharedLoop& loop_;
  const std::string selection_;
  const WriteEnds write_ends_;
  std::mutex mutex_;  // guards owner_
  std::shared_ptr<Owner> owner_;
};

}  // namespace quorin::platform::clipboard
