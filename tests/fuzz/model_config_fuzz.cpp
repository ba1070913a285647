// A model's config.yaml as the speech models read it.
#include <string>

#include "fuzz_support.h"
#include "transcribe/runtime/model_config.h"

using namespace quorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)transcribe::runtime::parse_config(std::string(fuzz::as_text(data, size)));
  return 0;
}
