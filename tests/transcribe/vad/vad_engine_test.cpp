#include "transcribe/vad/vad_engine.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/quoted.h"
#include "support/fake_app.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"
#include "transcribe/transcribe_commands.h"
#include "transcribe/vad/vad_model.h"

namespace quorin::transcribe::vad {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRate = 16000;

std::vector<float> tone(size_t n, float amplitude) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = amplitude * std::sin(6.2831853f * 1000.0f * float(i) / float(kRate));
  return out;
}

std::vector<float> noise(size_t n, float amplitude) {
  std::vector<float> out(n);
  uint32_t state = 7;
  for (float& x : out) {
    state = state * 1664525u + 1013904223u;
    x = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

// 6 s of zeros with a tone at samples [16000, 64000).
std::vector<float> tone_in_silence() {
  std::vector<float> signal(6 * kRate, 0.0f);
  const auto t = tone(48000, 0.01f);
  std::copy(t.begin(), t.end(), signal.begin() + 16000);
  return signal;
}

class VadEngineTest : public ::testing::Test {
 protected:
  // The synthetic voice-activity folder, optionally with a tiny model in place of its own.
  fs::path install(const std::string& tiny_model = "") {
    return tiny_model.empty() ? test::install_model_fixture(home.home(), test::kVadModelId)
                              : test::install_model_fixture(home.home(), test::kVadModelId, tiny_model);
  }

  std::shared_ptr<VadEngine> engine(const std::string& tiny_model = "") {
    install(tiny_model);
    auto created = VadEngine::create();
    EXPECT_TRUE(created) << created.error();
    return created ? *created : nullptr;
  }

  void edit_config(const std::string& from, const std::string& to) {
    const fs::path config = test::model_cache_dir(home.home(), test::kVadModelId) / "config.yaml";
    std::string text = test::read_text(config);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    test::write_text(config, text);
  }

  test::TempHome home;
  test::LogCapture log;
};

TEST_F(VadEngineTest, CreationReadsTheFolderAndLogsItsSettings) {
  auto vad = engine();
  ASSERT_TRUE(vad);
  EXPECT_EQ(vad->sil_pdf_ids(), std::vector<size_t>{0});
  EXPECT_FLOAT_EQ(vad->speech_noise_thres(), 0.6f);
  EXPECT_EQ(vad->sample_rate(), 16000u);
  for (const char* line : {"==================== 初始化 VAD 引擎 ====================", "VAD 配置参数 (FunASR 模式):",
                           "  - sil_pdf_ids: [0]", "  - speech_noise_thres: 0.6", "  - window_size: 200ms",
                           "  - sil_to_speech: 150ms, speech_to_sil: 150ms", "✅ VAD 引擎初始化成功"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  const fs::path dir = test::model_cache_dir(home.home(), test::kVadModelId);
  EXPECT_TRUE(log.contains("VAD 模型目录: " + quote(dir)));
  EXPECT_TRUE(log.contains("加载 VAD ONNX 模型: " + quote(dir / "model_quant.onnx")));
}

TEST_F(VadEngineTest, CreationRefusesWhatItCannotUse) {
  auto created = VadEngine::create();
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("模型目录不存在: ")) << created.error();

  const fs::path dir = install();
  fs::remove(dir / "model_quant.onnx");
  created = VadEngine::create();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "VAD 模型文件不存在: " + quote(dir / "model_quant.onnx"));

  // A silence class the model does not have would be read past the end of every row.
  install();
  edit_config("sil_pdf_ids: [0]", "sil_pdf_ids: [0, 248]");
  created = VadEngine::create();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "VAD 配置错误: sil_pdf_ids 中的类别 248 超出模型的输出类别数 248");

  // Stacking with a stride would stretch every segment time.
  install();
  edit_config("lfr_n: 1", "lfr_n: 2");
  created = VadEngine::create();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "VAD 配置错误: frontend_conf.lfr_n 为 2，VAD 模型只支持 1");

  install();
  edit_config("lfr_m: 5", "lfr_m: x");
  created = VadEngine::create();
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("解析 config.yaml 失败: ")) << created.error();
}

TEST_F(VadEngineTest, SegmentsWithTheFixedDecisionModels) {
  auto speech = engine("vad_always_speech.onnx");
  ASSERT_TRUE(speech);
  // Zeros are below -100 dB and silent whatever the model says; the tone frames reach the model.
  auto found = speech->detect(tone_in_silence());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<VadSegment>{{720, 4490}}));

  auto silence = engine("vad_always_silence.onnx");
  ASSERT_TRUE(silence);
  found = silence->detect(tone_in_silence());
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->empty());
}

