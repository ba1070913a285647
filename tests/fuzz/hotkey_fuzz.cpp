// The hotkey notation as settings and the shortcut editor give it.
#include <cstdlib>

#include "fuzz_support.h"
#include "hotkey/hotkey_binding.h"

using namespace quorin;
using namespace quorin::hotkey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)parse_key_combination(text);
  (void)parse_mouse_button(text);
  (void)parse_single_modifier(text);
  (void)normalized_or_same(text);
  auto normalized = normalize_hotkey(text);
  if (!normalized) return 0;
  (void)classify_hotkey(*normalized);
  (void)refuse_single_modifier(*normalized);
  // The normalised text is stored and read again at every start: it must stay as it is.
  auto again = normalize_hotkey(*normalized);
  if (!again || *again != *normalized) std::abort();
  return 0;
}
