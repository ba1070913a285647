/*
 * Turns decoded samples into timed, punctuated text and sends progress events on the way. Voice
 * detection comes first; its segments are then cut into pieces, recognised one after another,
 * punctuated and joined. The sample vector is moved from step to step, so the whole signal can be
 * freed once the pieces hold their copies. Recognition and punctuation failures cost a piece or
 * its punctuation, while a cancel or the lack of speech ends the run with an error text. The
 * progress record is also read back from JSON here, with the same five keys that are written.
 */
#include "transcribe/media/file_transcribe_engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "common/retry_cell.h"
#include "common/unicode.h"

namespace quorin::transcribe::media {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::file_transcribe_engine";
// The order is part of the format: an array payload is read by these positions, and
// progress_from_values decodes each position with a fixed type. to_json spells the keys itself, so
// a renamed key has to change in both places.
constexpr const char* kProgressKeys[] = {"currentSegment", "totalSegments", "percent", "currentText", "stage"};

// The float's shortest decimal form, as a double that prints the same way.
double json_float(float value) {
  // Infinity and NaN have no decimal form to shorten, so they are only widened.
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[32];
  // Widening alone would expose the float's rounding: 0.1f becomes 0.10000000149011612. Printing
  // the float gives "0.1", and reading that as a double gives 0.1. If the printing fails, the
  // widened value stands.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  double out = static_cast<double>(value);
  if (ec == std::errc()) std::from_chars(buf, end, out);
  return out;
}

// The first `count` characters of the text.
std::string first_chars(std::string_view text, size_t count) {
  // Cuts by code point, since a cut by bytes could split a Chinese character, which takes several
  // bytes in UTF-8, and leave invalid text in the log.
  std::u32string chars = unicode::decode(text);
  if (chars.size() > count) chars.resize(count);
  return unicode::encode(chars);
}

// The position is the index among the detected segments, not among the pieces kept: if the second
// of three segments is too short, the positions are 0 and 2. The times are those of the detection,
// even when the samples were cut at the signal's end.
struct Piece {
  size_t position;
  uint64_t start_ms;
  uint64_t end_ms;
  std::vector<float> samples;
};

// What remains of a piece after recognition; it has no samples, so the audio is not carried into
// punctuation.
struct PieceText {
  size_t position;
  uint64_t start_ms;
  uint64_t end_ms;
  std::string text;
};

// The message travels in the stage field; the current text goes out empty.
TranscribeProgress stage(uint64_t current, uint64_t total, float percent, std::string text) {
  return TranscribeProgress{current, total, percent, std::string(), std::move(text)};
}

// The detected segments, or the whole signal as one segment when detection failed.
std::vector<vad::VadSegment> segments_or_whole_signal(std::expected<std::vector<vad::VadSegment>, std::string> detected,
                                                      size_t sample_count) {
  std::vector<vad::VadSegment> segments;
  // A detection that succeeds with no segments stays empty and later counts as no speech; only a
  // failed one is replaced by the whole signal.
  if (detected) {
    segments = std::move(*detected);
  } else {
    logging::warn(kTarget, fmt::format("VAD 检测失败: {}, 将整段作为语音", detected.error()));
    // One sample at 16 kHz lasts 0.0625 ms, so 24000 samples give 1500 ms. The fraction is
    // dropped, which leaves fewer than 16 samples at the end outside the segment.
    segments.push_back(vad::VadSegment{0, static_cast<uint64_t>(static_cast<double>(sample_count) * 0.0625)});
  }
  logging::debug(kTarget, fmt::format("VAD 检测到 {} 个语音段", segments.size()));
  return segments;
}

// The segments' samples, cut at the signal's end, leaving out the empty and the too short.
// Takes the signal so that it is freed once the pieces hold their own copies.
std::vector<Piece> cut_pieces(const std::vector<vad::VadSegment>& segments, std::vector<float> samples) {
  const size_t n = samples.size();
  std::vector<Piece> pieces;
  for (size_t p = 0; p < segments.size(); ++p) {
    const vad::VadSegment& segment = segments[p];
    const uint64_t start = segment.start_ms * kSamplesPerMs;
    // A segment from 1000 to 2500 ms covers samples 16000 to 40000; in a signal of 32000 samples
    // it ends at 32000.
    const uint64_t end = std::min<uint64_t>(segment.end_ms * kSamplesPerMs, n);
    // Also catches a segment that starts at or past the signal's end. Without it the unsigned
    // difference below would wrap to a huge length.
    if (end <= start) continue;
    const double secs = static_cast<double>(end - start) / static_cast<double>(kSampleRate);
    // Measured after the cut at the signal's end. The limit of 0.3 s is 4800 samples: a piece of
    // exactly that length is kept, one of 4799 is dropped.
    if (secs < kMinPieceSecs) {
      logging::debug(kTarget, fmt::format("跳过过短片段: {:.2f}s", secs));
      continue;
    }
    logging::trace(kTarget, fmt::format("语音段 {}: {:.2f}s - {:.2f}s ({:.2f}s)", p + 1,
                                        static_cast<double>(segment.start_ms) / 1000.0,
                                        static_cast<double>(segment.end_ms) / 1000.0, secs));
    pieces.push_back(Piece{p, segment.start_ms, segment.end_ms,
                           std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                              samples.begin() + static_cast<std::ptrdiff_t>(end))});
  }
  return pieces;
}