TEST_F(VadEngineTest, LongSignalsRunInChunksOfAtMost6000Frames) {
  auto vad = engine("vad_always_speech.onnx");
  ASSERT_TRUE(vad);
  auto found = vad->detect(noise(61 * kRate, 0.001f));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<VadSegment>{{0, 60970}}));
  EXPECT_TRUE(log.contains("[3/5] 分块 ONNX 推理: 6098 帧分为 2 块 (每块最多 6000 帧)"));
  EXPECT_TRUE(log.contains("  块 1/2: 帧 0 - 6000 (6000 帧), is_final=false"));
  EXPECT_TRUE(log.contains("  块 2/2: 帧 6000 - 6098 (98 帧), is_final=true"));
  EXPECT_TRUE(log.contains("  语音帧数: 6098/6098 (100.0%)"));
  EXPECT_TRUE(log.contains("[5/5] ✅ VAD 检测完成: 检测到 1 个语音段"));
}

// The second chunk starts from the first one's caches, not from zeros: this model turns
// silent once it sees them, so the speech ends 55 frames into the second chunk (less 10).
TEST_F(VadEngineTest, CachesCarryFromChunkToChunk) {
  auto vad = engine("vad_counting_caches.onnx");
  ASSERT_TRUE(vad);
  auto found = vad->detect(noise(61 * kRate, 0.001f));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (std::vector<VadSegment>{{0, 60490}}));
  EXPECT_TRUE(log.contains("  语音帧数: 6000/6098 (98.4%)"));
}

// Every frame of faint noise is speech to the always-speech model, so the segment runs from
// 0 to the last frame, which closes it at its own index. A chunk border right at the end
// leaves one chunk; one frame more makes a second chunk of that one frame. Digital silence
// never reaches the model: every frame is low-level and the noise level is never set.
TEST_F(VadEngineTest, ChunkBordersAndLowLevelFrames) {
  auto vad = engine("vad_always_speech.onnx");
  ASSERT_TRUE(vad);
  const auto frames = [](size_t count) { return 400 + (count - 1) * 160; };
  struct Case {
    std::vector<float> signal;
    std::vector<VadSegment> segments;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {noise(frames(6000), 0.001f),
       {{0, 59990}},
       {"  块 1/1: 帧 0 - 6000 (6000 帧), is_final=true", "  语音帧数: 6000/6000 (100.0%)"}},
      {noise(frames(6001), 0.001f),
       {{0, 60000}},
       {"  块 1/2: 帧 0 - 6000 (6000 帧), is_final=false", "  块 2/2: 帧 6000 - 6001 (1 帧), is_final=true",
        "  语音帧数: 6001/6001 (100.0%)"}},
      {std::vector<float>(kRate, 0.0f),
       {},
       {"  FunASR状态机: 噪声基准=-100.0dB, 低分贝帧数=98/98", "  语音帧数: 0/98 (0.0%)"}},
  };
  for (const Case& c : cases) {
    auto found = vad->detect(c.signal);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.segments) << c.signal.size();
    for (const auto& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
  }
}

// sil_pdf_ids names the classes that mean silence; without it, class 0 does. The
// always-speech model puts 0 in class 0 and 1 in class 1.
TEST_F(VadEngineTest, SilenceClassesComeFromTheConfiguration) {
  struct Case {
    std::string sil_pdf_ids_line;
    std::vector<size_t> ids;
    std::vector<VadSegment> segments;
  };
  const Case cases[] = {
      {"    sil_pdf_ids: [0]\n", {0}, {{720, 4490}}},
      {"", {0}, {{720, 4490}}},
      {"    sil_pdf_ids: [1]\n", {1}, {}},
      {"    sil_pdf_ids: [0, 1]\n", {0, 1}, {}},
  };
  for (const Case& c : cases) {
    install("vad_always_speech.onnx");
    edit_config("    sil_pdf_ids: [0]\n", c.sil_pdf_ids_line);
    auto vad = VadEngine::create();
    ASSERT_TRUE(vad) << vad.error();
    EXPECT_EQ((*vad)->sil_pdf_ids(), c.ids) << c.sil_pdf_ids_line;
    auto found = (*vad)->detect(tone_in_silence());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.segments) << c.sil_pdf_ids_line;
  }
}

// At 8 kHz the filter bank (200-sample frames) yields more frames than the 400-sample
// energy frames: the last ones have no level, count as -100 dB, which is not below the
// threshold, and so are left to the model.
TEST_F(VadEngineTest, FramesBeyondTheEnergyListAreLeftToTheModel) {
  install("vad_always_speech.onnx");
  edit_config("fs: 16000", "fs: 8000");
  auto vad = VadEngine::create();
  ASSERT_TRUE(vad) << vad.error();
  auto found = vad.value()->detect(noise(8000, 0.001f));
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(log.contains("  帧分贝数: 96"));
  EXPECT_TRUE(log.contains("  语音帧数: 98/98 (100.0%)"));
  EXPECT_EQ(*found, (std::vector<VadSegment>{{0, 970}}));
}

