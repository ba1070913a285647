#pragma once

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wayland/desktop/headless_session.h"
#include "support/desktop.h"
#include "support/test_env.h"

// A headless sway of its own for each test.
//
// sway refuses to run as root. When the tests run as root (CI does), sway runs as the system
// user "quorin-test" (created here with useradd when missing), started through
//   setpriv --reuid=quorin-test --regid=quorin-test --clear-groups sway -c <config>
// in a private 0700 runtime folder owned by that user. Root's clients (ours, the test client,
// wtype, swaymsg) reach its sockets there without any change of permissions: WAYLAND_DISPLAY
// is the absolute path of sway's socket and SWAYSOCK the IPC socket named at its start. Run as
// an ordinary user, sway simply runs as that user. The backend is headless with no input
// devices and the pixman renderer, so no GPU, seat daemon or display server is needed;
// Xwayland is off. Without an input device the seat has no keyboard and no window gets the
// keyboard focus, so a resident keyboard stands in for the user's: a `wtype -s` that sleeps
// for the whole test holds its virtual keyboard open.
namespace quorin::test {

inline constexpr const char* kSwayTestUser = "quorin-test";

class SwaySession {
 public:
  // Fails the test (never skips) when a tool is missing or sway does not come up.
  // `config`: lines of the user's configuration after ours.
  static std::unique_ptr<SwaySession> start(const std::string& config = "") {
    if (!tools_installed({"sway", "swaymsg", "wtype", "setpriv"}, "sway, wtype, util-linux")) return nullptr;
    auto session = std::unique_ptr<SwaySession>(new SwaySession());
    session->dir_ = make_runtime_dir("sway");
    if (session->dir_.empty()) return nullptr;
    session->config_ = session->dir_ + "/config";
    session->write_config(config);
    std::vector<std::string> argv;
    if (geteuid() == 0) {
      if (!getpwnam(kSwayTestUser) && run_captured({"useradd", "--system", "--no-create-home", "--home-dir",
                                                    "/nonexistent", "--shell", "/usr/sbin/nologin", kSwayTestUser})
                                              .exit_code != 0) {
        ADD_FAILURE() << "cannot create the user " << kSwayTestUser << " that runs sway";
        return nullptr;
      }
      const passwd* user = getpwnam(kSwayTestUser);
      if (!user || chown(session->dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
        ADD_FAILURE() << "cannot give the runtime folder to " << kSwayTestUser;
        return nullptr;
      }
      argv = {"setpriv", std::string("--reuid=") + kSwayTestUser, std::string("--regid=") + kSwayTestUser,
              "--clear-groups", "--"};
    }
    argv.insert(argv.end(), {"sway", "-c", session->config_});
    session->ipc_ = session->dir_ + "/ipc.sock";
    session->sway_ = ChildProcess::start(argv, {{"HOME", session->dir_},
                                                {"XDG_RUNTIME_DIR", session->dir_},
                                                {"SWAYSOCK", session->ipc_},
                                                {"WLR_BACKENDS", "headless"},
                                                {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                                {"WLR_RENDERER", "pixman"}});
    if (!session->sway_) {
      ADD_FAILURE() << "sway did not start";
      return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : std::filesystem::directory_iterator(session->dir_)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket())
          session->wayland_ = entry.path().string();
      }
      if (!session->wayland_.empty() && std::filesystem::exists(session->ipc_) &&
          session->swaymsg({"-t", "get_version"}).exit_code == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (session->wayland_.empty() || !std::filesystem::exists(session->ipc_)) {
      ADD_FAILURE() << "sway did not open its sockets in " << session->dir_;
      return nullptr;
    }
    session->keyboard_ = ChildProcess::start({"wtype", "-s", "3600000"}, session->env());
    bool keyboard = false;
    while (session->keyboard_ && !keyboard && std::chrono::steady_clock::now() < deadline) {
      keyboard = session->swaymsg({"-t", "get_inputs"}).output.find("\"keyboard\"") != std::string::npos;
      if (!keyboard) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!keyboard) {
      ADD_FAILURE() << "the resident keyboard did not appear";
      return nullptr;
    }
    session->env_.set("WAYLAND_DISPLAY", session->wayland_);
    session->env_.set("SWAYSOCK", session->ipc_);
    return session;
  }

  ~SwaySession() {
    keyboard_.reset();
    sway_.reset();
    remove_runtime_dir(dir_);
  }
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;

  // For the clients the test starts.
  Environment env() const { return {{"WAYLAND_DISPLAY", wayland_}, {"XDG_RUNTIME_DIR", dir_}, {"SWAYSOCK", ipc_}}; }

  ProgramResult swaymsg(std::vector<std::string> args) const {
    args.insert(args.begin(), "swaymsg");
    return run_captured(args, env());
  }

  // Writes the configuration file again (sway reads it at its next reload).
  void write_config(const std::string& config) const { std::ofstream(config_) << "xwayland disable\n" << config; }

  // Types keys as a keyboard of its own would (wtype's virtual keyboard): "-M ctrl -k F2 -m ctrl".
  void wtype(std::vector<std::string> args) const {
    args.insert(args.begin(), "wtype");
    EXPECT_EQ(run_captured(args, env()).exit_code, 0) << "wtype failed";
  }

  // The test's own window, which prints "ready" once it has the keyboard focus.
  std::unique_ptr<ChildProcess> paste_client(std::vector<std::string> args = {}) const {
    return start_paste_client(env(), std::move(args));
  }

 private:
  SwaySession() = default;
  std::string dir_;
  std::string wayland_;
  std::string ipc_;
  std::string config_;
  std::unique_ptr<ChildProcess> sway_;
  std::unique_ptr<ChildProcess> keyboard_;
  ScopedEnv env_;
};

}  // namespace quorin::test