// Each piece through the recogniser with a progress stage before it; failing and empty
// pieces are left out. "转录已取消" when the cancel flag is seen before a piece.
std::expected<std::vector<PieceText>, std::string> recognise_pieces(const FileTranscribeEngine& engine,
                                                                    std::vector<Piece> pieces, AppHandle& app) {
  const size_t m = pieces.size();
  std::vector<PieceText> recognised;
  for (size_t i = 1; i <= m; ++i) {
    Piece& piece = pieces[i - 1];
    // A cancel discards the texts recognised so far. The flag is not looked at here while a piece
    // is in the recogniser, so that call finishes first.
    if (transcribe_cancel_flag.load()) {
      logging::info(kTarget, "转录任务已被用户取消");
      return std::unexpected(std::string("转录已取消"));
    }
    // Counts the pieces already done, so the value starts at 20 and stays below 90 inside the
    // loop. With four pieces the third reports 20 + 2/4 * 70 = 55.
    const float percent =
        kRecognitionStartPercent + static_cast<float>(i - 1) / static_cast<float>(m) * kRecognitionBandPercent;
    emit_progress(app, stage(i - 1, m, percent, fmt::format("正在转录 {}/{} 段...", i, m)));
    // Gives the samples away; after this only the piece's position and times may be used.
    auto text = engine.asr->transcribe(std::move(piece.samples), kSampleRate);
    // The error goes no further than the log. If every piece fails or comes back empty, the run
    // still succeeds, with no segments and an empty full text.
    if (!text) {
      logging::warn(kTarget, fmt::format("ASR 转录失败 (段 {}): {}", piece.position + 1, text.error()));
      continue;
    }
    if (text->empty()) {
      logging::trace(kTarget, fmt::format("段 {} 转录结果为空", piece.position + 1));
      continue;
    }
    logging::debug(kTarget,
                   fmt::format("段 {} 转录完成: {}...", piece.position + 1, first_chars(*text, kLoggedTextChars)));
    recognised.push_back(PieceText{piece.position, piece.start_ms, piece.end_ms, std::move(*text)});
  }
  return recognised;
}

// The recognised pieces punctuated one by one, a piece whose punctuation fails kept as it
// was recognised; the full text joins them.
MediaTranscribeResult punctuate_pieces(const FileTranscribeEngine& engine, std::vector<PieceText> recognised) {
  MediaTranscribeResult result;
  for (PieceText& piece : recognised) {
    std::string text = std::move(piece.text);
    // The text is not moved into the call, because the unpunctuated form is needed if the call
    // fails.
    if (auto punctuated = engine.punctuation->add_punctuation(text)) {
      text = std::move(*punctuated);
    } else {
      logging::warn(kTarget, "分段标点添加失败: " + punctuated.error());
    }
    // Has to come before the next line, which moves the text away. Nothing is put between the
    // pieces.
    result.full_text += text;
    result.segments.push_back(TranscribeSegment{piece.start_ms, piece.end_ms, std::move(text)});
  }
  return result;
}

