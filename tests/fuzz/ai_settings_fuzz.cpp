// ai_settings.json as the AI commands read it, and the record written back.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ai_optimizer/ai_settings.h"
#include "common/json.h"
#include "common/paths.h"
#include "fuzz_support.h"

using namespace quorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = *app_data_path(ai_optimizer::kAiSettingsFileName);
  fuzz::put_file(path, fuzz::as_text(data, size));
  const ai_optimizer::AiSettings loaded = ai_optimizer::load_ai_settings();
  fuzz::require_round_trip(
      loaded, [](const ai_optimizer::AiSettings& s) { return to_pretty_json(ai_optimizer::to_json(s)); },
      fuzz::read_json_record<ai_optimizer::AiSettings>);
  // An unusable file is kept aside under a new name: start every input from an empty folder.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    if (entry.path() != path) std::filesystem::remove_all(entry.path(), ec);
  }
  return 0;
}
