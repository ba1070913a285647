#pragma once

#include <string>
#include <string_view>

namespace quorin::transcribe::text {

// Drops hesitation sounds and doubled connectives from a transcript and tidies the
// punctuation left behind. With `enabled` false the text comes back byte for byte.
std::string remove_filler_words(std::string_view text, bool enabled);

}  // namespace quorin::transcribe::text
