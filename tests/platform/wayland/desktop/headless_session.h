#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop.h"

// What the headless compositor sessions of the Wayland tests (sway_session.h,
// mutter_session.h) share: their tools, their private runtime folder and the test's window.
namespace quorin::test {

// Whether every one of `tools` is on PATH; a failure of the test (never a skip) names the
// first one missing and the packages that bring them.
inline bool tools_installed(std::initializer_list<const char*> tools, const std::string& packages) {
  for (const char* tool : tools) {
    if (run_captured({"which", tool}).exit_code != 0) {
      ADD_FAILURE() << tool << " is not installed: run scripts/setup (packages " << packages << ")";
      return false;
    }
  }
  return true;
}

// A new folder /tmp/quorin-<name>-XXXXXX that only its owner may enter, for a compositor's
// sockets; empty (and a failure of the test) when none can be made.
inline std::string make_runtime_dir(const std::string& name) {
  std::string pattern = "/tmp/quorin-" + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "cannot create a runtime folder";
    return {};
  }
  return pattern;
}

inline void remove_runtime_dir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The test's own native window (tests/platform/wayland/paste_client.c), on the compositor
// that `env` names; it has printed "ready", so it has the keyboard focus.
inline std::unique_ptr<ChildProcess> start_paste_client(const Environment& env, std::vector<std::string> args) {
  args.insert(args.begin(), QUORIN_WAYLAND_PASTE_CLIENT);
  auto client = ChildProcess::start(args, env);
  EXPECT_TRUE(client && client->wait_for_line("ready")) << "the paste client did not get the keyboard focus";
  return client;
}

}  // namespace quorin::test
