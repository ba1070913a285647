#pragma once

#include "core/dispatcher.h"
#include "model_cache/model_downloader.h"

namespace quorin::model_cache {

// check_model_status, get_modelscope_cache_size, open_model_cache_dir,
// download_model_by_type, download_all_models, download_asr_model, delete_asr_model, and
// get_manual_download_info: {folder, models: [{id, folder, files: [{name, url}]}]}, the cache
// folder and the files of the selected models still to be fetched, with their addresses.
void register_commands(Dispatcher& dispatcher, DownloadSettings settings = DownloadSettings::from_environment());

}  // namespace quorin::model_cache
