#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_handle.h"
#include "platform/clipboard/clipboard.h"
#include "platform/input/key_simulator.h"
#include "text_output/paste_keys.h"

// Puts a finished text into whatever application has the keyboard focus: the text goes to
// the clipboard, the focused window's paste keystroke is simulated (Ctrl+V; Ctrl+Shift+V or
// Shift+Insert in terminals), and 500 ms later the clipboard gets back what it held before
// (unless the user keeps the output there).
//
// The keystroke must reach the focused window as exactly that keystroke. While a grab of
// ours holds the keyboard (a hotkey still down after a short tap, or pressed again for the
// next dictation), simulated keys would reach the grab instead: the paste waits until it
// ends. A modifier still held (the hotkey's own Ctrl+Shift) would change the keystroke: the
// paste waits a moment for it to be let go, then lifts it.
namespace quorin::text_output {

inline constexpr std::chrono::milliseconds kKeyStepPause{10};
// Time for the target application to fetch the text after the paste keystroke.
inline constexpr std::chrono::milliseconds kRestoreDelay{500};
// How often the keyboard is looked at while the paste waits for it.
inline constexpr std::chrono::milliseconds kKeyboardPoll{10};
// The longest wait for our grab to end: a hotkey held for the whole next dictation.
inline constexpr std::chrono::milliseconds kGrabWaitLimit{60000};
// The longest wait for held modifiers to be let go before they are lifted.
inline constexpr std::chrono::milliseconds kModifierWaitLimit{1000};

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

// Thread rule: `output_text` blocks for the paste (which it runs on the calling thread) and
// for the wait before the restore. Call it from the transcription queue's worker or another
// thread that may block, never from a task of the runtime's task pool. Outputs must not
// overlap: the queue runs one at a time.
class OutputService {
 public:
  // `primary` is the PRIMARY selection, which Shift+Insert pastes. `sleep` serves every
  // pause (the key steps, the waits for the keyboard and the wait before the restore).
  OutputService(platform::clipboard::Clipboard& clipboard, platform::clipboard::Clipboard& primary,
                platform::input::KeySimulatorFactory create_simulator, Sleep sleep = default_sleep);

  // Fails only when the text cannot be written to the clipboard. A paste that fails leaves
  // the text in the clipboard for the user to paste by hand; the output still succeeds.
  std::expected<void, std::string> output_text(AppHandle& app, std::string_view text);

  // Never fails: what cannot be read is Empty.
  ClipboardBackup save_clipboard();
  // Never fails: failures are logged.
  void restore_clipboard(const ClipboardBackup& backup);

  // What a paste changed besides the clipboard: what PRIMARY held, when it was used.
  struct Pasted {
    std::optional<ClipboardBackup> primary;
  };

  // Blocking: waits for the keyboard, then sends the focused window's paste keystroke (for
  // Shift+Insert, PRIMARY gets `text` first), with the pauses between the keys.
  std::expected<Pasted, std::string> send_paste_shortcut(std::string_view text);
  // `send_paste_shortcut` with an exception turned into an error text.
  std::expected<Pasted, std::string> paste_with_panic_guard(std::string_view text);

  static void default_sleep(std::chrono::milliseconds duration);

 private:
  static ClipboardBackup save(platform::clipboard::Clipboard& selection);
  static void restore(platform::clipboard::Clipboard& selection, const ClipboardBackup& backup);
  // Waits until no grab of ours holds the keyboard and no modifier is held, lifting those
  // still held after the limit. Fails when the grab outlasts its limit.
  std::expected<void, std::string> wait_for_keyboard(platform::input::KeySimulator& keys);
  std::expected<void, std::string> send_keys(platform::input::KeySimulator& keys, PasteKeys paste);

  platform::clipboard::Clipboard& clipboard_;
  platform::clipboard::Clipboard& primary_;
  platform::input::KeySimulatorFactory create_simulator_;
  Sleep sleep_;
};

}  // namespace quorin::text_output
