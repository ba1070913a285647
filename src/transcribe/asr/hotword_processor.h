#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Turns the user's hotwords into the token-id input of the contextual model's hotword
// encoder: Chinese characters one token each, runs of Latin letters through seg_dict (or
// letter by letter), everything else dropped.
namespace quorin::transcribe::asr {

// The encoder input: `rows` rows of `kHotwordWidth` ids (zero-padded), one per hotword that
// gave an id plus the closing row, and per row its id count minus one.
struct HotwordIds {
  static constexpr size_t kHotwordWidth = 10;

  size_t rows = 0;
  std::vector<int32_t> ids;  // rows x kHotwordWidth, row-major
  std::vector<int32_t> lengths;
};

class HotwordProcessor {
 public:
  static constexpr size_t kMaxHotwordLen = HotwordIds::kHotwordWidth;
  static constexpr size_t kMaxHotwords = 100;
  static constexpr int32_t kUnkId = 8403;
  static constexpr int32_t kClosingId = 1;

  // Reads tokens.json and seg_dict of the model folder.
  static std::expected<HotwordProcessor, std::string> create(const std::filesystem::path& model_dir);
  // Only the first kMaxHotwords entries are looked at; never fails.
  HotwordIds process(const std::vector<std::string>& hotwords) const;

  // The ids of one run of ASCII letters: its seg_dict pieces, else its letters.
  std::vector<int32_t> english_hotword_ids(std::string_view word) const;

 private:
  HotwordProcessor() = default;

  int32_t id_of(std::string_view token) const;

  std::unordered_map<std::string, int32_t> vocab_;
  std::unordered_map<std::string, std::string> seg_dict_;
};

// seg_dict text: per line "word<TAB>pieces[<TAB>...]", the word lower-cased; lines without a
// TAB give nothing and a later line for the same word wins.
std::unordered_map<std::string, std::string> parse_seg_dict(std::string_view text);

}  // namespace quorin::transcribe::asr
