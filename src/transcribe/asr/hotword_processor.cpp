/*
 * Loads a token vocabulary and a word-to-pieces dictionary, then turns hotwords into a fixed-width
 * matrix of token ids with one length per row. Each entry is scanned character by character:
 * Chinese characters are looked up directly, while Latin letters are gathered into runs that go
 * through the dictionary or are spelled out. A closing row ends the matrix, so the result has at
 * least one row even for an empty list. Processing only reads the two maps, which are filled once
 * at creation.
 */
#include "transcribe/asr/hotword_processor.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/files.h"
#include "common/log.h"
#include "common/unicode.h"
#include "transcribe/asr/token_decoder.h"

namespace quorin::transcribe::asr {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::hotword_processor";

// CJK Extension A and the basic CJK Unified Ideographs block; ideographs outside these ranges are
// not encoded.
bool is_cjk(char32_t c) { return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF); }

bool is_latin_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Shifts only A to Z, for example 'A' (65) to 'a' (97), and leaves the bytes of multi-byte
  // characters untouched.
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return out;
}

// Full Unicode lower-case mapping; words of seg_dict are nearly all ASCII.
std::string unicode_lower(std::string_view text) {
  // Pure ASCII needs no ICU conversion, which spares most dictionary words the round trip through
  // UTF-16.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(text);
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

std::unordered_map<std::string, std::string> parse_seg_dict(std::string_view text) {
  std::unordered_map<std::string, std::string> entries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return is part of the line end only before a line feed.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
      const std::string_view rest = line.substr(tab + 1);
      // Keeps the text between the first and second tab, or up to the line end without a second
      // one. The assignment through operator[] is what lets a later line replace an earlier one.
      entries[unicode_lower(line.substr(0, tab))] = std::string(rest.substr(0, rest.find('\t')));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return entries;
}

std::expected<HotwordProcessor, std::string> HotwordProcessor::create(const std::filesystem::path& model_dir) {
  logging::info(kTarget, "初始化热词处理器");
  auto tokens = read_utf8_file(model_dir / "tokens.json");
  if (!tokens) return std::unexpected("读取 tokens.json 失败: " + tokens.error());
  auto list = parse_token_list(*tokens);
  if (!list) return std::unexpected("解析 tokens.json 失败: " + list.error());

  // The constructor is private, so this factory is the way to get a loaded processor; any failed
  // read returns an error instead of a half-filled object.
  HotwordProcessor processor;
  processor.vocab_.reserve(list->size());
  // A token listed twice takes its later position.
  for (size_t id = 0; id < list->size(); ++id) processor.vocab_[(*list)[id]] = static_cast<int32_t>(id);
  logging::debug(kTarget, fmt::format("加载词表完成，共 {} 个 token", processor.vocab_.size()));

  auto seg_dict = read_utf8_file(model_dir / "seg_dict");
  if (!seg_dict) return std::unexpected("读取 seg_dict 失败: " + seg_dict.error());
  processor.seg_dict_ = parse_seg_dict(*seg_dict);
  logging::debug(kTarget, fmt::format("加载 seg_dict 完成，共 {} 个词条", processor.seg_dict_.size()));
  return processor;
}

int32_t HotwordProcessor::id_of(std::string_view token) const {
  // The map has no lookup by string_view, so the key is copied into a string.
  auto it = vocab_.find(std::string(token));
  return it == vocab_.end() ? kUnkId : it->second;
}

std::vector<int32_t> HotwordProcessor::english_hotword_ids(std::string_view word) const {
  const std::string key = ascii_lower(word);
  std::vector<int32_t> ids;
  // A dictionary value is a list of pieces separated by whitespace: "he llo" gives the id of "he"
  // and then that of "llo".
  if (auto it = seg_dict_.find(key); it != seg_dict_.end()) {
    std::string piece;
    for (char32_t c : unicode::decode(it->second)) {
      if (!unicode::is_whitespace(c)) {
        unicode::append_utf8(piece, c);
      } else if (!piece.empty()) {
        ids.push_back(id_of(piece));
        piece.clear();
      }
    }
    // The last piece has no whitespace after it to trigger the lookup in the loop.
    if (!piece.empty()) ids.push_back(id_of(piece));
    return ids;
  }
  if (logging::enabled(logging::Level::Trace)) {
    logging::trace(kTarget, fmt::format("英文热词 '{}' 不在 seg_dict 中，按字符处理", word));
  }
  // One byte is one letter here, because callers pass runs of ASCII letters.
  for (char c : key) ids.push_back(id_of(std::string_view(&c, 1)));
  return ids;
}

HotwordIds HotwordProcessor::process(const std::vector<std::string>& hotwords) const {
  std::vector<std::vector<int32_t>> rows;
  // Blank entries within the first kMaxHotwords still use up a place, as the limit applies before
  // trimming.
  const size_t looked_at = std::min(hotwords.size(), kMaxHotwords);
  for (size_t n = 0; n < looked_at; ++n) {
    const std::string_view entry = unicode::trim(hotwords[n]);
    if (entry.empty()) continue;
    std::vector<int32_t> ids;
    std::string letters;
    auto flush_letters = [&] {
      if (letters.empty()) return;
      const auto piece_ids = english_hotword_ids(letters);
      ids.insert(ids.end(), piece_ids.begin(), piece_ids.end());
      letters.clear();
    };
    for (char32_t c : unicode::decode(entry)) {
      if (is_cjk(c)) {
        // The pending letters come before this character in the entry, so their ids must go in
        // first: "AI助手" gives the ids of "ai", then 助, then 手.
        flush_letters();
        std::string one;
        unicode::append_utf8(one, c);
        ids.push_back(id_of(one));
      } else if (is_latin_letter(c)) {
        letters.push_back(static_cast<char>(c));
      }
      // Anything else is dropped without ending a letter run: "GPT-4o" is the run "GPTo".
    }
    // Encodes a letter run that reaches the end of the entry.
    flush_letters();
    // An entry such as "123" gives no ids and gets no row, so row numbers can differ from
    // positions in the input list.
    if (!ids.empty()) rows.push_back(std::move(ids));
  }
  // With this row and the check above, no row is empty, so the size minus one below cannot wrap.
  rows.push_back({kClosingId});

  HotwordIds out;
  out.rows = rows.size();
  // Filled with zeros first, so rows shorter than the width are already padded.
  out.ids.assign(out.rows * kMaxHotwordLen, 0);
  out.lengths.reserve(out.rows);
  const bool trace = logging::enabled(logging::Level::Trace);
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& ids = rows[r];
    // The length counts every id, also those cut off by the fixed width.
    const auto length = static_cast<int32_t>(ids.size() - 1);
    // Three ids give 2, the index of the last id, and the closing row gives 0. run_hotword_encoder
    // uses this number to choose the encoder's time step.
    out.lengths.push_back(length);
    if (trace) logging::trace(kTarget, fmt::format("热词 {}: ids=[{}], len={}", r, fmt::join(ids, ", "), length));
    // Row r starts at r x 10, so row 2 begins at offset 20; of a 12-id hotword the first 10 ids
    // are copied.
    std::copy_n(ids.begin(), std::min(ids.size(), kMaxHotwordLen),
                out.ids.begin() + static_cast<std::ptrdiff_t>(r * kMaxHotwordLen));
  }
  if (trace) {
    logging::trace(kTarget,
                   fmt::format("热词处理完成: {} 个热词, 矩阵形状 ({}, {})", out.rows - 1, out.rows, kMaxHotwordLen));
  }
  return out;
}

}  // namespace quorin::transcribe::asr
