/*
 * Checks how load_config turns a YAML file into front-end and model settings: required and
 * optional fields, defaults, refused input and the values logged. Most tests build their text from
 * kFrontend plus a few lines and pass it to load_text, which writes a real file, so reading and
 * parsing are tested together. Error cases compare the start of the message and one telling
 * fragment rather than the full text. The last test reads the configs of the model fixtures.
 */
#include "transcribe/runtime/model_config.h"

#include <string>

#include <gtest/gtest.h>

#include "support/model_fixtures.h"
#include "support/test_env.h"

namespace quorin::transcribe::runtime {
namespace {

// A front-end section with its required fields; dither is left out because it has a default. The
// text ends with a newline and the section is still open, so appended lines indented by two blanks
// extend it, and unindented ones start the next section.
const std::string kFrontend =
    "frontend_conf:\n"
    "  fs: 16000\n"
    "  window: hamming\n"
    "  n_mels: 80\n"
    "  frame_length: 25\n"
    "  frame_shift: 10\n"
    "  lfr_m: 7\n"
    "  lfr_n: 6\n";

// The temporary home is gone when this returns, so tests see only what load_config took from the
// file.
std::expected<Config, std::string> load_text(const std::string& text) {
  test::TempHome home;
  test::write_text(home.home() / "config.yaml", text);
  return load_config(home.home() / "config.yaml");
}

TEST(LoadConfigTest, ReadsFieldsDefaultsAndIgnoresUnknownKeys) {
  // output_size appears twice under encoder_conf and is accepted, since that section is not read.
  // Inside the two sections that are read, a repeated key is an error, as the Errors test shows.
  auto config = load_text("model: Paraformer\n" + kFrontend +
                          "  unknown_key: [1, 2]\n"
                          "model_conf:\n"
                          "  predictor_bias: 1\n"
                          "  sil_pdf_ids: [0, 3]\n"
                          "  speech_noise_thres: 1\n"
                          "  lsm_weight: 0.1\n"
                          "encoder_conf:\n  output_size: 512\n  output_size: 256\n");
  ASSERT_TRUE(config) << config.error();
  const FrontendConfig& f = config->frontend_conf;
  EXPECT_EQ(f.fs, 16000u);
  EXPECT_EQ(f.window, "hamming");
  EXPECT_EQ(f.n_mels, 80u);
  EXPECT_EQ(f.frame_length, 25u);
  EXPECT_EQ(f.frame_shift, 10u);
  EXPECT_EQ(f.lfr_m, 7u);
  EXPECT_EQ(f.lfr_n, 6u);
  // The text does not mention dither, so this is the default.
  EXPECT_EQ(f.dither, 1.0f);
  const ModelConfig& m = config->model_conf;
  EXPECT_EQ(m.predictor_bias, 1);
  EXPECT_EQ(m.sil_pdf_ids, (std::vector<size_t>{0, 3}));
  EXPECT_EQ(m.speech_noise_thres, 1.0f);
  // Model fields missing from the text stay empty instead of taking a default value.
  EXPECT_FALSE(m.silence_pdf_num);
  EXPECT_FALSE(m.speech_2_noise_ratio);
}

TEST(LoadConfigTest, EmptyModelConfAndExplicitDither) {
  // Three ways to write a section without content. The key itself must be there: leaving out
  // model_conf is an error.
  for (const char* model_conf : {"model_conf:\n", "model_conf: ~\n", "model_conf: {}\n"}) {
    auto config = load_text(kFrontend + "  dither: 0.0\n" + model_conf);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->frontend_conf.dither, 0.0f);
    EXPECT_FALSE(config->model_conf.predictor_bias);
    EXPECT_FALSE(config->model_conf.sil_pdf_ids);
  }
  auto with_null = load_text(kFrontend + "model_conf:\n  predictor_bias:\n");
  ASSERT_TRUE(with_null) << with_null.error();
  EXPECT_FALSE(with_null->model_conf.predictor_bias);
}

TEST(LoadConfigTest, Errors) {
  struct Case {
    std::string text;
    std::string error_start;
    std::string fragment;
  };
  // The smallest valid model section, so that cases using it fail because of the part under test.
  const std::string model = "model_conf:\n";
  // An empty frontend_conf counts as present and fails at its first required field, fs; with fs
  // given, the next one, window, is reported. For fs, text is an invalid type but -1 an invalid
  // value, since the field is unsigned.
  const Case cases[] = {
      {"frontend_conf:\n" + model, "解析 config.yaml 失败: ", "missing field `fs`"},
      {"frontend_conf:\n  fs: 16000\n" + model, "解析 config.yaml 失败: ", "missing field `window`"},
      {kFrontend, "解析 config.yaml 失败: ", "missing field `model_conf`"},
      {model, "解析 config.yaml 失败: ", "missing field `frontend_conf`"},
      {kFrontend + "  fs: 8000\n" + model, "解析 config.yaml 失败: ", "duplicate entry with key \"fs\""},
      {kFrontend + model + "  predictor_bias: 1\n  predictor_bias: 2\n",
       "解析 config.yaml 失败: ", "duplicate entry with key \"predictor_bias\""},
      {kFrontend + model + "model_conf:\n", "解析 config.yaml 失败: ", "duplicate entry with key \"model_conf\""},
      {"frontend_conf: 5\n" + model, "解析 config.yaml 失败: ", "expected struct FrontendConfig"},
      {"- 1\n", "解析 config.yaml 失败: ", "expected struct Config"},
      {kFrontend + "model_conf: [1]\n", "解析 config.yaml 失败: ", "expected struct ModelConfig"},
      {"frontend_conf:\n  fs: abc\n" + model, "解析 config.yaml 失败: ", "frontend_conf.fs: invalid type"},
      {"frontend_conf:\n  fs: -1\n" + model, "解析 config.yaml 失败: ", "frontend_conf.fs: invalid value"},
      {kFrontend + model + "  predictor_bias: 1.5\n", "解析 config.yaml 失败: ", "expected i32"},
      {"frontend_conf: [\n", "解析 config.yaml 失败: ", ""},
  };
  for (const Case& c : cases) {
    auto config = load_text(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_TRUE(config.error().starts_with(c.error_start)) << config.error();
    EXPECT_NE(config.error().find(c.fragment), std::string::npos) << config.error();
  }
}

TEST(LoadConfigTest, RefusesAZeroStride) {
  std::string text = kFrontend;
  // Edits the line in place, where 8 is the length of "lfr_n: 6". Appending a second lfr_n would
  // fail as a duplicate key before the zero mattered.
  text.replace(text.find("lfr_n: 6"), 8, "lfr_n: 0");
  auto config = load_text(text + "model_conf:\n");
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().find("lfr_n"), std::string::npos) << config.error();
}

TEST(LoadConfigTest, FileErrors) {
  test::TempHome home;
  auto missing = load_config(home.home() / "config.yaml");
  ASSERT_FALSE(missing);
  // A file that cannot be read has its own prefix, "读取", unlike the "解析" of the parsing errors
  // above.
  EXPECT_EQ(missing.error(), "读取 config.yaml 失败: No such file or directory (os error 2)");
}

TEST(LoadConfigTest, LogsTheValuesRead) {
  // The capture must exist before the config is loaded, as the lines are written during loading.
  test::LogCapture logs;
  auto config = load_text(kFrontend + "model_conf:\n");
  ASSERT_TRUE(config);
  EXPECT_TRUE(logs.contains("配置加载成功"));
  EXPECT_TRUE(logs.contains("  - lfr_n: 6"));
  EXPECT_TRUE(logs.contains("  - predictor_bias: None"));
}

TEST(LoadConfigTest, ReadsTheFixtureConfigs) {
  for (auto id : {test::kZhModelId, test::kEnModelId, test::kContextualModelId}) {
    auto config = load_config(test::model_fixture_dir(id) / "config.yaml");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->model_conf.predictor_bias, 1);
    EXPECT_EQ(config->frontend_conf.lfr_m, 7u);
  }
  auto vad = load_config(test::model_fixture_dir(test::kVadModelId) / "config.yaml");
  ASSERT_TRUE(vad) << vad.error();
  // The default is 1.0, so this zero must have come from the fixture's file.
  EXPECT_EQ(vad->frontend_conf.dither, 0.0f);
  EXPECT_EQ(vad->model_conf.sil_pdf_ids, std::vector<size_t>{0});
}

}  // namespace
}  // namespace quorin::transcribe::runtime
