#include "lib.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>

#include "ai_optimizer/ai_settings.h"
#include "ai_providers/providers_file.h"
#include "build_config.h"
#include "commands.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/quoted.h"
#include "common/runtime.h"
#include "database/connection.h"
#include "desktop/desktop.h"
#include "desktop/gtk_window.h"
#include "desktop/main_thread.h"
#include "desktop/plugin_commands.h"
#include "desktop/single_instance.h"
#include "desktop/updater/updater.h"
#include "desktop/window_config.h"
#include "devices.h"
#include "engine_startup.h"
#include "hotkey/hotkeys.h"
#include "hotkey/input_monitor.h"
#include "hotkey/recording_hotkey.h"
#include "hotkey/template_shortcuts.h"
#include "mcp/mcp_commands.h"
#include "prompt_template/template_service.h"
#include "prompt_template/template_shortcut.h"
#include "recording/recording_state.h"
#include "replace_dict/replace_dict.h"
#include "settings/startup_bootstrap.h"
#include "settings/ui_settings.h"
#include "transcribe/capture/persistent_audio.h"

namespace quorin {
namespace {

constexpr const char* kTarget = "quorin_lib";

std::vector<prompt_template::SeedPrompt> seed_prompts(const std::vector<ai_optimizer::PromptTemplate>& prompts) {
  std::vector<prompt_template::SeedPrompt> out;
  out.reserve(prompts.size());
  for (const auto& p : prompts) out.push_back({p.id, p.name, p.content});
  return out;
}

}  // namespace

void seed_prompt_templates(const ai_optimizer::AiSettings& settings) {
  // The older prompt list moves into the table once; without one, the built-in prompts of
  // the AI settings' defaults are the templates' texts.
  if (!settings.prompts.empty()) {
    if (auto migrated = prompt_template::migrate_from_json(seed_prompts(settings.prompts)); !migrated) {
      logging::error(kTarget, "[数据迁移] JSON → SQLite 失败: " + migrated.error());
    }
    return;
  }
  auto builtins = seed_prompts(ai_optimizer::default_ai_settings().prompts);
  if (auto seeded = prompt_template::init_builtin_templates(builtins); !seeded) {
    logging::error(kTarget, "[模板] 内置模板初始化失败: " + seeded.error());
  }
}

void log_start_banner() {
  logging::info(kTarget, "==================== 应用启动 ====================");
  logging::info(kTarget, fmt::format("应用版本: {}", build::kVersion));
}

std::expected<void, std::string> setup_app(Application& app, DesktopSetup* desktop) {
  if (auto providers = ai_providers::init_providers(*app.devices().key_store); !providers) {
    logging::error(kTarget, "[AI Providers] 初始化失败: " + providers.error());
  }

  if (auto db = database::init_database(); !db) {
    logging::error(kTarget, "[数据库] 初始化失败: " + db.error());
  } else {
    // Creates the file with its defaults at the first start; its prompts seed the templates.
    seed_prompt_templates(ai_optimizer::load_ai_settings());
  }

  // Hotkeys need the display: the recording hotkey first, then the monitor that reads it.
  if (desktop) {
    logging::info(kTarget, "[桌面会话] " + app.devices().session.describe());
    hotkey::Hotkeys& hotkeys = *desktop->hotkeys;
    hotkeys.connect_global_shortcuts(app.devices().global_shortcuts);
    hotkey::init_recording_hotkey(app, hotkeys);
    hotkey::spawn_input_monitor(app, hotkeys);
    if (auto templates = prompt_template::register_all_template_shortcuts(app); !templates) {
      logging::warn(kTarget, "[模板快捷键] 注册失败: " + templates.error());
    }
  }

  settings::startup_bootstrap(app.state());

  if (settings::load_ui_settings().keep_microphone_alive) {
    logging::info(kTarget, "常驻麦克风已开启，开始初始化...");
    if (auto mic = transcribe::capture::init_persistent_audio(*app.devices().microphone); !mic) {
      // Recordings then open the microphone each time instead.
      logging::warn(kTarget, "常驻麦克风初始化失败，回退到传统模式: " + mic.error());
    }
  }

  if (auto dict = replace_dict::init_replace_dict(app)) {
    logging::info(kTarget, fmt::format("替换词典已加载到内存，共 {} 条规则", dict->replace_map.size()));
    app.state().replace_dict.set(std::move(*dict));
  } else {
    logging::warn(kTarget, fmt::format("加载替换词典失败: {}, 使用空配置", dict.error()));
    app.state().replace_dict.set(ReplaceDictConfig{});
  }

  if (!desktop) return {};
  // Like the engine task it holds the application beyond the set-up: the running program only.
  rt::spawn_blocking_detached([&app] { mcp::auto_start_mcp_server(app); });
  // The engine task outlives the set-up and holds the application until it ends, so it
  // starts only in the running program; unit tests without a desktop leave it out.
  auto loads = desktop->engine_loads ? desktop->engine_loads : std::make_shared<EngineLoads>();
  rt::spawn_blocking_detached([&app, loads] { init_engines_on_startup(app, *loads); });

  for (auto label : desktop::kHideOnCloseLabels) {
    auto window = std::dynamic_pointer_cast<desktop::GtkAppWindow>(app.get_window(std::string(label)));
    if (window) window->on_close_requested([w = window.get()] { return hide_on_close(*w); });
  }

  auto tray = create_tray(app, desktop->exit);
  if (!tray) return std::unexpected(tray.error());
  desktop->tray = std::move(*tray);
  return {};
}

bool hide_on_close(Window& window) {
  (void)window.hide();
  return true;
}

void on_second_instance(AppHandle& app) {
  logging::info(kTarget, "检测到应用已在运行，将显示现有窗口");
  auto widget = app.get_window("widget");
  if (!widget) return;
  (void)widget->show();
  (void)widget->set_focus();
  (void)widget->unminimize();
}

namespace {

// Takes the single-instance lock. A later launch hands its message (show, or `--toggle`) to
// the running instance and ends with the exit code returned here; so does a `--toggle` that
// finds no instance, since alone it starts nothing.
std::optional<int> become_the_instance(bool toggle, std::unique_ptr<desktop::SingleInstance>& instance) {
  if (auto data_dir = app_data_path("")) {
    using Message = desktop::SingleInstance::Message;
    instance = desktop::SingleInstance::acquire(*data_dir, toggle ? Message::Toggle : Message::Show);
    if (instance->role() == desktop::SingleInstance::Role::Secondary) {
      if (!toggle || instance->delivered()) return 0;
      std::fprintf(stderr, "error while running quorin application: --toggle: the running instance did not answer\n");
      return 1;
    }
  }
  if (toggle) {
    std::fprintf(stderr, "error while running quorin application: --toggle: Quorin is not running\n");
    return 1;
  }
  return std::nullopt;
}

// Replaces this process with the program started again with the same arguments; returns
// only when that fails. After an update /proc/self/exe still names the replaced file: the
// installed program is started instead.
int start_again(const std::vector<std::string>& original_args) {
  std::vector<char*> args;
  args.reserve(original_args.size() + 1);
  for (const auto& a : original_args) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string program = desktop::updater::restart_program().string();
  execv(program.c_str(), args.data());
  std::fprintf(stderr, "error while running quorin application: restart failed: %s\n", std::strerror(errno));
  return 1;
}

struct Arguments {
  bool automation = false;
  bool toggle = false;
};

Arguments read_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) arguments.automation = true;
    if (std::strcmp(argv[i], "--toggle") == 0) arguments.toggle = true;
  }
  return arguments;
}

