#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the user's sway configuration binds, read from its text as sway reads it: `set`
// variables, `\` continued lines, `{ }` blocks, `include` files.
namespace quorin::platform::wayland {

// A key binding of the default mode.
struct SwayConfigBinding {
  // The combination as sway_combo_key() writes it, for comparison.
  std::string key;
  // The line as written in the configuration, with the variables replaced.
  std::string line;
};

// Reads the file an `include` names (already expanded): its text, none when it cannot be read.
using SwayIncludeReader = std::function<std::optional<std::string>(const std::string& path)>;

// The `bindsym` bindings of the default mode in `config` (the text of sway's GET_CONFIG reply);
// those of other modes and of bars do not take a key from us. `include` lines name files by
// absolute path, `~` or environment variables (expanded without running commands), patterns
// allowed; each file found is read through `read` (none: from disk) and taken in order.
// Relative includes name files beside the main configuration, whose place sway does not tell:
// they are left out.
std::vector<SwayConfigBinding> sway_config_bindings(std::string_view config, const SwayIncludeReader& read = {});

// A combination written the same whatever its notation in a configuration: the modifiers by
// one name each, sorted (Ctrl for Control, Mod1 for Alt, Mod4 for Super, ...), then the keys in
// lower case. None for an empty combination.
std::optional<std::string> sway_combo_key(std::string_view combo);

}  // namespace quorin::platform::wayland