TEST_F(VadEngineTest, ShortSignals) {
  auto vad = engine();
  ASSERT_TRUE(vad);
  auto none = vad->detect({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(log.count_containing("VAD 检测开始"), 0u);
  for (size_t n : {size_t{1}, size_t{399}}) {
    auto too_short = vad->detect(tone(n, 0.1f));
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error(), "音频太短，无法提取特征");
  }
  auto one_frame = vad->detect(tone(400, 0.1f));
  ASSERT_TRUE(one_frame) << one_frame.error();
  EXPECT_TRUE(one_frame->empty());
}

// The synthetic model through the real decision rules: a tone between faint noise is one
// segment; the noise frames set the noise level; digital silence never reaches the model.
TEST_F(VadEngineTest, ToneBetweenNoiseAndSilence) {
  auto vad = engine();
  ASSERT_TRUE(vad);
  std::vector<float> signal = noise(kRate, 0.001f);
  const auto speech = tone(2 * kRate, 0.01f);
  signal.insert(signal.end(), speech.begin(), speech.end());
  signal.resize(signal.size() + kRate, 0.0f);
  auto found = vad->detect(signal);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  // The model hears the tone from row 97 (each row stacks five frames, two ahead) to
  // frame 299: the start reaches 40 frames back from the 15th speech row, the end is 55
  // silent frames after the window turned, less 10.
  EXPECT_EQ((*found)[0], (VadSegment{710, 3490}));
  EXPECT_EQ(log.count_containing("FunASR状态机: 噪声基准=-6"), 1u);
  EXPECT_EQ(log.count_containing("低分贝帧数=98/398"), 1u);
}

TEST_F(VadEngineTest, FrameDecibelsOfTheRawSamples) {
  auto vad = engine();
  ASSERT_TRUE(vad);
  EXPECT_TRUE(vad->compute_frame_decibels(std::vector<float>(399, 0.5f)).empty());
  const auto half = vad->compute_frame_decibels(std::vector<float>(400 + 160 * 2 + 159, 0.5f));
  ASSERT_EQ(half.size(), 3u);
  for (float level : half) EXPECT_NEAR(level, -6.0206f, 1e-4f);
  const auto zeros = vad->compute_frame_decibels(std::vector<float>(800, 0.0f));
  ASSERT_EQ(zeros.size(), 3u);
  EXPECT_FLOAT_EQ(zeros[0], -200.0f);
  EXPECT_TRUE(log.contains("  分贝统计: min=-200.0dB, max=-200.0dB, avg=-200.0dB, thres=-100dB"));
}

TEST_F(VadEngineTest, ChunkRunsHandBackTheCachesByName) {
  install();
  auto model = VadModel::load(test::model_fixture_dir(test::kVadModelId) / "model_quant.onnx");
  ASSERT_TRUE(model) << model.error();
  VadCaches caches = init_vad_caches();
  for (size_t n = 0; n < 4; ++n) {
    EXPECT_EQ(caches[n].shape, (std::vector<int64_t>{1, 128, 19, 1}));
    std::fill(caches[n].data.begin(), caches[n].data.end(), float(n + 1));
  }
  features::FeatureMatrix chunk(3, 400);
  auto out = (*model)->run_chunk(chunk, caches);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->logits.shape, (std::vector<int64_t>{1, 3, 248}));
  for (size_t n = 0; n < 4; ++n) {
    EXPECT_EQ(out->caches[n].shape, (std::vector<int64_t>{1, 128, 19, 1}));
    EXPECT_EQ(out->caches[n].data[7], float(n + 1));
  }

  features::FeatureMatrix wrong_width(3, 7);
  auto failed = (*model)->run_chunk(wrong_width, init_vad_caches());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("VAD ONNX 推理失败: ")) << failed.error();
}

// A failed creation keeps nothing: the next caller builds again, and then everyone
// shares the one engine.
TEST_F(VadEngineTest, SharedEngineIsRetriedAfterAFailedCreation) {
  auto first = get_vad_engine();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("模型目录不存在: "));
  install();
  auto second = get_vad_engine();
  ASSERT_TRUE(second) << second.error();
  auto third = get_vad_engine();
  ASSERT_TRUE(third);
  EXPECT_EQ(second->get(), third->get());
}

class VadCommandTest : public VadEngineTest {
 protected:
  VadCommandTest() : dispatcher(app) { transcribe::register_commands(dispatcher); }
  test::FakeApp app;
  Dispatcher dispatcher;
};

TEST_F(VadCommandTest, AnswersSegmentPairsOrTheDetectorsError) {
  auto missing = dispatcher.call("test_vad_segmentation", R"({"audioSamples": []})");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.json.starts_with("\"模型目录不存在: ")) << missing.json;

  install("vad_always_speech.onnx");
  Json args = {{"audioSamples", tone_in_silence()}};
  auto answer = dispatcher.call("test_vad_segmentation", args.dump());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "[[720,4490]]");
  EXPECT_TRUE(log.contains("VAD 测试完成,检测到 1 个语音段"));

  answer = dispatcher.call("test_vad_segmentation", R"({"audioSamples": []})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "[]");

  answer = dispatcher.call("test_vad_segmentation", R"({"audioSamples": [0.1, 0.2]})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, "\"音频太短，无法提取特征\"");

  answer = dispatcher.call("test_vad_segmentation", R"({"audioSamples": "loud"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("audioSamples"), std::string::npos) << answer.json;
}

}  // namespace
}  // namespace quorin::transcribe::vad
