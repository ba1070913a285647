#pragma once

#include <string>
#include <string_view>

#include "core/app_state.h"
#include "replace_dict/dict_model.h"

// The steps that turn a recogniser's text into the text a dictation delivers. The letter
// merge comes before punctuation; the rest run on the punctuated text, each behind its
// switch in AppState, and end with the replace dictionary. Every step that changes the text
// says so in a trace line. Any thread.
namespace quorin::transcribe::text {

// Joins runs of single ASCII letters separated by spaces ("A P I" -> "API").
std::string merge_spaced_letters(std::string_view text);

// The text without its trailing "。" and "." marks.
std::string remove_trailing_periods(std::string_view text);

// The recogniser's raw text with its spaced letters merged, ready for punctuation.
std::string prepare_for_punctuation(std::string_view raw);

// The punctuated text through the switched steps in their order (trailing periods, Chinese
// numerals, filler words) and then the replace dictionary. Each switch is read once, when
// its step comes.
replace_dict::ReplaceResult run_text_steps(const AppState& state, std::string punctuated);

}  // namespace quorin::transcribe::text
