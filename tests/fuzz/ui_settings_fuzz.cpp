// ui_settings.json as the program reads it at start-up, and the record written back.
#include "common/json.h"
#include "common/paths.h"
#include "fuzz_support.h"
#include "settings/ui_settings.h"

using namespace quorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = *app_data_path("ui_settings.json");
  fuzz::put_file(path, fuzz::as_text(data, size));
  const settings::UiSettings loaded = settings::load_ui_settings();
  fuzz::require_round_trip(
      loaded, [](const settings::UiSettings& s) { return to_pretty_json(settings::ui_settings_to_json(s)); },
      fuzz::read_json_record<settings::UiSettings>);
  return 0;
}
