#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quorin::platform::updater {

// Both read the verified package from `package_fd` (from its start), never by name, so the
// bytes installed are the bytes that were verified. On failure nothing of the installation
// has changed and the staged files are gone. Blocking: call them on the blocking pool.

// Writes the package beside `appimage` with its permission bits, flushes it and renames it
// over `appimage` in one step.
std::expected<void, std::string> install_appimage(const std::filesystem::path& appimage, int package_fd);

// Unpacks the .tar.gz package next to `root` with libarchive's safe extraction (no absolute
// paths, no "..", nothing written through a symbolic link; files, folders and links only).
// The package holds one top-level folder, which must contain bin/quorin and the bundle
// marker. That folder then takes the place of `root` in one exchange (two renames that put
// the old tree back on failure where the file system cannot exchange), and the old tree is
// removed.
std::expected<void, std::string> install_tarball(const std::filesystem::path& root, int package_fd);

}  // namespace quorin::platform::updater
