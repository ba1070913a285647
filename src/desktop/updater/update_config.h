#pragma once

#include <string>

namespace quorin::desktop::updater {

// Where updates come from and the key that vouches for them. The built-in values are the
// CMake cache values QUORIN_UPDATE_ENDPOINT and QUORIN_UPDATE_PUBKEY (empty unless a release
// build sets them); the environment may replace each.
struct UpdateConfig {
  // The manifest's address; https only.
  std::string endpoint;
  // Base64 of a minisign public-key file (comment line and key line).
  std::string pubkey;
  // A PEM file of trust anchors to use instead of the system's; empty for the system's.
  std::string ca_file;

  bool configured() const { return !endpoint.empty() && !pubkey.empty(); }
};

inline constexpr const char* kUpdateUrlVariable = "QUOR_UPDATE_URL";
inline constexpr const char* kUpdatePubkeyVariable = "QUOR_UPDATE_PUBKEY";
inline constexpr const char* kUpdateCaFileVariable = "QUOR_UPDATE_CA_FILE";

// The built-in values, each replaced by its environment variable when that is set and not
// blank (trimmed), with a Warn line naming the replacement.
UpdateConfig load_update_config();

}  // namespace quorin::desktop::updater
