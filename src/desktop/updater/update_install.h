#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorin::desktop::updater {

// Both read the verified package from `package_fd` (from its start), never by name, so the
// bytes installed are the bytes that were verified. On failure nothing of the installation
// has changed and the staged files are gone. Blocking: call them on the blocking pool.

// Whether the installer can write in `folder` (the one that holds the AppImage or the
// bundle), tried by making and removing a staging folder there, so that a folder the user
// may not write is found out before anything is downloaded. Failure: "安装目录 " + folder +
// " 不可写入，无法自动更新: " + cause.
std::expected<void, std::string> probe_install_folder(const std::filesystem::path& folder);

// The AppImage's own version, which scripts/package appends to the image as its last line:
// "\n" + kAppImageVersionTag + version + "\n".
inline constexpr std::string_view kAppImageVersionTag = "quorin-appimage-version:";

// Writes the package beside `appimage` with its permission bits, flushes it and renames it
// over `appimage` in one step. The package's version record must name `offered_version`, as
// the bundle's marker must for a tarball.
std::expected<void, std::string> install_appimage(const std::filesystem::path& appimage, int package_fd,
                                                  std::string_view offered_version);

// Unpacks the .tar.gz package next to `root` with libarchive's safe extraction (no absolute
// paths, no "..", nothing written through a symbolic link; files, folders and links only).
// The package holds one top-level folder, which must contain bin/quorin and the bundle
// marker, whose first line is the package's own version: it must equal `offered_version`,
// the version the manifest offered it as, so that an older signed package cannot be passed
// off as newer. That folder then takes the place of `root` in one exchange (two renames that put
// the old tree back on failure where the file system cannot exchange), and the old tree is
// removed.
std::expected<void, std::string> install_tarball(const std::filesystem::path& root, int package_fd,
                                                 std::string_view offered_version);

}  // namespace quorin::desktop::updater