// Decodes one field and adds its key to the error, so a wrong type can be traced to the field that
// had it.
template <class T>
std::expected<T, std::string> progress_value(const Json& value, const char* key) {
  auto decoded = decode_json<T>(value);
  if (!decoded) return std::unexpected(fmt::format("{} for `{}`", decoded.error(), key));
  return decoded;
}

// Needs all five pointers set, in the order of kProgressKeys. The first field that fails to decode
// gives the error.
std::expected<TranscribeProgress, std::string> progress_from_values(const Json* values[5]) {
  auto current = progress_value<uint64_t>(*values[0], kProgressKeys[0]);
  if (!current) return std::unexpected(current.error());
  auto total = progress_value<uint64_t>(*values[1], kProgressKeys[1]);
  if (!total) return std::unexpected(total.error());
  auto percent = progress_value<float>(*values[2], kProgressKeys[2]);
  if (!percent) return std::unexpected(percent.error());
  auto text = progress_value<std::string>(*values[3], kProgressKeys[3]);
  if (!text) return std::unexpected(text.error());
  auto stage_text = progress_value<std::string>(*values[4], kProgressKeys[4]);
  if (!stage_text) return std::unexpected(stage_text.error());
  return TranscribeProgress{*current, *total, *percent, std::move(*text), std::move(*stage_text)};
}

}  // namespace

Json to_json(const MediaTranscribeResult& result) {
  Json segments = Json::array();
  for (const TranscribeSegment& s : result.segments) {
    Json segment = Json::object();
    segment["startMs"] = s.start_ms;
    segment["endMs"] = s.end_ms;
    segment["text"] = s.text;
    segments.push_back(std::move(segment));
  }
  Json out = Json::object();
  out["segments"] = std::move(segments);
  out["fullText"] = result.full_text;
  return out;
}

Json to_json(const TranscribeProgress& progress) {
  Json out = Json::object();
  out["currentSegment"] = progress.current_segment;
  out["totalSegments"] = progress.total_segments;
  out["percent"] = json_float(progress.percent);
  out["currentText"] = progress.current_text;
  out["stage"] = progress.stage;
  return out;
}

std::expected<TranscribeProgress, std::string> read_transcribe_progress(std::string_view payload) {
  auto parsed = parse_json_strict(payload);
  if (!parsed) return std::unexpected(parsed.error());
  // These point into the parsed document, which outlives their use; the record returned holds its
  // own copies.
  const Json* values[5] = {};
  if (parsed->is_array()) {
    if (parsed->size() != 5) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct TranscribeProgress with 5 elements", parsed->size()));
    }
    for (size_t i = 0; i < 5; ++i) values[i] = &(*parsed)[i];
    return progress_from_values(values);
  }
  if (!parsed->is_object()) {
    return std::unexpected(json_invalid_type(*parsed, "struct TranscribeProgress"));
  }
  // A repeated key is already refused by the strict reading.
  for (size_t i = 0; i < 5; ++i) {
    // All five keys are looked up before any value is decoded, so a missing field is reported
    // ahead of a wrong type.
    auto it = parsed->find(kProgressKeys[i]);
    if (it == parsed->end()) return std::unexpected(fmt::format("missing field `{}`", kProgressKeys[i]));
    values[i] = &*it;
  }
  return progress_from_values(values);
}

void emit_progress(AppHandle& app, const TranscribeProgress& progress) { app.emit(kProgressEvent, to_json(progress)); }

