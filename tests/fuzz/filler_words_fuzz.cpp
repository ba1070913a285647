// The filler-word step of the text pipeline over any transcript.
#include <cstdlib>

#include "fuzz_support.h"
#include "transcribe/text/filler_words.h"

using namespace quorin;
using namespace quorin::transcribe::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)remove_filler_words(text, true);
  if (remove_filler_words(text, false) != text) std::abort();
  return 0;
}
