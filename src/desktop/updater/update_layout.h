#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorin::desktop::updater {

// How this copy of the program was installed, as far as updating is concerned.
//   AppImage: `APPIMAGE` names a regular file and our executable lies under `APPDIR` (an
//     inherited `APPIMAGE` of another program does not count); `target` is that file.
//   Tarball: our executable is `<root>/bin/quorin` and `<root>` holds kBundleMarker;
//     `target` is `<root>`.
//   Unsupported: anything else (the Debian package's /usr/bin/quorin, any other
//     `cmake --install` prefix, the build tree); updates are refused.
enum class InstallKind { AppImage, Tarball, Unsupported };

inline constexpr const char* kBundleMarker = ".quorin-bundle";
inline constexpr const char* kUnsupportedLayout = "此安装方式不支持自动更新";

struct InstallLayout {
  InstallKind kind = InstallKind::Unsupported;
  std::filesystem::path target;

  // What a restart after an install runs: `$APPIMAGE`, or `<root>/bin/quorin`.
  std::filesystem::path program() const;
};

// What the layout is told from; `current_install_layout` fills it from /proc/self/exe and
// the environment.
struct LayoutInputs {
  std::filesystem::path executable;
  std::optional<std::string> appimage;
  std::optional<std::string> appdir;
};

InstallLayout detect_install_layout(const LayoutInputs& inputs);
InstallLayout current_install_layout();

// The manifest's key for this platform: "linux-<machine>-appimage" for an AppImage, else
// "linux-<machine>-tarball", with the machine as uname names it ("x86_64").
std::string platform_key(const InstallLayout& layout);

}  // namespace quorin::desktop::updater
