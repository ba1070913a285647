#pragma once

#include "core/dispatcher.h"
#include "model_cache/model_downloader.h"

namespace quorin::model_cache {

// check_model_status, get_modelscope_cache_size, open_model_cache_dir,
// download_model_by_type, download_all_models, download_asr_model, delete_asr_model.
void register_commands(Dispatcher& dispatcher, DownloadSettings settings = DownloadSettings::from_environment());

}  // namespace quorin::model_cache
