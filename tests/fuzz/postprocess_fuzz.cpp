// postprocess.json (the replacement dictionary) as start-up reads it, and the file written back.
#include <cstdlib>

#include "fuzz_support.h"
#include "replace_dict/replace_dict_file.h"

using namespace quorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = fuzz::fuzz_home() / "postprocess.json";
  fuzz::put_file(path, fuzz::as_text(data, size));
  auto loaded = replace_dict::load_replace_dict_file(path);
  if (!loaded) return 0;
  (void)replace_dict::serialize_replace_dict(*loaded);
  return 0;
}
