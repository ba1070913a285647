/*
 * Tests the Chinese and English recognisers, and the loading, feature and inference steps beneath
 * them, against synthetic models whose text follows from the number of feature rows. Audio becomes
 * feature rows, the model predicts one token per row, and decoding drops as many as the predictor
 * bias says before the text is joined and trimmed. Tests either let an engine's factory load the
 * installed folder, or load the model first and move it into an engine, which lets them inspect
 * its parts or keep hold of its session.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/quoted.h"
#include "model_cache/model_cache_detector.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/asr/paraformer_chinese.h"
#include "transcribe/asr/paraformer_english.h"
#include "transcribe/recogniser_cases.h"
#include "transcribe/runtime/onnx_session.h"

namespace quorin::transcribe::asr {
namespace {

namespace fs = std::filesystem;
using logging::Level;

// The synthetic recognisers cycle through a four-token pattern and echo speech_lengths as
// token_num; with predictor_bias 1, T feature rows decode to T - 1 tokens.
constexpr const char* kSixteenZh = "你 好 世 界 你 好 世 界 你 好 世 界 你 好 世 界";
// Sixteen tokens here too, but as word pieces: each round of four joins into the two words hello
// world, so four rounds give eight words.
constexpr const char* kSixteenEn = "hello world hello world hello world hello world";

using test::tone;

class ParaformerEngineTest : public ::testing::Test {
 protected:
  test::TempHome home;

  // Returns the installed folder so that a test can change its files, which has to happen before
  // the engine that should see the change is created.
  fs::path install(std::string_view id) { return test::install_model_fixture(home.home(), id); }
};

// 16,000 samples at 16 kHz: 98 fbank frames, 17 LFR rows of 560, 16 tokens. Other rates are
// resampled to the same length and give the same text.
TEST_F(ParaformerEngineTest, RecognisesAtEveryRate) {
  install(test::kZhModelId);
  auto model = load_paraformer_model(ParaformerChineseEngine::kVariant);
  ASSERT_TRUE(model) << model.error();
  // Computed before the model is moved into the engine below, as the feature parts go with it.
  auto features = paraformer_features(model->fbank, model->feature_processor, tone(16000), 16000);
  ASSERT_TRUE(features);
  EXPECT_EQ(features->rows, 17u);
  EXPECT_EQ(features->cols, 560u);
  auto engine = std::make_shared<ParaformerChineseEngine>(std::move(*model));
  EXPECT_EQ(engine->model_type(), model_cache::AsrModelType::ParaformerChinese);

  // Each case is one second long, so T = 17 and, less the bias of 1, 16 tokens.
  const struct {
    size_t samples;
    uint32_t rate;
  } cases[] = {{16000, 16000}, {48000, 48000}, {8000, 8000}};
  for (const auto& c : cases) {
    auto text = engine->transcribe(tone(c.samples), c.rate);
    ASSERT_TRUE(text) << c.rate << ": " << text.error();
    EXPECT_EQ(*text, kSixteenZh) << c.rate;
  }
}

TEST_F(ParaformerEngineTest, RefusesAudioItCannotUse) {
  install(test::kZhModelId);
  auto engine = ParaformerChineseEngine::create();
  ASSERT_TRUE(engine) << engine.error();
  auto cases = test::audio_refusals();
  // 1,000 samples make one LFR row: the one token is the predictor's bias.
  cases.push_back({tone(1000), 16000, "未识别到有效文本"});
  for (const auto& c : cases) {
    auto text = (*engine)->transcribe(c.samples, c.rate);
    ASSERT_FALSE(text) << c.error;
    EXPECT_EQ(text.error(), c.error);
  }
  // A failed call leaves the engine usable.
  EXPECT_EQ((*engine)->transcribe(tone(16000), 16000).value_or(""), kSixteenZh);
}

TEST_F(ParaformerEngineTest, EnglishJoinsWordPieces) {
  install(test::kEnModelId);
  auto engine = ParaformerEnglishEngine::create();
  ASSERT_TRUE(engine) << engine.error();
  EXPECT_EQ((*engine)->model_type(), model_cache::AsrModelType::ParaformerEnglish);
  EXPECT_EQ((*engine)->transcribe(tone(16000), 16000).value_or("error"), kSixteenEn);
}

// Ideographic and ordinary spaces around the text never reach the caller; a text of white
// space only is no text.
TEST_F(ParaformerEngineTest, TrimsUnicodeWhiteSpace) {
  const fs::path dir = install(test::kZhModelId);
  std::string tokens = test::read_text(dir / "tokens.json");
  // Edits the text in memory; the caller writes the file afterwards. The token has to be present,
  // since replace throws out_of_range on npos.
  auto replace = [&](const std::string& from, const std::string& to) {
    tokens.replace(tokens.find(from), from.size(), to);
  };
  replace("\"你\"", "\"\\u3000\"");
  replace("\"好\"", "\"北\"");
  replace("\"世\"", "\"\\u3000\"");
  replace("\"界\"", "\" \"");
  test::write_text(dir / "tokens.json", tokens);
  auto engine = ParaformerChineseEngine::create();
  ASSERT_TRUE(engine) << engine.error();
  // 4,800 samples: T = 5 -> four tokens: "\u3000 北 \u3000  " -> "北".
  EXPECT_EQ((*engine)->transcribe(tone(4800), 16000).value_or("error"), "北");

  // The other three tokens are already white space, so blanking this one leaves a text that trims
  // to nothing.
  replace("\"北\"", "\"\\t\"");
  test::write_text(dir / "tokens.json", tokens);
  // A new engine is needed, because the first one decodes with the tokens it loaded when it was
  // created.
  auto blank = ParaformerChineseEngine::create();
  ASSERT_TRUE(blank) << blank.error();
  auto text = (*blank)->transcribe(tone(4800), 16000);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "未识别到有效文本");
}

// One expected log line. The target is not part of it, as expect_lines checks a single target per
// call.
struct LineCase {
  Level level;
  std::string message;
};

void expect_lines(const test::LogCapture& log, const std::string& target, const std::vector<LineCase>& expected) {
  std::vector<LineCase> got;
  for (const auto& line : log.lines())
    if (line.target == target) got.push_back({line.level, line.message});
  // Leaves the helper when the counts differ, so the loop cannot index past the shorter list.
  // Lines are compared in order and one by one, so a failure shows the message that differs.
  ASSERT_EQ(got.size(), expected.size()) << target;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].level, expected[i].level) << got[i].message;
    EXPECT_EQ(got[i].message, expected[i].message);
  }
}

TEST_F(ParaformerEngineTest, ConstructionLogsAtTheLevelsOfEachEngine) {
  const fs::path zh = install(test::kZhModelId);
  const fs::path en = install(test::kEnModelId);
  // One capture covers both constructions; their log targets tell them apart. The steps are the
  // same but the levels are not: the first three lines are Debug, Trace and Trace for Chinese and
  // Info for English, while loading is Trace and success Info for both.
  test::LogCapture log;
  ASSERT_TRUE(ParaformerChineseEngine::create());
  ASSERT_TRUE(ParaformerEnglishEngine::create());
  const std::string zh_id(test::kZhModelId), en_id(test::kEnModelId);
  expect_lines(log, "quorin_lib::transcribe::paraformer_chinese",
               {{Level::Debug, "初始化 Paraformer 中文引擎，模型: " + zh_id},
                {Level::Trace, "模型目录: " + quote(zh)},
                {Level::Trace, "使用量化版模型"},
                {Level::Trace, "加载 ONNX 模型: " + quote(zh / "model_quant.onnx")},
                {Level::Info, "✅ Paraformer 中文引擎初始化成功"}});
  expect_lines(log, "quorin_lib::transcribe::paraformer_english",
               {{Level::Info, "初始化 Paraformer 英文引擎，模型: " + en_id},
                {Level::Info, "模型目录: " + quote(en)},
                {Level::Info, "使用量化版模型"},
                {Level::Trace, "加载 ONNX 模型: " + quote(en / "model_quant.onnx")},
                {Level::Info, "✅ Paraformer 英文引擎初始化成功"}});
}

TEST_F(ParaformerEngineTest, ChoosesTheModelFile) {
  const fs::path dir = install(test::kZhModelId);
  // The quantised model wins over a model.onnx that would not even load.
  test::write_text(dir / "model.onnx", "not a model");
  ASSERT_TRUE(ParaformerChineseEngine::create());

  fs::remove(dir / "model.onnx");
  // The same working model under the standard name, so the recognised text must not change.
  fs::rename(dir / "model_quant.onnx", dir / "model.onnx");
  {
    test::LogCapture log;
    auto engine = ParaformerChineseEngine::create();
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_TRUE(log.contains("使用标准版模型"));
    EXPECT_TRUE(log.contains("加载 ONNX 模型: " + quote(dir / "model.onnx")));
    EXPECT_EQ((*engine)->transcribe(tone(16000), 16000).value_or(""), kSixteenZh);
  }

  fs::remove(dir / "model.onnx");
  test::LogCapture log;
  auto missing = ParaformerChineseEngine::create();
  ASSERT_FALSE(missing);
  // With neither file there, the error names the standard model.onnx, not the quantised file that
  // is preferred.
  EXPECT_EQ(missing.error(), "模型文件不存在: " + quote(dir / "model.onnx"));
  // Failures are the caller's to log.
  EXPECT_FALSE(log.contains("✅ Paraformer 中文引擎初始化成功"));
}

TEST_F(ParaformerEngineTest, ConstructionFailuresPassTheirTextOn) {
  // Nothing is installed at this point, so the missing folder is reported before any model file
  // matters.
  auto no_folder = ParaformerEnglishEngine::create();
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "模型目录不存在: " + std::string(test::kEnModelId));

  const fs::path dir = install(test::kZhModelId);
  test::write_text(dir / "model_quant.onnx", "not a model");
  auto junk = ParaformerChineseEngine::create();
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("加载 ONNX 模型失败: ")) << junk.error();

  // model_quant.onnx is still junk here, so an error about tokens.json shows that the tokens are
  // loaded before the model.
  fs::remove(dir / "tokens.json");
  auto no_tokens = ParaformerChineseEngine::create();
  ASSERT_FALSE(no_tokens);
  EXPECT_TRUE(no_tokens.error().find("tokens.json") != std::string::npos) << no_tokens.error();
}

// The recognisers dither with 1.0 whatever config.yaml says, and a missing predictor_bias
// means 0: every predicted token is kept.
TEST_F(ParaformerEngineTest, ConfigDitherIsIgnoredAndBiasDefaultsToZero) {
  const fs::path dir = install(test::kZhModelId);
  std::string config = test::read_text(dir / "config.yaml");
  const std::string bias_line = "    predictor_bias: 1\n";
  // Both edits need their line to be found, as erase and insert throw out_of_range on npos. The
  // strings must therefore match the fixture's config.yaml down to the indentation.
  config.erase(config.find(bias_line), bias_line.size());
  const std::string window_line = "    window: hamming\n";
  config.insert(config.find(window_line), "    dither: 0.0\n");
  test::write_text(dir / "config.yaml", config);
  auto model = load_paraformer_model(ParaformerChineseEngine::kVariant);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->fbank.dither(), 1.0f);
  EXPECT_EQ(model->token_decoder.predictor_bias(), 0);
  ParaformerChineseEngine engine(std::move(*model));
  // Five rows with a bias of 0 keep five tokens; with the fixture's usual bias of 1 the closing 你
  // would be missing.
  EXPECT_EQ(engine.transcribe(tone(4800), 16000).value_or(""), "你 好 世 界 你");
}

TEST(ParaformerInferenceTest, LogitsMustHaveThreeDimensions) {
  auto session =
      runtime::create_onnx_session(test::fixtures_dir() / "tiny" / "paraformer_logits_2d.onnx", 1, "", "", "");
  ASSERT_TRUE(session) << session.error();
  // The input has the usual width of 560, so the run succeeds and it is the check on the output's
  // shape that refuses. The message is tested from both ends, which leaves the second dimension
  // open.
  auto out = run_paraformer_inference(**session, features::FeatureMatrix(3, 560));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("logits 维度错误: [3, ")) << out.error();
  EXPECT_TRUE(out.error().ends_with("]")) << out.error();
}

TEST(ParaformerInferenceTest, WrongWidthIsAnInferenceError) {
  test::TempHome home;
  const fs::path dir = test::install_model_fixture(home.home(), test::kZhModelId);
  auto session = runtime::create_onnx_session(dir / "model_quant.onnx", 1, "", "", "");
  ASSERT_TRUE(session);
  // 80 columns where the model takes 560: the failed run comes back as an error value, not as an
  // exception.
  auto out = run_paraformer_inference(**session, features::FeatureMatrix(3, 80));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("ONNX 推理失败: ")) << out.error();

  auto good = run_paraformer_inference(**session, features::FeatureMatrix(5, 560));
  ASSERT_TRUE(good) << good.error();
  // Equal to the row count: the predictor bias is not taken off here but later, when the tokens
  // are decoded.
  EXPECT_EQ(good->token_num, 5u);
  EXPECT_EQ(good->batch, 1u);
  EXPECT_EQ(good->positions, 5u);
  // The logits are one flat array; with a batch of 1 its size is positions x vocab.
  EXPECT_EQ(good->logits.size(), good->positions * good->vocab);
}

// Two recognitions on one engine both finish; while another holder keeps the session,
// neither model run starts, so runs never overlap.
TEST_F(ParaformerEngineTest, ConcurrentRecognitionsShareTheSessionInTurn) {
  install(test::kZhModelId);
  auto model = load_paraformer_model(ParaformerChineseEngine::kVariant);
  ASSERT_TRUE(model) << model.error();
  // Copied out before the move, so that test and engine hold the same session.
  auto session = model->session;
  auto engine = std::make_shared<ParaformerChineseEngine>(std::move(*model));

  // These must outlive the lock below. A future from std::async waits for its thread when
  // destroyed, so if both were declared after the lock inside the block, leaving it would wait for
  // runs that the lock still stops.
  std::future<std::expected<std::string, std::string>> first, second;
  {
    runtime::SharedSession::Lock held(*session);
    first = std::async(std::launch::async, [&] { return engine->transcribe(tone(16000), 16000); });
    second = std::async(std::launch::async, [&] { return engine->transcribe(tone(4800), 16000); });
    // Neither run can finish while the lock is held, so a slow machine cannot make these checks
    // fail. The second wait may be zero because the first has already given both threads time.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  // 17 rows give 16 tokens and 5 rows give 4, so a mix-up between the two runs would show in the
  // texts.
  EXPECT_EQ(first.get().value_or("error"), kSixteenZh);
  EXPECT_EQ(second.get().value_or("error"), "你 好 世 界");
}

TEST_F(ParaformerEngineTest, FactoryBuildsTheSelectedEngine) {
  // Runs before anything is installed: each type fails on its folder, and the id in the message
  // shows which model was chosen.
  for (model_cache::AsrModelType type : model_cache::kAllAsrModelTypes) {
    auto missing = create_asr_engine(type);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "模型目录不存在: " + std::string(model_cache::asr_model_id(type)));
  }
  install(test::kZhModelId);
  install(test::kEnModelId);
  install(test::kContextualModelId);
  // Goes over the whole list of types, so a type added to it needs its fixture installed above.
  for (model_cache::AsrModelType type : model_cache::kAllAsrModelTypes) {
    auto engine = create_asr_engine(type);
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ((*engine)->model_type(), type);
  }
}

TEST_F(ParaformerEngineTest, RefreshHotwordsDoesNothing) {
  install(test::kZhModelId);
  auto engine = ParaformerChineseEngine::create();
  ASSERT_TRUE(engine);
  // Opened after construction, whose own lines would break the check for an empty log.
  test::LogCapture log;
  (*engine)->refresh_hotwords();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ((*engine)->transcribe(tone(16000), 16000).value_or(""), kSixteenZh);
}

}  // namespace
}  // namespace quorin::transcribe::asr
