#include "text_output/output_service.h"

#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "common/log.h"
#include "common/runtime.h"
#include "common/unicode.h"

namespace quorin::text_output {
namespace {

constexpr const char* kTarget = "quorin_lib::text_output::output_service";

using platform::input::Key;

}  // namespace

bool keep_output_in_clipboard_enabled(AppHandle& app) {
  return app.state().effective_flags.get().keep_output_in_clipboard;
}

OutputService::OutputService(platform::clipboard::Clipboard& clipboard,
                             platform::input::KeySimulatorFactory create_simulator, Sleep sleep)
    : clipboard_(clipboard), create_simulator_(std::move(create_simulator)), sleep_(std::move(sleep)) {}

void OutputService::default_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::expected<void, std::string> OutputService::output_text(AppHandle& app, std::string_view text) {
  if (text.empty()) {
    logging::debug(kTarget, "[文本输出] 文本为空，跳过输出");
    return {};
  }
  logging::info(kTarget, fmt::format("[文本输出] 准备输出文本，长度={} 字符", unicode::char_count(text)));
  logging::info(kTarget, "[文本输出] 使用键盘模拟方式输出文本（写入剪贴板后模拟 Ctrl+V）");

  std::optional<ClipboardBackup> backup;
  if (!keep_output_in_clipboard_enabled(app)) backup = save_clipboard();

  if (auto written = clipboard_.write_text(std::string(text)); !written) {
    const auto error = "写入剪贴板失败: " + written.error();
    logging::error(kTarget, "[文本输出] " + error);
    return std::unexpected(error);
  }
  logging::debug(kTarget, "[文本输出] 文本已写入剪贴板");
  logging::debug(kTarget, "[文本输出] 准备模拟粘贴快捷键");

  std::expected<void, std::string> pasted;
  auto task = rt::spawn_blocking([this] { return paste_with_panic_guard(); });
  try {
    pasted = task.get();
  } catch (const std::exception& e) {
    // The blocking pool dropped the task without running it (the runtime is shutting down).
    const auto error = fmt::format("模拟粘贴任务失败: {}", e.what());
    logging::error(kTarget, "[文本输出] " + error);
    pasted = std::unexpected(error);
  }
  if (pasted) {
    logging::debug(kTarget, "[文本输出] 粘贴快捷键已发送");
  } else {
    const auto error = "模拟粘贴快捷键失败: " + pasted.error();
    logging::error(kTarget, "[文本输出] " + error);
    logging::warn(kTarget, "[文本输出] 文本输出失败，但不会导致应用崩溃。错误: " + error);
  }

  sleep_(kRestoreDelay);

  if (!backup) {
    logging::debug(kTarget, "[剪贴板] 已保留本次输出文本（根据设置不恢复原剪贴板）");
  } else if (!pasted) {
    // Restoring now would lose the text that never reached the target.
    logging::warn(kTarget, "[剪贴板] 粘贴未完成，本次输出文本保留在剪贴板中以便手动粘贴（不恢复原剪贴板）");
  } else {
    restore_clipboard(*backup);
  }
  logging::info(kTarget, "[文本输出] 文本输出完成");
  return {};
}

ClipboardBackup OutputService::save_clipboard() {
  if (auto text = clipboard_.read_text()) {
    logging::debug(kTarget, fmt::format("[剪贴板] 保存文本内容，长度={}", text->size()));
    return {ClipboardBackup::Text{std::move(*text)}};
  }
  if (auto image = clipboard_.read_image()) {
    logging::debug(kTarget, fmt::format("[剪贴板] 保存图片内容，尺寸={}x{}", image->width, image->height));
    return {ClipboardBackup::Image{std::move(*image)}};
  }
  logging::debug(kTarget, "[剪贴板] 剪贴板为空或不支持的格式");
  return {ClipboardBackup::Empty{}};
}

void OutputService::restore_clipboard(const ClipboardBackup& backup) {
  struct Step {
    std::expected<void, std::string> result;
    const char* done;
    const char* failed;
  };
  const Step step = std::visit(
      [this](const auto& saved) -> Step {
        using T = std::decay_t<decltype(saved)>;
        if constexpr (std::is_same_v<T, ClipboardBackup::Text>)
          return {clipboard_.write_text(saved.text), "[剪贴板] 文本已恢复", "[剪贴板] 恢复文本失败: "};
        else if constexpr (std::is_same_v<T, ClipboardBackup::Image>)
          return {clipboard_.write_image(saved.image), "[剪贴板] 图片已恢复", "[剪贴板] 恢复图片失败: "};
        else
          return {clipboard_.clear(), "[剪贴板] 剪贴板已清空", "[剪贴板] 清空剪贴板失败: "};
      },
      backup.content);
  if (step.result)
    logging::debug(kTarget, step.done);
  else
    logging::warn(kTarget, step.failed + step.result.error());
}

std::expected<void, std::string> OutputService::send_paste_shortcut() {
  logging::debug(kTarget, "[文本输出] 正在创建键盘模拟器");
  auto simulator = create_simulator_();
  if (!simulator) {
    const auto error = "创建键盘模拟器失败: " + simulator.error();
    logging::error(kTarget, "[文本输出] " + error);
    return std::unexpected(error);
  }
  logging::debug(kTarget, "[文本输出] 键盘模拟器已创建");
  logging::debug(kTarget, "[文本输出] 发送 Ctrl+V (Windows/Linux)");

  auto& keys = **simulator;
  if (auto r = keys.press(Key::Control); !r) return std::unexpected("按下Ctrl键失败: " + r.error());
  sleep_(kKeyStepPause);
  if (auto r = keys.click(Key::V); !r) return std::unexpected("点击v键失败: " + r.error());
  sleep_(kKeyStepPause);
  if (auto r = keys.release(Key::Control); !r) return std::unexpected("释放Ctrl键失败: " + r.error());
  return {};
}

std::expected<void, std::string> OutputService::paste_with_panic_guard() {
  std::string message;
  try {
    return send_paste_shortcut();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (const std::string& text) {
    message = text;
  } catch (const char* text) {
    message = text;
  } catch (...) {
    message = "未知的 panic 错误";
  }
  logging::error(kTarget, "[文本输出] 模拟粘贴快捷键时发生 panic: " + message);
  return std::unexpected("模拟粘贴快捷键时发生 panic: " + message);
}

}  // namespace quorin::text_output
