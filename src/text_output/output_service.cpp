/*
 * Runs one output as a fixed sequence: back up the clipboard, write the text, paste, wait,
 * restore. The paste step waits for the keyboard, picks the keystroke from the focused window's
 * class and sends it, behind a guard that turns exceptions into errors. When that step uses
 * PRIMARY, it hands the old content back in its result, so that the restore can happen after the
 * common wait. A failed paste changes what gets restored but not the outcome reported to the
 * caller.
 */
#include "text_output/output_service.h"

#include <optional>
#include <ranges>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/unicode.h"

namespace quorin::text_output {
namespace {

constexpr const char* kTarget = "quorin_lib::text_output::output_service";

using platform::input::Key;

}  // namespace

bool keep_output_in_clipboard_enabled(AppHandle& app) {
  // Reads the flags last applied by a refresh; the settings file is not loaded for an output.
  return app.state().effective_flags.get().keep_output_in_clipboard;
}

OutputService::OutputService(platform::clipboard::Clipboard& clipboard, platform::clipboard::Clipboard& primary,
                             platform::input::KeySimulatorFactory create_simulator, Sleep sleep)
    : clipboard_(clipboard),
      primary_(primary),
      create_simulator_(std::move(create_simulator)),
      sleep_(std::move(sleep)) {}

void OutputService::default_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::expected<void, std::string> OutputService::output_text(AppHandle& app, std::string_view text) {
  if (text.empty()) {
    logging::debug(kTarget, "[文本输出] 文本为空，跳过输出");
    return {};
  }
  logging::info(kTarget, fmt::format("[文本输出] 准备输出文本，长度={} 字符", unicode::char_count(text)));
  logging::info(kTarget, "[文本输出] 使用键盘模拟方式输出文本（写入剪贴板后模拟 Ctrl+V）");

  std::optional<ClipboardBackup> backup;
  // The backup has to be taken before the write below replaces the content. No backup means the
  // setting keeps the output in the clipboard, which differs from a backup holding `Empty`: that
  // one clears the clipboard at the end.
  if (!keep_output_in_clipboard_enabled(app)) backup = save_clipboard();

  if (auto written = clipboard_.write_text(std::string(text)); !written) {
    const auto error = "写入剪贴板失败: " + written.error();
    logging::error(kTarget, "[文本输出] " + error);
    return std::unexpected(error);
  }
  logging::debug(kTarget, "[文本输出] 文本已写入剪贴板");
  logging::debug(kTarget, "[文本输出] 准备模拟粘贴快捷键");

  // In line: the caller is a thread that may block (the queue's worker), and a hand-off to
  // another thread here would only add its wake-up to the way of the text.
  const std::expected<Pasted, std::string> pasted = paste_with_panic_guard(text);
  if (pasted) {
    logging::debug(kTarget, "[文本输出] 粘贴快捷键已发送");
  } else {
    const auto error = "模拟粘贴快捷键失败: " + pasted.error();
    logging::error(kTarget, "[文本输出] " + error);
    logging::warn(kTarget, "[文本输出] 文本输出失败，但不会导致应用崩溃。错误: " + error);
  }

  // The target fetches the clipboard on its own time after the keystroke. Restoring without this
  // pause could make it paste the old content.
  sleep_(kRestoreDelay);

  if (!backup) {
    logging::debug(kTarget, "[剪贴板] 已保留本次输出文本（根据设置不恢复原剪贴板）");
  } else if (!pasted) {
    // Restoring now would lose the text that never reached the target.
    logging::warn(kTarget, "[剪贴板] 粘贴未完成，本次输出文本保留在剪贴板中以便手动粘贴（不恢复原剪贴板）");
  } else {
    restore_clipboard(*backup);
  }
  // This does not depend on the clipboard setting: PRIMARY gets its old content back whenever a
  // successful paste used it.
  if (pasted && pasted->primary) restore(primary_, *pasted->primary);
  logging::info(kTarget, "[文本输出] 文本输出完成");
  return {};
}

ClipboardBackup OutputService::save_clipboard() { return save(clipboard_); }

void OutputService::restore_clipboard(const ClipboardBackup& backup) { restore(clipboard_, backup); }

ClipboardBackup OutputService::save(platform::clipboard::Clipboard& selection) {
  // Text is tried first, so content that can be read both as text and as an image is kept as text
  // only.
  if (auto text = selection.read_text()) {
    // This length is in bytes, while the length logged for an output counts characters.
    logging::debug(kTarget, fmt::format("[剪贴板] 保存文本内容，长度={}", text->size()));
    return {ClipboardBackup::Text{std::move(*text)}};
  }
  if (auto image = selection.read_image()) {
    logging::debug(kTarget, fmt::format("[剪贴板] 保存图片内容，尺寸={}x{}", image->width, image->height));
    return {ClipboardBackup::Image{std::move(*image)}};
  }
  logging::debug(kTarget, "[剪贴板] 剪贴板为空或不支持的格式");
  return {ClipboardBackup::Empty{}};
}

void OutputService::restore(platform::clipboard::Clipboard& selection, const ClipboardBackup& backup) {
  struct Step {
    std::expected<void, std::string> result;
    const char* done;
    const char* failed;
  };
  // The visit performs the restore and pairs its result with the log lines for that kind of
  // content. For `Empty` the selection is cleared, so the output text does not stay behind.
  const Step step = std::visit(
      [&selection](const auto& saved) -> Step {
        using T = std::decay_t<decltype(saved)>;
        if constexpr (std::is_same_v<T, ClipboardBackup::Text>)
          return {selection.write_text(saved.text), "[剪贴板] 文本已恢复", "[剪贴板] 恢复文本失败: "};
        else if constexpr (std::is_same_v<T, ClipboardBackup::Image>)
          return {selection.write_image(saved.image), "[剪贴板] 图片已恢复", "[剪贴板] 恢复图片失败: "};
        else
          return {selection.clear(), "[剪贴板] 剪贴板已清空", "[剪贴板] 清空剪贴板失败: "};
      },
      backup.content);
  if (step.result)
    logging::debug(kTarget, step.done);
  else
    logging::warn(kTarget, step.failed + step.result.error());
}

std::expected<void, std::string> OutputService::wait_for_keyboard(platform::input::KeySimulator& keys) {
  // Adds up the pauses asked for, not clock time. At 10 ms a poll, the limit of 60000 ms is
  // reached after 6000 pauses.
  std::chrono::milliseconds waited{0};
  while (keys.keyboard_grabbed()) {
    if (waited >= kGrabWaitLimit) return std::unexpected(std::string("快捷键一直被按住，键盘被占用"));
    // `waited` is zero only in the first round, so the line is logged once per wait and not at
    // each poll.
    if (waited.count() == 0) logging::debug(kTarget, "[文本输出] 快捷键仍被按住，松开后再粘贴");
    sleep_(kKeyboardPoll);
    waited += kKeyboardPoll;
  }
  // The modifiers get a limit of their own, 100 polls of 10 ms, however long the grab lasted.
  // Unlike with the grab, running out of time here leads to lifting the keys and not to an error.
  waited = std::chrono::milliseconds{0};
  std::vector<unsigned> held = keys.held_modifiers();
  while (!held.empty() && waited < kModifierWaitLimit) {
    sleep_(kKeyboardPoll);
    waited += kKeyboardPoll;
    held = keys.held_modifiers();
  }
  if (held.empty()) return {};
  // Putting them back afterwards could leave a key down that the user let go meanwhile, for
  // the whole desktop; a lifted key that is still held only misses until its next press.
  logging::warn(kTarget, fmt::format("[文本输出] 修饰键一直被按住，松开 {} 个修饰键后粘贴", held.size()));
  // `held` is the last reading from the loop, so keys let go during the wait are not lifted.
  for (unsigned modifier : held)
    if (auto lifted = keys.lift(modifier); !lifted) return std::unexpected("松开修饰键失败: " + lifted.error());
  return {};
}

std::expected<void, std::string> OutputService::send_keys(platform::input::KeySimulator& keys, PasteKeys paste) {
  struct Stroke {
    std::vector<Key> modifiers;
    Key key;
    const char* line;
  };
  // `ControlShiftV` and `ShiftInsert` are matched by name, and any other value falls through to
  // Ctrl+V.
  const Stroke stroke =
      paste == PasteKeys::ControlShiftV ? Stroke{{Key::Control, Key::Shift}, Key::V, "发送 Ctrl+Shift+V（终端）"}
      : paste == PasteKeys::ShiftInsert ? Stroke{{Key::Shift}, Key::Insert, "发送 Shift+Insert（终端，粘贴 PRIMARY）"}
                                        : Stroke{{Key::Control}, Key::V, "发送 Ctrl+V (Windows/Linux)"};
  const auto label = [](Key key) { return key == Key::Control ? std::string("Ctrl") : std::string(key_name(key)); };
  logging::debug(kTarget, fmt::format("[文本输出] {}", stroke.line));
  for (Key modifier : stroke.modifiers)
    if (auto r = keys.press(modifier); !r)
      return std::unexpected(fmt::format("按下{}键失败: {}", label(modifier), r.error()));
  sleep_(kKeyStepPause);
  if (auto r = keys.click(stroke.key); !r)
    return std::unexpected(fmt::format("点击{}键失败: {}", label(stroke.key), r.error()));
  sleep_(kKeyStepPause);
  // Modifiers go up in the reverse of the order they went down: Ctrl down, Shift down, V, Shift
  // up, Ctrl up.
  for (Key modifier : std::views::reverse(stroke.modifiers))
    if (auto r = keys.release(modifier); !r)
      return std::unexpected(fmt::format("释放{}键失败: {}", label(modifier), r.error()));
  return {};
}

std::expected<OutputService::Pasted, std::string> OutputService::send_paste_shortcut(std::string_view text) {
  logging::debug(kTarget, "[文本输出] 正在创建键盘模拟器");
  auto simulator = create_simulator_();
  if (!simulator) {
    const auto error = "创建键盘模拟器失败: " + simulator.error();
    logging::error(kTarget, "[文本输出] " + error);
    return std::unexpected(error);
  }
  logging::debug(kTarget, "[文本输出] 键盘模拟器已创建");

  // The first dereference opens the result, the second the simulator it holds. `simulator` has to
  // outlive `keys`, so it stays in this scope until the paste is done.
  auto& keys = **simulator;
  if (auto ready = wait_for_keyboard(keys); !ready) return std::unexpected(ready.error());
  // The window is looked up after the wait, since the focus may move while the keyboard is held,
  // and the keystroke must suit the window that will receive it.
  const PasteKeys paste = paste_keys_for(keys.focused_window_class());
  Pasted pasted;
  if (paste == PasteKeys::ShiftInsert) {
    // Saved before the write below replaces it. The content travels back to the caller because
    // restoring it here would be too early for the target to fetch the text.
    pasted.primary = save(primary_);
    if (auto written = primary_.write_text(std::string(text)); !written)
      return std::unexpected("写入 PRIMARY 选区失败: " + written.error());
  }
  if (auto sent = send_keys(keys, paste); !sent) return std::unexpected(sent.error());
  return pasted;
}

// With exceptions turned into an ordinary error, `output_text` still reaches its wait and its
// decision to leave the text in the clipboard.
std::expected<OutputService::Pasted, std::string> OutputService::paste_with_panic_guard(std::string_view output) {
  std::string message;
  try {
    return send_paste_shortcut(output);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (const std::string& text) {
    message = text;
  } catch (const char* text) {
    message = text;
  } catch (...) {
    // Handlers are tried in order, so this one only gets what is neither a standard exception nor
    // a string.
    message = "未知的 panic 错误";
  }
  logging::error(kTarget, "[文本输出] 模拟粘贴快捷键时发生 panic: " + message);
  return std::unexpected("模拟粘贴快捷键时发生 panic: " + message);
}

}  // namespace quorin::text_output
