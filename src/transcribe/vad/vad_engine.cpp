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

namespace quorin::transcribe::vad {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::vad_engine";
constexpr const char* kCacheInputs[4] = {"in_cache0", "in_cache1", "in_cache2", "in_cache3"};
constexpr const char* kCacheOutputs[4] = {"out_cache0", "out_cache1", "out_cache2", "out_cache3"};
constexpr int64_t kCacheShape[4] = {1, 128, 19, 1};

std::string shape_text(const features::FeatureMatrix& m) { return fmt::format("[{}, {}]", m.rows, m.cols); }

// The output `name` of a finished run, copied out as an owned float array of `rank` dims.
std::expected<VadArray, std::string> read_output(const runtime::SharedSession& session,
                                                 const std::vector<runtime::Value>& outputs, const std::string& name,
                                                 size_t rank) {
  const int index = session.output_index(name);
  if (index < 0 || static_cast<size_t>(index) >= outputs.size()) {
    return std::unexpected(fmt::format("提取 {} 失败: 模型没有这个输出", name));
  }
  auto view = runtime::view_tensor(outputs[static_cast<size_t>(index)].get());
  if (!view) return std::unexpected(fmt::format("提取 {} 失败: {}", name, view.error()));
  if (view->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(fmt::format("提取 {} 失败: 元素类型不是 float32", name));
  }
  if (view->shape.size() != rank) {
    return std::unexpected(fmt::format("{} 维度错误: {}", name, runtime::format_dims(view->shape)));
  }
  const auto data = view->as<float>();
  return VadArray{view->shape, std::vector<float>(data.begin(), data.end())};
}

// The number of classes of the model's logits when the model states it, else 0.
size_t declared_class_count(runtime::SharedSession& session) {
  const int index = session.output_index("logits");
  if (index < 0) return 0;
  runtime::SharedSession::Lock lock(session);
  OrtTypeInfo* raw = nullptr;
  if (OrtStatus* s = runtime::api().SessionGetOutputTypeInfo(lock.session(), static_cast<size_t>(index), &raw)) {
    runtime::take_error(s);
    return 0;
  }
  runtime::Ptr<OrtTypeInfo> info(raw);
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (OrtStatus* s = runtime::api().CastTypeInfoToTensorInfo(info.get(), &tensor); s || !tensor) {
    if (s) runtime::take_error(s);
    return 0;
  }
  size_t rank = 0;
  if (OrtStatus* s = runtime::api().GetDimensionsCount(tensor, &rank)) {
    runtime::take_error(s);
    return 0;
  }
  if (rank != 3) return 0;
  int64_t dims[3] = {0, 0, 0};
  if (OrtStatus* s = runtime::api().GetDimensions(tensor, dims, 3)) {
    runtime::take_error(s);
    return 0;
  }
  return dims[2] > 0 ? static_cast<size_t>(dims[2]) : 0;
}

// Reading the silence probability of class `id` needs the model to have that class.
std::expected<void, std::string> check_sil_pdf_ids(const std::vector<size_t>& ids, size_t classes) {
  for (size_t id : ids) {
    if (id >= classes) {
      return std::unexpected(fmt::format("VAD 配置错误: sil_pdf_ids 中的类别 {} 超出模型的输出类别数 {}", id, classes));
    }
  }
  return {};
}

bool file_metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------- model runs

VadCaches init_vad_caches() {
  VadCaches caches;
  for (auto& cache : caches) {
    cache.shape.assign(std::begin(kCacheShape), std::end(kCacheShape));
    cache.data.assign(128 * 19, 0.0f);
  }
  return caches;
}

std::expected<VadChunkOutput, std::string> run_vad_chunk(const std::shared_ptr<runtime::SharedSession>& session,
                                                          features::FeatureMatrix chunk, VadCaches caches) {
  runtime::SharedSession::Lock lock(*session);
  const int64_t speech_shape[3] = {1, static_cast<int64_t>(chunk.rows), static_cast<int64_t>(chunk.cols)};
  auto speech = runtime::tensor_over(std::span<float>(chunk.data), std::span<const int64_t>(speech_shape));
  if (!speech) return std::unexpected("创建 feats tensor 失败: " + speech.error());

  std::vector<runtime::Value> cache_values;
  for (size_t n = 0; n < caches.size(); ++n) {
    auto value = runtime::tensor_over(std::span<float>(caches[n].data), std::span<const int64_t>(caches[n].shape));
    if (!value) return std::unexpected(fmt::format("创建 cache{} 失败: {}", n, value.error()));
    cache_values.push_back(std::move(*value));
  }

  std::vector<const char*> names = {"speech"};
  std::vector<const OrtValue*> inputs = {speech->get()};
  for (size_t n = 0; n < cache_values.size(); ++n) {
    names.push_back(kCacheInputs[n]);
    inputs.push_back(cache_values[n].get());
  }
  auto outputs = lock.run(names, inputs);
  if (!outputs) return std::unexpected("VAD ONNX 推理失败: " + outputs.error());

  VadChunkOutput result;
  auto logits = read_output(*session, *outputs, "logits", 3);
  if (!logits) return std::unexpected(logits.error());
  result.logits = std::move(*logits);
  for (size_t n = 0; n < 4; ++n) {
    auto cache = read_output(*session, *outputs, kCacheOutputs[n], 4);
    if (!cache) return std::unexpected(cache.error());
    result.caches[n] = std::move(*cache);
  }
  return result;
}

// ---------------------------------------------------------------------------- engine

VadEngine::VadEngine(features::FbankExtractor fbank, features::FeatureProcessor processor,
                     std::vector<size_t> sil_pdf_ids, std::shared_ptr<runtime::SharedSession> session,
                     uint32_t sample_rate, float speech_noise_thres, float speech_2_noise_ratio)
    : fbank_(std::move(fbank)),
      processor_(std::move(processor)),
      sil_pdf_ids_(std::move(sil_pdf_ids)),
      session_(std::move(session)),
      sample_rate_(sample_rate),
      speech_noise_thres_(speech_noise_thres),
      speech_2_noise_ratio_(speech_2_noise_ratio) {}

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
  auto session = runtime::create_onnx_session(model, 2, "读取 VAD 模型文件失败: ", "创建 Session Builder 失败: ",
                                           "加载 VAD ONNX 模型失败: ");
  if (!session) return std::unexpected(session.error());