std::expected<std::shared_ptr<FileTranscribeEngine>, std::string> make_file_transcribe_engine(
    const EngineSources& sources) {
  logging::info(kTarget, "初始化文件转录引擎...");
  auto vad = sources.vad();
  if (!vad) return std::unexpected(vad.error());
  auto asr = sources.asr();
  if (!asr) return std::unexpected(asr.error());
  auto punctuation = sources.punctuation();
  if (!punctuation) return std::unexpected(punctuation.error());
  logging::info(kTarget, "✅ 文件转录引擎初始化成功");
  // Reached only when all three sources succeeded, so no partly filled record is handed out.
  return std::make_shared<FileTranscribeEngine>(FileTranscribeEngine{*vad, *asr, *punctuation});
}

std::expected<std::shared_ptr<FileTranscribeEngine>, std::string> get_file_transcribe_engine() {
  // As a function-local static the cell is constructed once, even when several threads make the
  // first call together.
  static RetryCell<FileTranscribeEngine> cell;
  return cell.get_or_try_init([] { return make_file_transcribe_engine(); });
}

std::expected<MediaTranscribeResult, std::string> transcribe_samples(const FileTranscribeEngine& engine,
                                                                     std::vector<float> samples, AppHandle& app) {
  const size_t n = samples.size();
  logging::info(kTarget, fmt::format("开始转录音频: {} 个采样点, 时长 {:.1f} 秒", n,
                                     static_cast<double>(n) / static_cast<double>(kSampleRate)));
  emit_progress(app, stage(0, 0, kVadPercent, "正在进行语音检测 (VAD)..."));
  // Must run before the next line moves the samples away. A failure is passed on as it is, since
  // transcribe_detected has a fallback for it.
  auto detected = engine.vad->detect(samples);
  return transcribe_detected(engine, std::move(samples), std::move(detected), app);
}

std::expected<MediaTranscribeResult, std::string> transcribe_detected(
    const FileTranscribeEngine& engine, std::vector<float> samples,
    std::expected<std::vector<vad::VadSegment>, std::string> detected, AppHandle& app) {
  const std::vector<vad::VadSegment> segments = segments_or_whole_signal(std::move(detected), samples.size());
  // Checked before the pieces are copied and before the test for speech, so a cancel during
  // detection is reported as a cancel even when no speech was found.
  if (transcribe_cancel_flag.load()) {
    logging::info(kTarget, "转录任务已被用户取消（VAD 后）");
    return std::unexpected(std::string("转录已取消"));
  }
  if (segments.empty()) return std::unexpected(std::string("未检测到语音内容"));

  std::vector<Piece> pieces = cut_pieces(segments, std::move(samples));
  const size_t m = pieces.size();
  logging::debug(kTarget, fmt::format("有效语音段数: {}", m));
  // Differs from the error above: segments were found, but each was empty, outside the signal or
  // too short.
  if (m == 0) return std::unexpected(std::string("未检测到有效语音内容"));

  auto recognised = recognise_pieces(engine, std::move(pieces), app);
  if (!recognised) return std::unexpected(recognised.error());

  emit_progress(app, stage(m, m, kAfterRecognitionPercent, "转录完成，正在处理..."));
  // Punctuation joins the texts in vector order, so they must stand in the order of the detected
  // segments. The loop in recognise_pieces already appends them that way; the sort keeps the
  // result independent of it.
  std::stable_sort(recognised->begin(), recognised->end(),
                   [](const PieceText& a, const PieceText& b) { return a.position < b.position; });
  emit_progress(app, stage(m, m, kAfterRecognitionPercent, "正在添加标点符号..."));
  MediaTranscribeResult result = punctuate_pieces(engine, std::move(*recognised));

  // Sent before the caller's numeral conversion and dictionary replacement, so the final texts are
  // those the command returns, not what exists at this event.
  emit_progress(app, stage(m, m, kDonePercent, "转录完成"));
  logging::info(kTarget, fmt::format("文件转录完成，共 {} 个分段，{} 个字符", result.segments.size(),
                                     unicode::char_count(result.full_text)));
  return result;
}

}  // namespace quorin::transcribe::media