// Opens the log of the one instance with the start banner, and removes the temporaries that
// saves cut short by a kill left behind: as the one instance, none of ours runs now.
void start_log() {
  if (auto log_path = log_file_path()) logging::init(*log_path);
  log_start_banner();
  for (const auto& left : remove_own_leftover_temporaries())
    logging::info(kTarget, "已删除中断的保存留下的临时文件: " + quote(left));
}

// What a second start of the program asks of this one: the hotkey's toggle, or to be shown.
void answer_second_starts(desktop::SingleInstance& instance, AppHandle& app, std::shared_ptr<hotkey::Hotkeys> hotkeys) {
  instance.listen([&app, hotkeys = std::move(hotkeys)](desktop::SingleInstance::Message message) {
    if (message == desktop::SingleInstance::Message::Toggle) {
      hotkey::toggle_recording_hotkey(app, *hotkeys);
    } else {
      on_second_instance(app);
    }
  });
}

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string> original_args(argv, argv + argc);
  const auto [automation, toggle] = read_arguments(argc, argv);

  std::unique_ptr<desktop::SingleInstance> instance;
  if (auto ended = become_the_instance(toggle, instance)) return *ended;
  start_log();
  // From the first line of the log on, an interrupt or a termination ends the program through
  // its event loop, cleanly, even when it comes while the program still starts: the signal
  // waits until the loop runs.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int exit_code = 0;
  bool restart = false;
  auto quit = [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);

  DesktopSetup desktop_setup;
  // The models load beside GTK's set-up and the windows; the engine task publishes them.
  desktop_setup.engine_loads = std::make_shared<EngineLoads>();

  // Under Wayland the windows run through XWayland, where skip-taskbar, keep-above and their
  // positions work.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running quorin application: cannot open the display\n");
    g_main_loop_unref(loop);
    return 1;
  }

  Application app(system_devices());
  // Built after the devices, whose global shortcuts and input hook it connects in the set-up.
  auto hotkeys =
      std::make_shared<hotkey::Hotkeys>(recording::enqueue_recording_job, hotkey::stored_template_shortcuts());
  register_all_commands(app.dispatcher(), hotkeys);

  desktop_setup.hotkeys = hotkeys;
  desktop_setup.exit = [&](int code) {
    exit_code = code;
    g_main_loop_quit(loop);
  };
  register_tray_commands(app.dispatcher(), [&desktop_setup] { return desktop_setup.tray.get(); }, desktop_setup.exit);
  auto desktop = std::make_unique<desktop::Desktop>(app, desktop::DesktopOptions{automation, [&] {
                                                                                   restart = true;
                                                                                   g_main_loop_quit(loop);
                                                                                 }});
  desktop::register_plugin_commands(app.dispatcher(), desktop->plugin_host());
  desktop->create_windows();
  if (instance) answer_second_starts(*instance, app, hotkeys);

  if (auto setup = setup_app(app, &desktop_setup); !setup) {
    std::fprintf(stderr, "error while running quorin application: %s\n", setup.error().c_str());
    return 1;
  }
  g_main_loop_run(loop);
  // Page calls still queued for the event loop run first, while the hotkeys they may use are
  // connected; later work is refused.
  desktop::end_main_thread_work();
  // The hotkey threads call into the application: they end before it does.
  hotkeys->shutdown();
  recording::restore_output_at_exit(app);
  desktop_setup.tray.reset();
  desktop.reset();
  g_main_loop_unref(loop);
  instance.reset();
  rt::shutdown();
  logging::shutdown();
  // The lock and socket are released above, so a new process becomes the instance.
  if (restart) return start_again(original_args);
  return exit_code;
}

}  // namespace quorin
