/*
 * Finds the speech in a mono signal: it turns the samples into filter-bank features, runs these
 * through an ONNX model in chunks and reduces the scores of each frame to time segments.
 * VadEngine::create reads the settings and the model from the cache folder and checks that they
 * fit together. detect then works on const members; the recurrent caches, the noise floor and the
 * segmenter are local to one call and carried from chunk to chunk, so the chunks must run in
 * order. The process-wide engine sits in one cell that both access functions share.
 */
#include "transcribe/vad/vad_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "common/quoted.h"
#include "common/retry_cell.h"
#include "common/runtime.h"
#include "model_cache/model_cache_detector.h"
#include "transcribe/runtime/model_config.h"
#include "transcribe/runtime/onnx_session.h"
#include "transcribe/vad/vad_model.h"

namespace quorin::transcribe::vad {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::vad_engine";
std::string shape_text(const features::FeatureMatrix& m) { return fmt::format("[{}, {}]", m.rows, m.cols); }

// Reading the silence probability of class `id` needs the model to have that class.
std::expected<void, std::string> check_sil_pdf_ids(const std::vector<size_t>& ids, size_t classes) {
  // With 4 classes the valid ids are 0 to 3. classify_vad_frame indexes the scores by these ids
  // without a check of its own, so this check has to come before it.
  for (size_t id : ids) {
    if (id >= classes) {
      return std::unexpected(fmt::format("VAD 配置错误: sil_pdf_ids 中的类别 {} 超出模型的输出类别数 {}", id, classes));
    }
  }
  return {};
}

// One chunk through the model on the blocking pool.
std::expected<VadChunkOutput, std::string> infer_chunk(std::shared_ptr<const VadModel> model,
                                                       features::FeatureMatrix chunk, VadCaches caches) {
  try {
    // The task owns its model pointer, chunk and caches, so it uses nothing that belongs to the
    // caller. The lambda is mutable because it moves the chunk and the caches on into run_chunk.
    return rt::run_blocking([model = std::move(model), chunk = std::move(chunk), caches = std::move(caches)]() mutable {
      return model->run_chunk(std::move(chunk), std::move(caches));
    });
  } catch (const std::exception& e) {
    // Turns an exception into an ordinary error, so that detect has one way of failing to handle.
    return std::unexpected(std::string("推理任务失败: ") + e.what());
  }
}

void log_segments(const std::vector<VadSegment>& segments) {
  for (size_t i = 0; i < segments.size(); ++i) {
    const VadSegment& s = segments[i];
    logging::debug(
        kTarget,
        fmt::format("  段 {}: {:.2f}s - {:.2f}s ({:.2f}s)", i + 1, static_cast<float>(s.start_ms) / 1000.0f,
                    static_cast<float>(s.end_ms) / 1000.0f, static_cast<float>(s.end_ms - s.start_ms) / 1000.0f));
  }
}

bool file_metadata_readable(const std::filesystem::path& path) {
  // Success shows that the path exists, not that the file can be opened; an unreadable model shows
  // up later, in VadModel::load.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------- engine

VadEngine::VadEngine(features::FbankExtractor fbank, features::FeatureProcessor processor, VadFrameParams frame_params,
                     std::shared_ptr<const VadModel> model, uint32_t sample_rate)
    : fbank_(std::move(fbank)),
      processor_(std::move(processor)),
      frame_params_(std::move(frame_params)),
      model_(std::move(model)),
      sample_rate_(sample_rate) {}

std::expected<std::shared_ptr<VadEngine>, std::string> VadEngine::create() {
  logging::info(kTarget, "==================== 初始化 VAD 引擎 ====================");
  auto dir = model_cache::get_model_dir(model_cache::kVadModelId);
  if (!dir) return std::unexpected(dir.error());
  logging::info(kTarget, "VAD 模型目录: " + quote(*dir));

  auto config = runtime::load_config(*dir / "config.yaml");
  if (!config) return std::unexpected(config.error());
  const runtime::FrontendConfig& fe = config->frontend_conf;
  // Segment times count one model frame as one 10 ms filter-bank frame; stacking with a
  // stride would stretch them.
  if (fe.lfr_n != 1) {
    return std::unexpected(fmt::format("VAD 配置错误: frontend_conf.lfr_n 为 {}，VAD 模型只支持 1", fe.lfr_n));
  }
  auto fbank = features::FbankExtractor::create(static_cast<float>(fe.fs), fe.n_mels, fe.dither);
  if (!fbank) return std::unexpected(fbank.error());
  auto processor = features::FeatureProcessor::create(*dir / "am.mvn", fe.lfr_m, fe.lfr_n);
  if (!processor) return std::unexpected(processor.error());

  const auto model = *dir / "model_quant.onnx";
  if (!file_metadata_readable(model)) return std::unexpected("VAD 模型文件不存在: " + quote(model));
  logging::info(kTarget, "加载 VAD ONNX 模型: " + quote(model));
  auto vad_model = VadModel::load(model);
  if (!vad_model) return std::unexpected(vad_model.error());

  const runtime::ModelConfig& mc = config->model_conf;
  // Class 0 alone counts as silence when the configuration names no classes.
  std::vector<size_t> sil_pdf_ids = mc.sil_pdf_ids.value_or(std::vector<size_t>{0});
  // A count of 0 means that the model does not state its classes. The check is then left to
  // detect, which repeats it on the real shape of the logits.
  if (const size_t classes = (*vad_model)->declared_class_count(); classes > 0) {
    if (auto checked = check_sil_pdf_ids(sil_pdf_ids, classes); !checked) return std::unexpected(checked.error());
  }
  const float speech_noise_thres = mc.speech_noise_thres.value_or(0.6f);
  const float speech_2_noise_ratio = mc.speech_2_noise_ratio.value_or(1.0f);

  logging::info(kTarget, "VAD 配置参数 (FunASR 模式):");
  logging::info(kTarget, fmt::format("  - sil_pdf_ids: [{}]", fmt::join(sil_pdf_ids, ", ")));
  logging::info(kTarget, fmt::format("  - speech_noise_thres: {}", speech_noise_thres));
  logging::info(kTarget, fmt::format("  - window_size: {}ms", kWindowSizeMs));
  logging::info(kTarget, fmt::format("  - sil_to_speech: {}ms, speech_to_sil: {}ms", kSilToSpeechMs, kSpeechToSilMs));
  logging::info(kTarget, "✅ VAD 引擎初始化成功");
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<VadEngine>(new VadEngine(
      std::move(*fbank), std::move(*processor),
      VadFrameParams{std::move(sil_pdf_ids), speech_noise_thres, speech_2_noise_ratio}, std::move(*vad_model), fe.fs));
}

std::vector<float> VadEngine::compute_frame_decibels(std::span<const float> samples) const {
  // 10 ms at 16000 Hz gives 160 samples, the same step as the feature rows, so level k and row k
  // start at the same time. Neighbouring 400-sample frames overlap by 240.
  const size_t shift = static_cast<size_t>(kFrameShiftMs) * sample_rate_ / 1000;
  std::vector<float> levels;
  if (samples.size() >= kDbFrameLen) levels.reserve((samples.size() - kDbFrameLen) / shift + 1);
  // A tail shorter than a full frame gets no level: 16000 samples give (16000 - 400) / 160 + 1 =
  // 98 levels, and fewer than 400 samples give none.
  for (size_t start = 0; start + kDbFrameLen <= samples.size(); start += shift) {
    float energy = 0.0f;
    for (size_t i = start; i < start + kDbFrameLen; ++i) energy += samples[i] * samples[i];
    // Root mean square in decibels. The small addend keeps log10 away from zero: a frame of zeros
    // comes out at -200 dB, well below kVadDecibelThres.
    levels.push_back(20.0f * std::log10(std::sqrt(energy / static_cast<float>(kDbFrameLen)) + 1e-10f));
  }
  if (!levels.empty()) {
    float sum = 0.0f;
    for (float l : levels) sum += l;
    const auto [min, max] = std::minmax_element(levels.begin(), levels.end());
    logging::info(kTarget, fmt::format("  分贝统计: min={:.1f}dB, max={:.1f}dB, avg={:.1f}dB, thres={}dB", *min, *max,
                                       sum / static_cast<float>(levels.size()), kVadDecibelThres));
  }
  return levels;
}

std::expected<std::vector<VadSegment>, std::string> VadEngine::detect(std::span<const float> samples) const {
  const size_t n = samples.size();
  if (n == 0) return std::vector<VadSegment>{};
  logging::info(kTarget,
                fmt::format("==================== VAD 检测开始 ====================\n样本数: {}, 时长: {:.2f}s", n,
                            static_cast<float>(n) / static_cast<float>(sample_rate_)));

  logging::debug(kTarget, "[1/5] 提取 Fbank 特征...");
  auto fbank = fbank_.extract(samples);
  if (!fbank) return std::unexpected(fbank.error());
  logging::trace(kTarget, "  Fbank 特征形状: " + shape_text(*fbank));

  logging::debug(kTarget, "[2/5] LFR 降采样和 CMVN 归一化...");
  const features::FeatureMatrix features = processor_.process(std::move(*fbank));
  logging::trace(kTarget, "  处理后特征形状: " + shape_text(features));

  // Taken from the raw samples, because normalisation changes the scale of the features and with
  // it the loudness.
  const std::vector<float> levels = compute_frame_decibels(samples);
  logging::trace(kTarget, fmt::format("  帧分贝数: {}", levels.size()));

  const size_t total = features.rows;
  // Rounds up: 13000 rows make 3 chunks, the last with 1000 rows. Zero rows make no chunk, and the
  // result is then an empty list.
  const size_t chunks = (total + kChunkFrames - 1) / kChunkFrames;
  logging::debug(kTarget,
                 fmt::format("[3/5] 分块 ONNX 推理: {} 帧分为 {} 块 (每块最多 {} 帧)", total, chunks, kChunkFrames));

  // Fresh state for each call. The caches, the segmenter and the noise floor live outside the
  // loop, so that a chunk border does not break up a stretch of speech.
  VadCaches caches = init_vad_caches();
  VadSegmenter segmenter(kFrameShiftMs, kWindowSizeMs, kSilToSpeechMs, kSpeechToSilMs);
  uint32_t speech_frames = 0;
  uint32_t low_level_frames = 0;
  float noise_avg = kVadNoNoiseFloor;
  uint64_t frame_offset = 0;

  for (size_t c = 0; c < chunks; ++c) {
    const size_t start = kChunkFrames * c;
    const size_t end = std::min(total, start + kChunkFrames);
    // Also holds for a full last chunk: with 12000 rows, the chunk from 6000 is the last.
    const bool last = start + kChunkFrames >= total;
    logging::trace(kTarget, fmt::format("  块 {}/{}: 帧 {} - {} ({} 帧), is_final={}", c + 1, chunks, start, end,
                                        end - start, last));

    features::FeatureMatrix chunk(end - start, features.cols);
    // One copy takes the whole chunk, which relies on the rows lying one after another in memory.
    std::copy(features.row(start), features.row(start) + chunk.data.size(), chunk.data.begin());

    auto output = infer_chunk(model_, std::move(chunk), std::move(caches));
    if (!output) return std::unexpected(output.error());
    // The old caches were moved into the run, so they must be refilled here before the next chunk.
    caches = std::move(output->caches);

    const VadArray& logits = output->logits;
    if (logits.shape[0] < 1) return std::unexpected("logits 维度错误: " + runtime::format_dims(logits.shape));
    const auto frames = static_cast<size_t>(logits.shape[1]);
    const auto classes = static_cast<size_t>(logits.shape[2]);
    // Repeated for each chunk, since the shape actually returned decides how far the scores may be
    // indexed.
    if (auto checked = check_sil_pdf_ids(frame_params_.sil_pdf_ids, classes); !checked)
      return std::unexpected(checked.error());

    for (size_t i = 0; i < frames; ++i) {
      // Position in the whole signal, not in the chunk; both the levels and the segmenter count
      // this way.
      const uint64_t k = frame_offset + i;
      // A frame without a level gets exactly the threshold, which is not below it, so the model's
      // scores still decide instead of the frame being forced to silence.
      const float level = k < levels.size() ? levels[k] : -100.0f;
      const std::span<const float> scores(logits.data.data() + i * classes, classes);
      const VadFrameDecision decision = classify_vad_frame(frame_params_, scores, level, noise_avg);
      // Must be stored before the next frame, whose decision builds on this floor.
      noise_avg = decision.noise_avg;
      if (decision.low_level) ++low_level_frames;
      if (!decision.is_silence) ++speech_frames;
      // The last flag is set for one frame only, the final one of the final chunk; set earlier, it
      // would cut a segment at a chunk border.
      segmenter.process_frame(decision.is_silence, k, i + 1 == frames && last);
    }
    // Advances by the frames the model returned, so the indices given to the segmenter have no
    // gaps.
    frame_offset += frames;
  }

  logging::debug(kTarget, "[4/5] 完成 VAD 状态机处理...");
  // The segmenter ends a segment on the last frame only while its smoothed state is steady. If
  // that state flips on the last frame, the segment is still open and is closed here at the end of
  // the signal.
  if (segmenter.in_speech() && segmenter.start_frame() >= 0) segmenter.close_segment(total);

  logging::trace(
      kTarget, fmt::format("  FunASR状态机: 噪声基准={:.1f}dB, 低分贝帧数={}/{}", noise_avg, low_level_frames, total));
  const float percent = total == 0 ? 0.0f : static_cast<float>(speech_frames) / static_cast<float>(total) * 100.0f;
  logging::trace(kTarget, fmt::format("  语音帧数: {}/{} ({:.1f}%)", speech_frames, total, percent));

  std::vector<VadSegment> segments = segmenter.take_segments();
  logging::info(kTarget, fmt::format("[5/5] ✅ VAD 检测完成: 检测到 {} 个语音段", segments.size()));
  log_segments(segments);
  return segments;
}

std::expected<std::shared_ptr<VadEngine>, std::string> get_vad_engine() {
  return get_or_build_vad_engine(&VadEngine::create);
}

// The static cell lives here, and get_vad_engine goes through this function too, so both fill and
// read the same engine. Once a build has succeeded, the `build` of later callers has no effect.
std::expected<std::shared_ptr<VadEngine>, std::string> get_or_build_vad_engine(const VadEngineBuild& build) {
  static RetryCell<VadEngine> cell;
  return cell.get_or_try_init(std::cref(build));
}

}  // namespace quorin::transcribe::vad
