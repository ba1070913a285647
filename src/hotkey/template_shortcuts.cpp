#include "hotkey/template_shortcuts.h"

#include "common/log.h"
#include "hotkey/hotkey_binding.h"
#include "hotkey/hotkey_services.h"
#include "prompt_template/template_store.h"

namespace quorin::hotkey {
namespace {

constexpr const char* kTarget = "quorin_lib::hotkey";

// Records the template as the owner of the recording about to start; undone when it fails.
Outcome start_for_template(AppHandle& app, const std::string& id, const std::string& shortcut,
                           const recording::RecordingDevices& devices) {
  AppState& state = app.state();
  state.active_template_id.set(id);
  state.active_template_shortcut.set(shortcut);
  auto started = recording::start_recording_internal(app, devices);
  if (!started) {
    state.hotkey_gate->pressed = false;
    state.active_template_id.set(std::nullopt);
    state.active_template_shortcut.set(std::nullopt);
  }
  return started;
}

class StoredTemplateShortcuts : public TemplateShortcuts {
 public:
  std::expected<std::optional<std::string>, std::string> find(const std::string& shortcut) override {
    auto found = prompt_template::find_template_by_shortcut(shortcut, normalize_hotkey);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::string>{};
    return std::optional<std::string>((*found)->id);
  }

  std::expected<std::vector<std::string>, std::string> shortcuts() override {
    auto templates = prompt_template::list_templates();
    if (!templates) return std::unexpected(templates.error());
    std::vector<std::string> out;
    for (const auto& record : *templates) {
      if (record.shortcut) out.push_back(normalized_or_same(*record.shortcut));
    }
    return out;
  }

  Outcome hold_press(AppHandle& app, const std::string& id, const std::string& shortcut) override {
    return on_template_hold_press(app, id, shortcut, services().devices);
  }

  Outcome toggle(AppHandle& app, const std::string& id, const std::string& shortcut) override {
    return on_template_toggle(app, id, shortcut, services().devices);
  }

  void hold_release(AppHandle& app, const std::string& id, const std::string& shortcut, Done done) override {
    on_template_hold_release(app, id, shortcut, services().devices, std::move(done));
  }
};

}  // namespace

std::shared_ptr<TemplateShortcuts> stored_template_shortcuts() { return std::make_shared<StoredTemplateShortcuts>(); }

Outcome on_template_hold_press(AppHandle& app, const std::string& id, const std::string& shortcut,
                               const recording::RecordingDevices& devices) {
  AppState& state = app.state();
  if (state.is_recording.get()) return {};
  if (!state.hotkey_gate->try_begin(kTemplateShortcutInterval)) return {};
  state.hotkey_gate->start_pending = true;
  auto started = start_for_template(app, id, shortcut, devices);
  state.hotkey_gate->start_pending = false;
  return started;
}

Outcome on_template_toggle(AppHandle& app, const std::string& id, const std::string& shortcut,
                           const recording::RecordingDevices& devices) {
  AppState& state = app.state();
  if (!state.hotkey_gate->try_begin(kTemplateShortcutInterval)) return {};
  if (!state.is_recording.get()) {
    auto started = start_for_template(app, id, shortcut, devices);
    // A toggle press ends with its action: the next press must be admitted to stop.
    if (started) state.hotkey_gate->pressed = false;
    return started;
  }
  if (state.active_template_shortcut.get() == shortcut) return recording::stop_recording_internal(app, devices);
  state.hotkey_gate->pressed = false;
  return {};
}

void on_template_hold_release(AppHandle& app, const std::string&, const std::string& shortcut,
                              const recording::RecordingDevices& devices, Done done) {
  AppHandle* handle = &app;
  after_pending_start(app, kTarget, "[模板快捷键] 等待录音启动超时，强制继续",
                      [handle, shortcut, devices, done = std::move(done)] {
                        // Only the recording that this shortcut started is ended by its release.
                        if (handle->state().active_template_shortcut.get() != shortcut) return done({});
                        done(recording::stop_recording_internal(*handle, devices));
                      });
}

}  // namespace quorin::hotkey