  const runtime::ModelConfig& mc = config->model_conf;
  std::vector<size_t> sil_pdf_ids = mc.sil_pdf_ids.value_or(std::vector<size_t>{0});
  if (const size_t classes = declared_class_count(**session); classes > 0) {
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
  return std::shared_ptr<VadEngine>(new VadEngine(std::move(*fbank), std::move(*processor), std::move(sil_pdf_ids),
                                                  std::move(*session), fe.fs, speech_noise_thres,
                                                  speech_2_noise_ratio));
}

std::vector<float> VadEngine::compute_frame_decibels(std::span<const float> samples) const {
  const size_t shift = static_cast<size_t>(kFrameShiftMs) * sample_rate_ / 1000;
  std::vector<float> levels;
  if (samples.size() >= kDbFrameLen) levels.reserve((samples.size() - kDbFrameLen) / shift + 1);
  for (size_t start = 0; start + kDbFrameLen <= samples.size(); start += shift) {
    float energy = 0.0f;
    for (size_t i = start; i < start + kDbFrameLen; ++i) energy += samples[i] * samples[i];
    levels.push_back(20.0f * std::log10(std::sqrt(energy / static_cast<float>(kDbFrameLen)) + 1e-10f));
  }
  if (!levels.empty()) {
    float sum = 0.0f;
    for (float l : levels) sum += l;
    const auto [min, max] = std::minmax_element(levels.begin(), levels.end());
    logging::info(kTarget, fmt::format("  分贝统计: min={:.1f}dB, max={:.1f}dB, avg={:.1f}dB, thres={}dB", *min, *max,
                                       sum / static_cast<float>(levels.size()), kDecibelThres));
  }
  return levels;
}

std::expected<std::vector<VadSegment>, std::string> VadEngine::detect(std::span<const float> samples) const {
  const size_t n = samples.size();
  if (n == 0) return std::vector<VadSegment>{};
  logging::info(kTarget, fmt::format("==================== VAD 检测开始 ====================\n样本数: {}, 时长: {:.2f}s",
                                     n, static_cast<float>(n) / static_cast<float>(sample_rate_)));

  logging::debug(kTarget, "[1/5] 提取 Fbank 特征...");
  auto fbank = fbank_.extract(samples);
  if (!fbank) return std::unexpected(fbank.error());
  logging::trace(kTarget, "  Fbank 特征形状: " + shape_text(*fbank));

  logging::debug(kTarget, "[2/5] LFR 降采样和 CMVN 归一化...");
  const features::FeatureMatrix features = processor_.process(std::move(*fbank));
  logging::trace(kTarget, "  处理后特征形状: " + shape_text(features));

  const std::vector<float> levels = compute_frame_decibels(samples);
  logging::trace(kTarget, fmt::format("  帧分贝数: {}", levels.size()));

  const size_t total = features.rows;
  const size_t chunks = (total + kChunkFrames - 1) / kChunkFrames;
  logging::debug(kTarget, fmt::format("[3/5] 分块 ONNX 推理: {} 帧分为 {} 块 (每块最多 {} 帧)", total, chunks,
                                      kChunkFrames));

  VadCaches caches = init_vad_caches();
  VadSegmenter segmenter(kFrameShiftMs, kWindowSizeMs, kSilToSpeechMs, kSpeechToSilMs);
  uint32_t speech_frames = 0;
  uint32_t low_level_frames = 0;
  float noise_avg = -100.0f;
  uint64_t frame_offset = 0;

  for (size_t c = 0; c < chunks; ++c) {
    const size_t start = kChunkFrames * c;
    const size_t end = std::min(total, start + kChunkFrames);
    const bool last = start + kChunkFrames >= total;
    logging::trace(kTarget, fmt::format("  块 {}/{}: 帧 {} - {} ({} 帧), is_final={}", c + 1, chunks, start, end,
                                        end - start, last));

    features::FeatureMatrix chunk(end - start, features.cols);
    std::copy(features.row(start), features.row(start) + chunk.data.size(), chunk.data.begin());

    std::expected<VadChunkOutput, std::string> output = std::unexpected(std::string());
    try {
      output = rt::run_blocking([session = session_, chunk = std::move(chunk), caches = std::move(caches)]() mutable {
        return run_vad_chunk(session, std::move(chunk), std::move(caches));
      });
    } catch (const std::exception& e) {
      return std::unexpected(std::string("推理任务失败: ") + e.what());
    }
    if (!output) return std::unexpected(output.error());
    caches = std::move(output->caches);

    const VadArray& logits = output->logits;
    if (logits.shape[0] < 1) return std::unexpected("logits 维度错误: " + runtime::format_dims(logits.shape));
    const auto frames = static_cast<size_t>(logits.shape[1]);
    const auto classes = static_cast<size_t>(logits.shape[2]);
    if (auto checked = check_sil_pdf_ids(sil_pdf_ids_, classes); !checked) return std::unexpected(checked.error());

    for (size_t i = 0; i < frames; ++i) {
      const uint64_t k = frame_offset + i;
      const float level = k < levels.size() ? levels[k] : -100.0f;
      bool is_silence = true;
      if (level < kDecibelThres) {
        ++low_level_frames;
      } else {
        const float* row = logits.data.data() + i * classes;
        float p_sil = -0.0f;
        for (size_t id : sil_pdf_ids_) p_sil += row[id];
        const float p_speech = std::exp(std::log(1.0f - p_sil + 1e-10f));
        const float p_noise = std::exp(std::log(p_sil + 1e-10f) * speech_2_noise_ratio_);
        if (p_speech >= p_noise + speech_noise_thres_) {
          if (level >= kDecibelThres && level - noise_avg >= kSnrThres) {
            is_silence = false;
            ++speech_frames;
          }
        } else if (noise_avg < -99.9f) {
          noise_avg = level;
        } else {
          const auto window = static_cast<float>(kNoiseAvgFrames);
          noise_avg = (level + noise_avg * (window - 1.0f)) / window;
        }
      }
      segmenter.process_frame(is_silence, k, i + 1 == frames && last);
    }
    frame_offset += frames;
  }

  logging::debug(kTarget, "[4/5] 完成 VAD 状态机处理...");
  if (segmenter.in_speech() && segmenter.start_frame() >= 0) segmenter.close_segment(total);

  logging::trace(kTarget, fmt::format("  FunASR状态机: 噪声基准={:.1f}dB, 低分贝帧数={}/{}", noise_avg,
                                      low_level_frames, total));
  const float percent =
      total == 0 ? 0.0f : static_cast<float>(speech_frames) / static_cast<float>(total) * 100.0f;
  logging::trace(kTarget, fmt::format("  语音帧数: {}/{} ({:.1f}%)", speech_frames, total, percent));

  std::vector<VadSegment> segments = segmenter.take_segments();
  logging::info(kTarget, fmt::format("[5/5] ✅ VAD 检测完成: 检测到 {} 个语音段", segments.size()));
  for (size_t i = 0; i < segments.size(); ++i) {
    const VadSegment& s = segments[i];
    logging::debug(kTarget, fmt::format("  段 {}: {:.2f}s - {:.2f}s ({:.2f}s)", i + 1,
                                        static_cast<float>(s.start_ms) / 1000.0f,
                                        static_cast<float>(s.end_ms) / 1000.0f,
                                        static_cast<float>(s.end_ms - s.start_ms) / 1000.0f));
  }
  return segments;
}

std::expected<std::shared_ptr<VadEngine>, std::string> get_vad_engine() {
  static RetryCell<VadEngine> cell;
  return cell.get_or_try_init(&VadEngine::create);
}

}  // namespace quorin::transcribe::vad
