// The numeral step of the text pipeline over any transcript, and the numeral readers over
// any run of characters.
#include "common/unicode.h"
#include "fuzz_support.h"
#include "transcribe/text/chinese_number_converter.h"

using namespace quorin;
using namespace quorin::transcribe::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)convert_chinese_numbers(text);
  const std::u32string chars = unicode::decode(text);
  (void)is_plain_digit_sequence(chars);
  if (is_valid_numeral(chars)) {
    (void)parse_numeral(chars);
    (void)numeral_to_string(chars);
  }
  (void)parse_numeral_section(chars);
  return 0;
}
