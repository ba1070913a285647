/*
 * Works out from the running executable's path and two environment variables how this copy was
 * installed and what an update has to replace. current_install_layout gathers the inputs and
 * detect_install_layout judges them, with the AppImage test first. Whatever passes neither test
 * becomes Unsupported with an empty target.
 */
#include "desktop/updater/update_layout.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <system_error>

namespace quorin::desktop::updater {
namespace {

namespace fs = std::filesystem;

bool is_plain_file(const fs::path& path) {
  struct stat st;
  // A symbolic link does not count: renaming over it would replace the link, not the program.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether `path` lies inside `dir`, compared component by component after resolving both.
bool lies_under(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  const fs::path inner = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path outer = fs::weakly_canonical(dir, ec);
  if (ec || outer.empty()) return false;
  auto a = inner.begin();
  // Whole components are compared, so /tmp/ab/x is not under /tmp/a although its text begins that
  // way. Running out of inner components first also means no.
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // the trailing separator of "dir/"
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

// A variable that is set but empty counts as absent.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

fs::path InstallLayout::program() const {
  if (kind == InstallKind::Tarball) return target / "bin" / "quorin";
  return target;
}

InstallLayout detect_install_layout(const LayoutInputs& inputs) {
  if (inputs.appimage && inputs.appdir && is_plain_file(*inputs.appimage) &&
      lies_under(inputs.executable, *inputs.appdir))
    return {InstallKind::AppImage, fs::path(*inputs.appimage)};
  const fs::path bin = inputs.executable.parent_path();
  // For /opt/q/bin/quorin the root is /opt/q. /usr/bin/quorin has the same shape and gives /usr,
  // so the marker file is what decides.
  if (inputs.executable.filename() == "quorin" && bin.filename() == "bin") {
    const fs::path root = bin.parent_path();
    if (!root.empty() && is_plain_file(root / kBundleMarker)) return {InstallKind::Tarball, root};
  }
  return {};
}

InstallLayout current_install_layout() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return detect_install_layout({exe, env("APPIMAGE"), env("APPDIR")});
}

std::string platform_key(const InstallLayout& layout) {
  struct utsname name;
  const std::string machine = ::uname(&name) == 0 ? name.machine : "unknown";
  return "linux-" + machine + (layout.kind == InstallKind::AppImage ? "-appimage" : "-tarball");
}

}  // namespace quorin::desktop::updater
