// ui_settings.json as the program reads it at start-up, and the record written back.
#include <cstdlib>

#include "common/json.h"
#include "common/paths.h"
#include "fuzz_support.h"
#include "settings/ui_settings.h"

using namespace quorin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = *app_data_path("ui_settings.json");
  fuzz::put_file(path, fuzz::as_text(data, size));
  const settings::UiSettings loaded = settings::load_ui_settings();
  // What was read is saved as it is: it must read back the same.
  auto again = parse_json_strict(to_pretty_json(settings::ui_settings_to_json(loaded)));
  if (!again || settings::ui_settings_from_json(*again) != loaded) std::abort();
  return 0;
}
