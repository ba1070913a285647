#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "app_handle.h"
#include "platform/clipboard/clipboard.h"
#include "platform/input/key_simulator.h"

// Puts a finished text into whatever application has the keyboard focus: the text goes to
// the clipboard, Ctrl+V is simulated, and 500 ms later the clipboard gets back what it held
// before (unless the user keeps the output there).
namespace quorin::text_output {

inline constexpr std::chrono::milliseconds kKeyStepPause{10};
// Time for the target application to fetch the text after Ctrl+V.
inline constexpr std::chrono::milliseconds kRestoreDelay{500};

// What the clipboard held before an output.
struct ClipboardBackup {
  struct Text {
    std::string text;
  };
  struct Image {
    platform::clipboard::Image image;
  };
  // Neither text nor an image could be read: empty, or another format.
  struct Empty {};

  std::variant<Text, Image, Empty> content;
};

using Sleep = std::function<void(std::chrono::milliseconds)>;

// The effective `keep_output_in_clipboard` switch of the settings snapshot.
bool keep_output_in_clipboard_enabled(AppHandle& app);

// Thread rule: `output_text` blocks for the paste (which runs on the blocking pool) and for
// the wait before the restore. Call it from the transcription queue's worker, never from a
// task of the runtime's task pool. Outputs must not overlap: the queue runs one at a time.
class OutputService {
 public:
  // `sleep` serves every pause (the key steps and the wait before the restore).
  OutputService(platform::clipboard::Clipboard& clipboard, platform::input::KeySimulatorFactory create_simulator,
                Sleep sleep = default_sleep);

  // Fails only when the text cannot be written to the clipboard. A paste that fails leaves
  // the text in the clipboard for the user to paste by hand; the output still succeeds.
  std::expected<void, std::string> output_text(AppHandle& app, std::string_view text);

  // Never fails: what cannot be read is Empty.
  ClipboardBackup save_clipboard();
  // Never fails: failures are logged.
  void restore_clipboard(const ClipboardBackup& backup);

  // Blocking: Control down, v clicked, Control up, with the pauses between.
  std::expected<void, std::string> send_paste_shortcut();
  // `send_paste_shortcut` with an exception turned into an error text.
  std::expected<void, std::string> paste_with_panic_guard();

  static void default_sleep(std::chrono::milliseconds duration);

 private:
  platform::clipboard::Clipboard& clipboard_;
  platform::input::KeySimulatorFactory create_simulator_;
  Sleep sleep_;
};

}  // namespace quorin::text_output
