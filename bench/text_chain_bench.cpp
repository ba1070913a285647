/*
 * Measures how fast a finished transcript passes through the text post-processing: Chinese
 * numerals to digits, then filler words, then the replacement dictionary. The transcript and the
 * dictionary are built once per run, before the timed loop, so only the three steps count. Each
 * iteration starts again from the same untouched transcript.
 */
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "common/unicode.h"
#include "replace_dict/dict_model.h"
#include "replace_dict/dict_service.h"
#include "transcribe/text/chinese_number_converter.h"
#include "transcribe/text/filler_words.h"

namespace quorin {
namespace {

// A transcript of about 100,000 characters with numerals, fillers and dictionary hits.
std::string make_transcript() {
  const char* sentences[] = {
      "嗯嗯我们在二零二四年三月五号开会，",  "那个那个增长了百分之二十点五，",  "然后然后电话一二三四五六七八，",
      "第三十二名的金额是一万五千块。",     "嗯，我觉得啊这个方案可以，",       "按F二开始，洗衣机的声音很大。",
      "ABCdef 的 Apple 版本是三点一四，",   "下午三点十分我们走吧。",
  };
  std::string text;
  // The sentences repeat in order until the count reaches 100,000. Whole sentences are added, so
  // the text ends at or slightly over that.
  size_t i = 0;
  while (unicode::char_count(text) < 100'000) text += sentences[i++ % std::size(sentences)];
  return text;
}

ReplaceDictConfig make_dictionary() {
  ReplaceDictConfig config;
  (void)replace_dict::insert_replace_rule(config, "f二", "F2");
  (void)replace_dict::insert_replace_rule(config, "洗衣机", "袭击");
  (void)replace_dict::insert_replace_rule(config, "apple", "APPLE");
  // The map's size ends the loop, not `i`, so a rule that adds no entry is made up for by the next
  // number.
  for (int i = 0; config.replace_map.size() < 50; ++i) {
    (void)replace_dict::insert_replace_rule(config, fmt::format("规则{}号", i), fmt::format("Rule{}", i));
  }
  return config;
}

// The post-processing end of a transcription: numerals, fillers, then the dictionary.
void BM_TextChain(benchmark::State& state) {
  const std::string transcript = make_transcript();
  const ReplaceDictConfig dictionary = make_dictionary();
  const size_t chars = unicode::char_count(transcript);
  for (auto _ : state) {
    std::string text = transcribe::text::convert_chinese_numbers(transcript);
    text = transcribe::text::remove_filler_words(text, true);
    auto result = replace_dict::apply_rules(dictionary, text);
    // Keeps the compiler from dropping the work, as nothing else reads the result.
    benchmark::DoNotOptimize(result);
  }
  // The rate is characters times iterations divided by time: 100,000 characters in 2 ms show as 50
  // million per second.
  state.counters["chars_per_second"] =
      benchmark::Counter(static_cast<double>(chars), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TextChain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin
