/*
 * Adds punctuation to recognised text by asking a model for one mark class after each word.
 * add_punctuation splits the text into words and batches, and BatchedPunctuation runs the batches
 * in order, putting out finished sentences and carrying the rest into the next run, so that a
 * sentence cut by a batch border is judged again with more context. Words, ids and marks are
 * parallel lists, and the steps depend on equal positions in them. create fills the vocabulary,
 * the mark list and the model once; after that the methods just read them, and one process-wide
 * cell hands out the engine.
 */
#include "transcribe/punctuation/punctuation_engine.h"

#include <exception>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "common/files.h"
#include "common/log.h"
#include "common/quoted.h"
#include "common/retry_cell.h"
#include "common/runtime.h"
#include "common/unicode.h"
#include "model_cache/model_cache_detector.h"
#include "transcribe/asr/token_decoder.h"
#include "transcribe/punctuation/punctuation_model.h"
#include "transcribe/runtime/yaml_reading.h"

namespace quorin::transcribe::punctuation {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::punctuation_engine";
constexpr std::string_view kFullStop = "。";
constexpr std::string_view kQuestionMark = "？";
constexpr std::string_view kComma = "，";
constexpr std::string_view kEnumerationComma = "、";

// An empty word counts as not ASCII. The first byte decides, since split_words never mixes ASCII
// and other characters in one word, and the UTF-8 lead bytes of other characters are above 0x7F.
bool starts_ascii(const std::string& word) { return !word.empty() && static_cast<unsigned char>(word[0]) < 0x80; }

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string id_list(std::span<const int32_t> ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }
std::string id_list(std::span<const size_t> ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

std::string optional_index(std::optional<size_t> index) {
  return index ? fmt::format("Some({})", *index) : std::string("None");
}

// The marks the model gives `ids`, computed on the blocking pool. The run holds the model
// while it lasts.
std::expected<std::vector<size_t>, std::string> predict_marks(std::shared_ptr<const PunctuationModel> model,
                                                              std::vector<int32_t> ids) {
  try {
    // The lambda owns the model and the ids, so the run does not depend on the engine staying
    // alive. It is mutable so that ids can be moved on.
    return rt::run_blocking(
        [model = std::move(model), ids = std::move(ids)]() mutable { return model->run(std::move(ids)); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("标点推理任务失败: ") + e.what());
  }
}

// One text punctuated batch by batch: the text put out so far, and the words of an
// unfinished sentence carried with their ids into the next batch.
class BatchedPunctuation {
 public:
  BatchedPunctuation(const PunctuationEngine& engine, std::shared_ptr<const PunctuationModel> model, size_t batch_count,
                     bool trace)
      : engine_(engine), model_(std::move(model)), batch_count_(batch_count), trace_(trace) {}

  // Runs the model over the carried words followed by `batch`, the `number`th of the batches
  // (from 1), and puts out the finished sentences; the last batch puts out every word.
  std::expected<void, std::string> add(const std::vector<std::string>& batch, size_t number) {
    std::vector<std::string> words = std::move(carried_words_);
    words.insert(words.end(), batch.begin(), batch.end());
    std::vector<int32_t> ids = std::move(carried_ids_);
    const std::vector<int32_t> batch_ids = engine_.words_to_ids(batch);
    ids.insert(ids.end(), batch_ids.begin(), batch_ids.end());
    // Nothing stays carried unless put_out_finished_sentences puts it back; a batch that goes out
    // whole leaves both lists empty.
    carried_words_.clear();
    carried_ids_.clear();
    if (trace_) {
      logging::trace(
          kTarget, fmt::format("[{}/{}] 处理词数: {} (含cache: {})", number, batch_count_, batch.size(), words.size()));
      logging::trace(kTarget, "current_words: " + quote_list(words));
      logging::trace(kTarget, fmt::format("current_ids长度: {}, 内容: {}", ids.size(), id_list(ids)));
    }

    // ids is copied into the call because the unfinished part may have to be carried afterwards.
    auto marks = predict_marks(model_, ids);
    if (!marks) return std::unexpected(marks.error());
    if (trace_) logging::trace(kTarget, fmt::format("punc_ids长度: {}, 内容: {}", marks->size(), id_list(*marks)));

    // Marks are matched to words by position, so a list of another length cannot be used.
    if (marks->size() != words.size()) {
      logging::warn(kTarget, fmt::format("标点数量({})与词数({})不一致，跳过此批次", marks->size(), words.size()));
      // The words still belong to the text: they go out without marks rather than being lost.
      put_out(words, {});
      // Set after put_out, which clears the flag.
      bare_ascii_end_ = starts_ascii(words.back());
    } else if (number == batch_count_) {
      logging::trace(kTarget, fmt::format("最后一批，输出全部 {} 个词", words.size()));
      put_out(words, *marks);
    } else {
      put_out_finished_sentences(std::move(words), std::move(ids), *marks);
    }
    return {};
  }

  const std::string& text() const { return text_; }

 private:
  // Puts out the words up to the last sentence end and carries the rest; with no sentence
  // end, carries them all.
  void put_out_finished_sentences(std::vector<std::string> words, std::vector<int32_t> ids,
                                  const std::vector<size_t>& marks) {
    // The search covers carried and new words together, so a sentence without an end grows by a
    // batch at a time until a boundary is found.
    const auto boundary = engine_.find_sentence_boundary(marks, words.size(), PunctuationEngine::kCacheLimit);
    if (!boundary) {
      logging::trace(kTarget, fmt::format("未找到句子边界，缓存全部 {} 个词到下一批", words.size()));
      carried_words_ = std::move(words);
      carried_ids_ = std::move(ids);
      return;
    }
    // The boundary word itself goes out with its mark. With 20 words and a boundary at 12, 13
    // words go out and 7 are carried.
    const size_t cut = *boundary + 1;
    logging::trace(kTarget,
                   fmt::format("找到句子边界位置: {}, 输出 {} 个词，缓存 {} 个词", *boundary, cut, words.size() - cut));
    put_out(std::span<const std::string>(words).first(cut), std::span<const size_t>(marks).first(cut));
    // Both lists are cut at the same index; a difference would pair later words with foreign ids.
    carried_words_.assign(words.begin() + static_cast<std::ptrdiff_t>(cut), words.end());
    carried_ids_.assign(ids.begin() + static_cast<std::ptrdiff_t>(cut), ids.end());
  }

  // Appends one piece to the text. words must not be empty, because its front may be read; marks
  // may be shorter than words, and the words beyond it then get no mark.
  void put_out(std::span<const std::string> words, std::span<const size_t> marks) {
    if (bare_ascii_end_ && starts_ascii(words.front())) text_ += ' ';
    text_ += engine_.merge_words_and_punctuation(words, marks);
    bare_ascii_end_ = false;
  }

  const PunctuationEngine& engine_;
  std::shared_ptr<const PunctuationModel> model_;
  const size_t batch_count_;
  const bool trace_;
  // Kept at the same length as carried_ids_, entry for entry.
  std::vector<std::string> carried_words_;
  std::vector<int32_t> carried_ids_;
  std::string text_;
  // Words put out without marks leave the text on a bare word; when that word and the next
  // piece's first word are both ASCII, the blank between them must not be lost.
  bool bare_ascii_end_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------- words

std::vector<std::string> split_words(std::string_view text) {
  // ASCII characters gather in ascii_run until white space or another character ends it. ASCII
  // signs belong to the run as well, so "v1.2, 好" gives "v1.2," and "好".
  std::vector<std::string> words;
  std::string ascii_run;
  auto end_run = [&] {
    if (!ascii_run.empty()) words.push_back(std::move(ascii_run));
    ascii_run.clear();
  };
  for (char32_t cp : unicode::decode(text)) {
    if (unicode::is_whitespace(cp)) {
      end_run();
    } else if (cp <= 127) {
      ascii_run.push_back(static_cast<char>(cp));
    } else {
      end_run();
      words.push_back(unicode::encode(std::u32string_view(&cp, 1)));
    }
  }
  end_run();
  return words;
}

std::vector<std::vector<std::string>> split_batches(const std::vector<std::string>& words, size_t batch_size) {
  // A size of 0 would leave start unchanged and the loop endless.
  const size_t size = std::max<size_t>(batch_size, 1);
  if (words.size() <= size) return {words};
  std::vector<std::vector<std::string>> batches;
  // 45 words in batches of 20 give 20, 20 and 5.
  for (size_t start = 0; start < words.size(); start += size) {
    const size_t end = std::min(words.size(), start + size);
    batches.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(start),
                         words.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

// Walks down from the document to model_conf and punc_list, checking the kind of each node before
// reading into it, and stops at the first mismatch with an error text. The order of the result
// matters: create uses the position of a mark as its class id.
std::expected<std::vector<std::string>, std::string> parse_punc_config(const std::string& yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // An empty document loads as null and is reported as a missing field rather than a wrong type.
  if (root.IsNull()) return std::unexpected(std::string("missing field `model_conf`"));
  if (!root.IsMap()) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct PuncConfig{}", runtime::yaml_kind(root),
                                       runtime::yaml_position(root)));
  }
  if (auto ok = runtime::check_duplicate_keys(root, ""); !ok) return std::unexpected(ok.error());
  const YAML::Node model_conf = root["model_conf"];
  if (!model_conf) return std::unexpected(std::string("missing field `model_conf`"));
  if (!model_conf.IsMap()) {
    return std::unexpected(fmt::format("model_conf: invalid type: {}, expected struct PuncModelConfig{}",
                                       runtime::yaml_kind(model_conf), runtime::yaml_position(model_conf)));
  }
  if (auto ok = runtime::check_duplicate_keys(model_conf, "model_conf"); !ok) return std::unexpected(ok.error());
  const YAML::Node list = model_conf["punc_list"];
  if (!list) return std::unexpected(std::string("model_conf: missing field `punc_list`"));
  if (!list.IsSequence()) {
    return std::unexpected(fmt::format("model_conf.punc_list: invalid type: {}, expected a sequence{}",
                                       runtime::yaml_kind(list), runtime::yaml_position(list)));
  }
  std::vector<std::string> marks;
  for (const auto& item : list) {
    if (!item.IsScalar()) {
      return std::unexpected(fmt::format("model_conf.punc_list[{}]: invalid type: {}, expected a string{}",
                                         marks.size(), runtime::yaml_kind(item), runtime::yaml_position(item)));
    }
    marks.push_back(item.Scalar());
  }
  return marks;
}

// ---------------------------------------------------------------------------- engine

std::expected<std::shared_ptr<PunctuationEngine>, std::string> PunctuationEngine::create() {
  logging::info(kTarget, "==================== 初始化标点符号引擎 ====================");
  auto dir = model_cache::get_model_dir(model_cache::kPuncModelId);
  if (!dir) return std::unexpected(dir.error());
  logging::info(kTarget, "模型目录: " + quote(*dir));

  auto tokens_text = read_utf8_file(*dir / "tokens.json");
  if (!tokens_text) return std::unexpected("读取 tokens.json 失败: " + tokens_text.error());
  auto tokens = asr::parse_token_list(*tokens_text);
  if (!tokens) return std::unexpected("解析 tokens.json 失败: " + tokens.error());

  // make_shared cannot reach the private constructor. The object is filled here before anyone else
  // sees it, and an early return drops it.
  std::shared_ptr<PunctuationEngine> engine(new PunctuationEngine());
  engine->token_to_id_.reserve(tokens->size());
  // The position in the list is the id. A repeated token keeps its last position, so the size
  // logged below can be less than the list's length.
  for (size_t i = 0; i < tokens->size(); ++i) engine->token_to_id_[(*tokens)[i]] = static_cast<int32_t>(i);
  logging::info(kTarget, fmt::format("字符词表大小: {}", engine->token_to_id_.size()));

  const auto config_path = *dir / "config.yaml";
  logging::info(kTarget, "加载标点配置文件: " + quote(config_path));
  auto config_text = read_utf8_file(config_path);
  if (!config_text) return std::unexpected("读取 config.yaml 失败: " + config_text.error());
  auto punc_list = parse_punc_config(*config_text);
  if (!punc_list) return std::unexpected("解析 config.yaml 失败: " + punc_list.error());
  logging::info(kTarget, "标点列表: " + quote_list(*punc_list));
  for (size_t i = 0; i < punc_list->size(); ++i) engine->id_to_punc_.emplace(i, (*punc_list)[i]);
  logging::info(kTarget, fmt::format("标点类别数: {}", engine->id_to_punc_.size()));

  std::filesystem::path model = *dir / "model_quant.onnx";
  std::error_code ec;
  // With an error code, exists does not throw, and a failed lookup counts as absent, which leads
  // to the standard model.
  if (std::filesystem::exists(model, ec)) {
    logging::info(kTarget, "使用量化版模型");
  } else {
    logging::info(kTarget, "使用标准版模型");
    model = *dir / "model.onnx";
  }
  if (!std::filesystem::exists(model, ec)) return std::unexpected("标点模型文件不存在: " + quote(model));
  logging::info(kTarget, "加载 ONNX 模型: " + quote(model));
  auto punctuation_model = PunctuationModel::load(model);
  if (!punctuation_model) return std::unexpected(punctuation_model.error());
  engine->model_ = std::move(*punctuation_model);
  logging::info(kTarget, "模型输入名称: " + quote_list(engine->input_names()));
  logging::info(kTarget, "模型输出名称: " + quote_list(engine->output_names()));
  logging::info(kTarget, "✅ 标点引擎初始化成功");
  return engine;
}

const std::vector<std::string>& PunctuationEngine::input_names() const { return model_->input_names(); }
const std::vector<std::string>& PunctuationEngine::output_names() const { return model_->output_names(); }

// Returns null for an id outside the list. The pointer leads into the map, which is not changed
// after create, so it stays valid as long as the engine.
const std::string* PunctuationEngine::punc_text(size_t id) const {
  auto it = id_to_punc_.find(id);
  return it == id_to_punc_.end() ? nullptr : &it->second;
}

// Searches for the full stop by its text. The map has no defined order, so the smallest matching
// id is kept to make the result repeatable when the mark is listed twice; without a match the
// answer is 3.
size_t PunctuationEngine::period_id() const {
  std::optional<size_t> found;
  for (const auto& [id, text] : id_to_punc_)
    if (text == kFullStop && (!found || id < *found)) found = id;
  return found.value_or(3);
}

// Gives one id per word in the same order, which the model call and the carrying of words rely on.
// The lookup is exact, so a different letter case counts as another word.
std::vector<int32_t> PunctuationEngine::words_to_ids(const std::vector<std::string>& words) const {
  int32_t unk_id = 0;
  if (auto it = token_to_id_.find("<unk>"); it != token_to_id_.end()) {
    unk_id = it->second;
  } else if (auto plain = token_to_id_.find("unk"); plain != token_to_id_.end()) {
    unk_id = plain->second;
  }
  const bool trace = logging::enabled(logging::Level::Trace);
  if (trace) logging::trace(kTarget, fmt::format("unk_id: {}", unk_id));
  std::vector<int32_t> ids;
  ids.reserve(words.size());
  for (const auto& word : words) {
    auto it = token_to_id_.find(word);
    if (it != token_to_id_.end()) {
      ids.push_back(it->second);
      continue;
    }
    ids.push_back(unk_id);
    if (trace && word != "<unk>")
      logging::trace(kTarget, fmt::format("  词 '{}' 未找到，使用 unk_id: {}", word, unk_id));
  }
  if (trace)
    logging::trace(kTarget, fmt::format("words_to_ids - 输入长度: {}, 输出长度: {}", words.size(), ids.size()));
  return ids;
}

std::string PunctuationEngine::merge_words_and_punctuation(std::span<const std::string> words,
                                                           std::span<const size_t> punc_ids) const {
  const bool trace = logging::enabled(logging::Level::Trace);
  if (trace) {
    logging::trace(kTarget, fmt::format("合并 - words长度: {}, punc_ids长度: {}", words.size(), punc_ids.size()));
  }
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    // The words decide on the blank, not the mark between them: hello with "，" followed by world
    // becomes "hello， world".
    if (i > 0 && starts_ascii(words[i - 1]) && starts_ascii(words[i])) text += ' ';
    text += words[i];
    const std::string* mark = i < punc_ids.size() ? punc_text(punc_ids[i]) : nullptr;
    if (trace) {
      logging::trace(kTarget, fmt::format("  [{}] 词: '{}', 标点ID: {}, 标点: '{}'", i, words[i],
                                          i < punc_ids.size() ? punc_ids[i] : 0, mark ? *mark : std::string()));
    }
    if (mark && !mark->empty() && *mark != "_" && *mark != "<unk>") text += *mark;
  }
  return text;
}

std::optional<size_t> PunctuationEngine::find_sentence_boundary(std::span<const size_t> punc_ids, size_t word_count,
                                                                size_t cache_limit) const {
  logging::trace(kTarget,
                 fmt::format("find_sentence_boundary - words数: {}, cache_limit: {}", word_count, cache_limit));
  const size_t n = punc_ids.size();
  // Keeps n - 2 from wrapping for 0 or 1 marks; with 2 or 3 there is no index to test.
  if (n <= 3) return std::nullopt;
  std::optional<size_t> comma;
  // The last word and the first two never end a sentence here.
  for (size_t i = n - 2; i >= 2; --i) {
    const std::string* mark = punc_text(punc_ids[i]);
    if (!mark) continue;
    // Going backwards, the first hit is the last sentence end, so as many words as possible go
    // out. Sentence ends at 5 and 12 of 20 give 12.
    if (*mark == kFullStop || *mark == kQuestionMark) {
      logging::trace(kTarget, fmt::format("  找到句号/问号位置: {}", i));
      logging::trace(kTarget, "  返回切分位置: " + optional_index(i));
      return i;
    }
    if (*mark == kComma && !comma) {
      comma = i;
      logging::trace(kTarget, fmt::format("  找到逗号位置: {}", i));
    }
  }
  std::optional<size_t> cut;
  // A comma is the second choice, used when too much is waiting. With batches of 20 and a limit of
  // 200, 200 words without a sentence end are still carried, and at 220 the last comma cuts.
  // Without a comma the carrying goes on.
  if (comma && word_count > cache_limit) {
    cut = comma;
    logging::trace(kTarget, "  句子过长，在逗号处强制切分: " + optional_index(cut));
  }
  logging::trace(kTarget, "  返回切分位置: " + optional_index(cut));
  return cut;
}

std::string PunctuationEngine::ensure_sentence_end(std::string_view text, size_t period_id) const {
  if (text.empty()) return {};
  const std::string* found = punc_text(period_id);
  const std::string period = found ? *found : std::string(kFullStop);
  // Removes one mark by its byte length, so "你好，" becomes "你好。" without leaving part of a
  // character.
  if (ends_with(text, kComma)) return std::string(text.substr(0, text.size() - kComma.size())) + period;
  if (ends_with(text, kEnumerationComma)) {
    return std::string(text.substr(0, text.size() - kEnumerationComma.size())) + period;
  }
  if (ends_with(text, kFullStop) || ends_with(text, kQuestionMark)) return std::string(text);
  return std::string(text) + period;
}

std::expected<std::string, std::string> PunctuationEngine::add_punctuation(std::string_view text) const {
  // Blank text comes back unchanged, without a period and without a model run.
  if (unicode::trim(text).empty()) return std::string(text);
  const bool trace = logging::enabled(logging::Level::Trace);
  logging::debug(kTarget, "==================== 添加标点符号 ====================");
  logging::trace(kTarget, fmt::format("输入文本: {}", text));

  const std::vector<std::string> words = split_words(text);
  const auto batches = split_batches(words, kBatchSize);
  if (trace) {
    logging::trace(kTarget, fmt::format("总词数: {}", words.size()));
    logging::trace(kTarget, "分词结果: " + quote_list(words));
    logging::trace(kTarget, fmt::format("分批数: {}", batches.size()));
  }

  const size_t period = period_id();
  BatchedPunctuation run(*this, model_, batches.size(), trace);
  // The batches must be added in order and through to the last, because the number equal to the
  // batch count is what makes add put out all the carried words. An error ends the whole call and
  // drops the text so far.
  for (size_t b = 0; b < batches.size(); ++b) {
    if (auto added = run.add(batches[b], b + 1); !added) return std::unexpected(added.error());
  }
  // The last batch goes out whole, so its final word may carry a comma or no mark at all.
  std::string finished = ensure_sentence_end(run.text(), period);
  logging::info(kTarget, "✅ 标点添加完成: " + finished);
  return finished;
}

std::expected<std::shared_ptr<PunctuationEngine>, std::string> get_punctuation_engine() {
  return get_or_build_punctuation_engine(&PunctuationEngine::create);
}

std::expected<std::shared_ptr<PunctuationEngine>, std::string> get_or_build_punctuation_engine(
    const PunctuationEngineBuild& build) {
  // One cell serves both entry points, so an engine published through build is the one
  // get_punctuation_engine then returns. std::cref avoids copying the function.
  static RetryCell<PunctuationEngine> cell;
  return cell.get_or_try_init(std::cref(build));
}

}  // namespace quorin::transcribe::punctuation
