#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/command_error.h"
#include "replace_dict/dict_model.h"
#include "replace_dict/dict_service.h"

namespace quorin::replace_dict {

inline constexpr const char* kFileName = "postprocess.json";

// The four rules a first start writes, in this order.
ReplaceDictConfig default_replace_dict();

// Start-up: creates `postprocess.json` with the default rules when it is missing, otherwise
// reads it. The caller stores the result in AppState.
std::expected<ReplaceDictConfig, std::string> init_replace_dict(AppHandle& app);

// Applies the dictionary held in AppState, under its lock, so a transcript never sees half
// of a new dictionary.
ReplaceResult apply_replace_dict(const AppState& state, std::string_view text);

// The save of the dictionary editor once the caller is known to be signed in: validate,
// write, read back and swap the dictionary in AppState. A refused rule fails with 3001; a
// file that cannot be saved with 5012 "error.file.write_failed" (5001 where an account
// service is configured), the cause in its details.
std::expected<bool, CommandError> store_postprocess_config(AppHandle& app, const SaveReplaceDictPayload& payload);

}  // namespace quorin::replace_dict
