#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"

namespace quorin {
namespace {

// A reply object with `keys` distinct members, as a hostile service could send: reading it
// must take time in proportion to its size, so bytes per second stays of one order across
// the sizes (a search per key made 160,000 keys take 24 s).
std::string object_with_keys(int64_t keys) {
  std::string text = "{";
  for (int64_t i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":0";
  }
  text += '}';
  return text;
}

void BM_StrictParseManyKeys(benchmark::State& state) {
  const std::string text = object_with_keys(state.range(0));
  for (auto _ : state) {
    auto parsed = parse_json_strict(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictParseManyKeys)->RangeMultiplier(4)->Range(2'500, 160'000);

}  // namespace
}  // namespace quorin
