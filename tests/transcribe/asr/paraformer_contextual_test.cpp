/*
 * Tests the hotword-aware recogniser against small synthetic models, so that expected texts,
 * embeddings and log lines can be worked out by hand. A typical test installs a model folder in a
 * temporary home, writes a hotword file, builds an engine and compares transcripts, the hotword
 * list and the embedding. Installing sets the folder path, so it comes before steps that change or
 * load model files. Log lines serve both as expected results and as signals of how far another
 * thread has got. The last two tests go through the command dispatcher and the shared engine slot.
 */
#include "transcribe/asr/paraformer_contextual.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "common/quoted.h"
#include "core/dispatcher.h"
#include "support/fake_app.h"
#include "support/model_fixtures.h"
#include "support/test_env.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/asr/hotword_list.h"
#include "transcribe/recogniser_cases.h"
#include "transcribe/runtime/onnx_session.h"
#include "transcribe/transcribe_commands.h"

namespace quorin::transcribe::asr {
namespace {

namespace fs = std::filesystem;
using logging::Level;

// Log target that lines_of filters on, so that lines from other modules cannot upset the exact
// comparisons below.
constexpr const char* kTarget = "quorin_lib::transcribe::paraformer_contextual";

// The synthetic contextual model says the token of each hotword row's embedding first (the
// encoder puts the hotword's last id there), then all T pattern tokens 你 好 世 界 ...
std::string pattern(size_t n) {
  static const char* tokens[] = {"你", "好", "世", "界"};
  std::string out;
  // No space goes before the first token. pattern(5) gives 你 好 世 界 你, as index 4 wraps round to
  // the first token.
  for (size_t i = 0; i < n; ++i) out += std::string(i ? " " : "") + tokens[i % 4];
  return out;
}

using test::tone;

// 16,000 samples at 16 kHz make 17 LFR rows; 4,800 make 5.
constexpr size_t kSecond = 16000, kShort = 4800;

// Checks the values as well as the shape, because a list whose hotwords yield no token ids also
// gives one row of 512.
bool is_default(const HotwordEmbedding& e) {
  return e.rows == 1 && e.cols == 512 && std::all_of(e.data.begin(), e.data.end(), [](float v) { return v == 0; });
}

// Waits for work of another thread that shows itself only in the log.
bool wait_for_line(const test::LogCapture& log, const std::string& message, size_t count = 1) {
  // 1,000 polls of 10 ms allow about ten seconds before the wait counts as failed. Messages must
  // match in full. Lines captured before the awaited work count too, so a caller opens its capture
  // late enough or asks for a higher count.
  for (int i = 0; i < 1000; ++i) {
    size_t seen = 0;
    for (const auto& m : log.messages()) seen += m == message;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ContextualTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each gets its own TempHome. The model
  // folder and the hotword file both lie under its paths.
  test::TempHome home;
  // Empty until install() has run; use_tiny_encoder, assemble and many tests build their file
  // paths on it.
  fs::path dir;

  fs::path install() { return dir = test::install_model_fixture(home.home(), test::kContextualModelId); }
  fs::path hotwords_file() const { return home.data_dir() / "hotwords.txt"; }
  // The folder is made first because a new home need not have one yet.
  void write_hotwords(const std::string& text) {
    fs::create_directories(home.data_dir());
    test::write_text(hotwords_file(), text);
  }
  // Puts an encoder from the tiny fixtures in place of the installed one; with another name in the
  // second argument it lands beside the standard file instead.
  void use_tiny_encoder(const std::string& name, const std::string& as = "model_eb.onnx") {
    fs::copy_file(test::fixtures_dir() / "tiny" / name, dir / as, fs::copy_options::overwrite_existing);
  }
  // The factory takes no path: it finds the installed folder and reads the hotword file by itself,
  // so both must be set up before the call. A failure is recorded here and comes back as null, for
  // the caller's ASSERT_TRUE to stop on.
  std::shared_ptr<ParaformerContextualEngine> create() {
    auto engine = ParaformerContextualEngine::create();
    EXPECT_TRUE(engine) << engine.error();
    return engine ? *engine : nullptr;
  }
  // The engine built from the folder's parts, so that the test holds the encoder session.
  std::shared_ptr<ParaformerContextualEngine> assemble(std::shared_ptr<runtime::SharedSession>& eb_session) {
    auto front_end = load_paraformer_front_end(dir);
    auto processor = HotwordProcessor::create(dir);
    auto session = runtime::create_onnx_session(dir / "model_quant.onnx", 2, "", "", "");
    auto eb = runtime::create_onnx_session(dir / "model_eb.onnx", 1, "", "", "");
    EXPECT_TRUE(front_end && processor && session && eb);
    // Test and engine share one session object, so a lock taken by the test holds up the engine's
    // encoder runs.
    eb_session = *eb;
    // The engine gets an empty hotword list; the tests that use it write the file afterwards and
    // call the refresh themselves.
    return std::make_shared<ParaformerContextualEngine>(
        ParaformerContextualEngine::Parts{*session, *eb, std::move(front_end->fbank),
                                          std::move(front_end->feature_processor), std::move(front_end->token_decoder),
                                          std::move(*processor)},
        std::vector<std::string>{});
  }
};

// Keeps the level and order of the lines, so comparing with a whole expected list also catches a
// missing, extra or moved line.
std::vector<std::pair<Level, std::string>> lines_of(const test::LogCapture& log, const std::string& target) {
  std::vector<std::pair<Level, std::string>> out;
  for (const auto& line : log.lines())
    if (line.target == target) out.emplace_back(line.level, line.message);
  return out;
}

// Follows a build with no hotword file. The file is looked for twice, first for the initial list
// and again by the refresh that ends construction, which is why the missing-file line is expected
// in two places.
TEST_F(ContextualTest, ConstructionLogsEachStepAndStartsWithoutHotwords) {
  install();
  test::LogCapture log;
  auto engine = create();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->model_type(), model_cache::AsrModelType::ParaformerChineseContextual);
  const std::string missing = "热词文件不存在: " + quote(hotwords_file());
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::Info, "初始化 Paraformer Contextual 热词引擎，模型: " + std::string(test::kContextualModelId)},
      {Level::Info, "模型目录: " + quote(dir)},
      {Level::Info, "使用量化版主模型"},
      {Level::Info, "加载主模型: " + quote(dir / "model_quant.onnx")},
      {Level::Info, "使用标准版热词编码器"},
      {Level::Info, "加载热词编码器: " + quote(dir / "model_eb.onnx")},
      {Level::Info, R"(热词编码器输入名称: ["hotword"])"},
      {Level::Info, R"(热词编码器输出名称: ["hw_embed"])"},
      {Level::Info, "✅ Paraformer Contextual 热词引擎初始化成功"},
      {Level::Debug, missing},
      {Level::Debug, "初始化时加载 0 个热词"},
      {Level::Debug, missing},
      {Level::Debug, "刷新热词列表，共 0 个热词"},
      {Level::Debug, "无热词，使用默认 embedding"},
      {Level::Debug, "✅ 热词刷新完成"},
  };
  EXPECT_EQ(lines_of(log, kTarget), expected);
  EXPECT_TRUE(is_default(engine->bias_embed()));
  EXPECT_TRUE(engine->hotwords().empty());
  // The folder of the missing file is the one save_hotwords writes to.
  EXPECT_EQ(hotwords_file(), *app_data_path(kHotwordsFileName));

  test::LogCapture recognition;
  // One second gives 17 rows, and the default embedding puts no token in front of the 17 pattern
  // tokens.
  EXPECT_EQ(engine->transcribe(tone(kSecond), 16000).value_or("error"), pattern(17));
  EXPECT_TRUE(recognition.contains("使用缓存的 bias_embed, shape: (1, 512)"));
}

TEST_F(ContextualTest, RecognisesWithTheSavedHotwordsAtEveryRate) {
  install();
  write_hotwords("北京\n手机\n");
  auto engine = create();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->hotwords(), (std::vector<std::string>{"北京", "手机"}));
  test::LogCapture log;
  // Each case lasts one second: 48,000 samples at 48 kHz and 8,000 at 8 kHz both become 16,000 at
  // 16 kHz, so the 17 rows and the text stay the same.
  const struct {
    size_t samples;
    uint32_t rate;
  } cases[] = {{kSecond, 16000}, {3 * kSecond, 48000}, {kSecond / 2, 8000}};
  for (const auto& c : cases) {
    // 北京 contributes 京 and 手机 contributes 机, their last characters. The closing row of the
    // embedding adds nothing to the text.
    EXPECT_EQ(engine->transcribe(tone(c.samples), c.rate).value_or("error"), "京 机 " + pattern(17)) << c.rate;
  }
  // Two hotword rows and the closing row.
  EXPECT_TRUE(log.contains("使用缓存的 bias_embed, shape: (3, 512)"));
}

TEST_F(ContextualTest, RefusesAudioItCannotUse) {
  install();
  auto engine = create();
  ASSERT_TRUE(engine);
  for (const auto& c : test::audio_refusals()) {
    // A new capture for each case, so that the embedding line of an earlier case cannot satisfy
    // the check below.
    test::LogCapture log;
    auto text = engine->transcribe(c.samples, c.rate);
    ASSERT_FALSE(text) << c.error;
    EXPECT_EQ(text.error(), c.error);
    // No samples: refused before the embedding is even copied.
    EXPECT_EQ(log.contains("使用缓存的 bias_embed, shape: (1, 512)"), !c.samples.empty()) << c.error;
  }
  // The same engine has refused every case above and still recognises a good signal.
  EXPECT_EQ(engine->transcribe(tone(kShort), 16000).value_or("error"), pattern(5));
}

// Turns all four pattern tokens into white space, among them an ideographic space and a tab. The
// five tokens decoded from 4,800 samples then trim to nothing, which is reported as an error and
// not as an empty text.
TEST_F(ContextualTest, WhiteSpaceOnlyTextIsNoText) {
  install();
  std::string tokens = test::read_text(dir / "tokens.json");
  for (const auto& [from, to] :
       {std::pair{"\"你\"", "\"\\u3000\""}, {"\"好\"", "\" \""}, {"\"世\"", "\"\\t\""}, {"\"界\"", "\" \""}}) {
    // The token has to be found: with npos, replace would throw out_of_range. The new values are
    // written as JSON escapes and become characters when the file is parsed.
    tokens.replace(tokens.find(from), std::string(from).size(), to);
  }
  test::write_text(dir / "tokens.json", tokens);
  auto engine = create();
  ASSERT_TRUE(engine);
  auto text = engine->transcribe(tone(kShort), 16000);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "未识别到有效文本");
}

// Each refresh reads the file anew; an unreadable or empty list replaces an earlier
// embedding with the default one.
TEST_F(ContextualTest, RefreshReadsTheHotwordFile) {
  install();
  auto engine = create();
  ASSERT_TRUE(engine);
  // One engine runs through the cases in order, so each starts from the state its predecessor
  // left. The blank list and the invalid file both follow a three-row embedding, which shows that
  // they really replace it.
  const struct {
    const char* name;
    std::optional<std::string> file;
    std::vector<std::string> hotwords;
    size_t rows;  // 0: the default embedding
    std::string text;
    // A log line that marks the path taken; it may stand anywhere among the lines of the refresh.
    std::pair<Level, std::string> line;
  } cases[] = {
      {"line feeds", "北京\n手机\n", {"北京", "手机"}, 3, "京 机 " + pattern(5), {Level::Trace, "从文件加载 2 个热词"}},
      {"blank lines only", "\n  \n\u3000\r\n\t", {}, 0, pattern(5), {Level::Debug, "无热词，使用默认 embedding"}},
      {"carriage returns",
       " 北京 \r\n手机",
       {"北京", "手机"},
       3,
       "京 机 " + pattern(5),
       {Level::Trace, "热词编码: 3 个热词，矩阵形状 (3, 10)"}},
      {"not UTF-8",
       "北京\n\xFF\n",
       {},
       0,
       pattern(5),
       {Level::Warn, "读取热词文件失败: stream did not contain valid UTF-8"}},
      {"no token ids",
       "2024\n！！\n",
       {"2024", "！！"},
       1,
       pattern(5),
       {Level::Trace, "热词编码: 1 个热词，矩阵形状 (1, 10)"}},
      {"no file", std::nullopt, {}, 0, pattern(5), {Level::Debug, "热词文件不存在: " + quote(hotwords_file())}},
  };
  // The embedding has a row for each encoded hotword plus the closing row, so two hotwords give
  // three rows of ten ids. 2024 and ！！ yield no ids: the closing row alone is left, yet both stay
  // in the list.
  for (const auto& c : cases) {
    if (c.file) {
      write_hotwords(*c.file);
    } else {
      fs::remove(hotwords_file());
    }
    test::LogCapture log;
    engine->refresh_hotwords();
    const auto lines = lines_of(log, kTarget);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name;
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::pair{Level::Debug, std::string("✅ 热词刷新完成")}),
              lines.end())
        << c.name;
    EXPECT_EQ(engine->hotwords(), c.hotwords) << c.name;
    const HotwordEmbedding embedding = engine->bias_embed();
    if (c.rows == 0) {
      EXPECT_TRUE(is_default(embedding)) << c.name;
    } else {
      EXPECT_EQ(embedding.rows, c.rows) << c.name;
      EXPECT_EQ(embedding.cols, 512u) << c.name;
    }
    EXPECT_EQ(engine->transcribe(tone(kShort), 16000).value_or("error"), c.text) << c.name;
  }
}

TEST_F(ContextualTest, LongListCountsEveryHotwordButEncodesAHundred) {
  install();
  std::string text;
  // All 150 lines hold the same word, so the counts below also show that duplicates are not
  // merged.
  for (int i = 0; i < 150; ++i) text += "北京\n";
  write_hotwords(text);
  test::LogCapture log;
  auto engine = create();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(log.contains("刷新热词列表，共 150 个热词"));
  EXPECT_EQ(engine->hotwords().size(), 150u);
  // 100 encoded hotwords and the closing row.
  EXPECT_EQ(engine->bias_embed().rows, 101u);
}

TEST_F(ContextualTest, NoDataFolderIsAnEmptyList) {
  install();
  // A plain file where the parent of the data folder should be: no folder can be made below it, so
  // finding the data folder fails before a hotword file is looked for. The caller gets an empty
  // list and the log a warning.
  const fs::path blocker = home.home() / "not-a-folder";
  test::write_text(blocker, "");
  ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
  test::LogCapture log;
  EXPECT_TRUE(load_hotwords_from_file().empty());
  EXPECT_EQ(lines_of(log, kTarget),
            (std::vector<std::pair<Level, std::string>>{{Level::Warn, "无法获取应用数据目录"}}));
}

// The encoder fixture that runs only on two rows: one hotword works, two fail.
TEST_F(ContextualTest, FailedEncodingKeepsTheEarlierEmbedding) {
  install();
  use_tiny_encoder("model_eb_two_rows.onnx");
  write_hotwords("北京");
  auto engine = create();
  ASSERT_TRUE(engine);
  // 北京 and the closing row make the two rows this encoder accepts; the list written next needs
  // three.
  ASSERT_EQ(engine->bias_embed().rows, 2u);

  write_hotwords("北京\n手机");
  test::LogCapture log;
  engine->refresh_hotwords();
  const auto lines = lines_of(log, kTarget);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().first, Level::Error);
  EXPECT_TRUE(lines.back().second.starts_with("热词编码失败: 热词编码推理失败: ")) << lines.back().second;
  EXPECT_FALSE(log.contains("✅ 热词刷新完成"));
  // A refresh changes list and embedding together or not at all: the file now names two hotwords,
  // but the engine still reports the one its embedding was made from.
  EXPECT_EQ(engine->hotwords(), std::vector<std::string>{"北京"});
  EXPECT_EQ(engine->bias_embed().rows, 2u);
  EXPECT_EQ(engine->transcribe(tone(kShort), 16000).value_or("error"), "京 " + pattern(5));
}

TEST_F(ContextualTest, FailedFirstRefreshStillGivesAnEngine) {
  install();
  use_tiny_encoder("model_eb_two_rows.onnx");
  write_hotwords("北京\n手机");
  test::LogCapture log;
  auto engine = create();
  ASSERT_TRUE(engine);
  // Two hotwords and the closing row are three rows, which this encoder refuses. That is logged
  // once and does not fail construction; recognition then runs with the default embedding.
  EXPECT_EQ(log.count_containing("热词编码失败: 热词编码推理失败: "), 1u);
  EXPECT_TRUE(is_default(engine->bias_embed()));
  // The list read during construction stays, though its embedding was never made.
  EXPECT_EQ(engine->hotwords(), (std::vector<std::string>{"北京", "手机"}));
  EXPECT_EQ(engine->transcribe(tone(kShort), 16000).value_or("error"), pattern(5));
}

TEST_F(ContextualTest, ChoosesModelFiles) {
  install();
  write_hotwords("北京");
  // Quantised files win over standard ones that would not even load; the dual-input encoder
  // adds 10000 x length to each value.
  test::write_text(dir / "model.onnx", "not a model");
  // Stored under the quantised name, so the values of the embedding show which file was loaded,
  // not just the log.
  use_tiny_encoder("model_eb_dual.onnx", "model_eb_quant.onnx");
  test::write_text(dir / "model_eb.onnx", "not a model");
  {
    test::LogCapture log;
    auto engine = create();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log.contains("使用量化版主模型"));
    EXPECT_TRUE(log.contains("使用量化版热词编码器"));
    EXPECT_TRUE(log.contains("加载热词编码器: " + quote(dir / "model_eb_quant.onnx")));
    EXPECT_TRUE(log.contains("使用双输入模式: hotword 和 hotword_lengths"));
    // The length passed to the encoder is the index of the last step, not the number of ids. 北京
    // has two ids and so length 1, which gives 10000 x 1 + 8 = 10008.
    EXPECT_EQ(engine->bias_embed().at(0, 0), 10000.0f + 8.0f);  // 京 at step 1
  }

  // From here the folder has the standard names alone: the fixture's encoder overwrites the junk
  // one, and the working main model moves to model.onnx.
  fs::remove(dir / "model_eb_quant.onnx");
  fs::copy_file(test::model_fixture_dir(test::kContextualModelId) / "model_eb.onnx", dir / "model_eb.onnx",
                fs::copy_options::overwrite_existing);
  fs::remove(dir / "model.onnx");
  fs::rename(dir / "model_quant.onnx", dir / "model.onnx");
  {
    test::LogCapture log;
    auto engine = create();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log.contains("使用标准版主模型"));
    EXPECT_TRUE(log.contains("加载主模型: " + quote(dir / "model.onnx")));
    EXPECT_TRUE(log.contains("使用标准版热词编码器"));
    EXPECT_TRUE(log.contains("使用单输入模式: hotword"));
    EXPECT_EQ(engine->transcribe(tone(kShort), 16000).value_or("error"), "京 " + pattern(5));
  }
}

TEST_F(ContextualTest, ConstructionFailuresPassTheirTextOn) {
  const auto junk = [](const fs::path& p) { test::write_text(p, "not a model"); };
  // A folder in the file's place exists but cannot be read as a file, which separates the read
  // errors from the errors for a missing file.
  const auto folder = [](const fs::path& p) {
    fs::remove(p);
    fs::create_directories(p);
  };
  // With no main model at all the message names model.onnx, the standard file that is tried after
  // model_quant.onnx.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    // A function because some messages quote a path in the model folder, which is not known until
    // install() has run.
    std::function<std::string(const fs::path&)> error;  // a prefix
    // Whether construction got as far as choosing the encoder file, judged by its log line. This
    // pins the order: the main model has to load before the encoder is looked for.
    bool encoder_looked_at;
  } cases[] = {
      {"no seg_dict, before any model file",
       [&](const fs::path& d) {
         // Two files are spoiled in this case, so that the seg_dict message proves the dictionary
         // is read before the main model.
         fs::remove(d / "seg_dict");
         junk(d / "model_quant.onnx");
       },
       [](const fs::path&) { return std::string("读取 seg_dict 失败: No such file or directory (os error 2)"); },
       false},
      {"no main model", [](const fs::path& d) { fs::remove(d / "model_quant.onnx"); },
       [](const fs::path& d) { return "主模型文件不存在: " + quote(d / "model.onnx"); }, false},
      {"main model unreadable", [&](const fs::path& d) { folder(d / "model_quant.onnx"); },
       [](const fs::path&) { return std::string("读取主模型失败: Is a directory (os error 21)"); }, false},
      {"main model not a model", [&](const fs::path& d) { junk(d / "model_quant.onnx"); },
       [](const fs::path&) { return std::string("加载 backbone 模型失败: "); }, false},
      {"no encoder", [](const fs::path& d) { fs::remove(d / "model_eb.onnx"); },
       [](const fs::path& d) { return "热词编码器文件不存在: " + quote(d / "model_eb.onnx"); }, true},
      {"encoder unreadable", [&](const fs::path& d) { folder(d / "model_eb.onnx"); },
       [](const fs::path&) { return std::string("读取热词编码器失败: Is a directory (os error 21)"); }, true},
      {"encoder not a model", [&](const fs::path& d) { junk(d / "model_eb.onnx"); },
       [](const fs::path&) { return std::string("加载热词编码器失败: "); }, true},
      {"no am.mvn", [](const fs::path& d) { fs::remove(d / "am.mvn"); },
       [](const fs::path&) { return std::string("读取 am.mvn 失败: "); }, false},
  };
  {
    // Nothing is installed yet, so the folder lookup fails and the message names the model id.
    auto none = ParaformerContextualEngine::create();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "模型目录不存在: " + std::string(test::kContextualModelId));
  }
  for (const auto& c : cases) {
    // Clears away the model folder as the previous case left it, so that changes do not add up
    // from case to case.
    fs::remove_all(home.home() / ".cache");
    install();
    c.arrange(dir);
    test::LogCapture log;
    // Calls the factory directly, because the fixture's create() would record each expected error
    // as a test failure.
    auto engine = ParaformerContextualEngine::create();
    ASSERT_FALSE(engine) << c.name;
    EXPECT_TRUE(engine.error().starts_with(c.error(dir))) << c.name << ": " << engine.error();
    EXPECT_EQ(log.contains("使用标准版热词编码器"), c.encoder_looked_at) << c.name;
    // Failures are the caller's to log.
    EXPECT_FALSE(log.contains("✅ Paraformer Contextual 热词引擎初始化成功")) << c.name;
  }
}

// Rows are read time-major at each hotword's length: with output [10, 3, 512] and lengths
// [2, 4, 0], rows start at 3072, 6656 and 1024.
TEST_F(ContextualTest, EncoderTakesEachRowAtItsLastStep) {
  install();
  auto session = runtime::create_onnx_session(dir / "model_eb.onnx", 1, "", "", "");
  ASSERT_TRUE(session);
  // Three rows of ten ids, numbered 100 to 129 in row order, so a value tells its row and step:
  // 114 is row 1, step 4.
  HotwordIds ids{3, std::vector<int32_t>(30, 0), {2, 4, 0}};
  for (int32_t i = 0; i < 30; ++i) ids.ids[static_cast<size_t>(i)] = 100 + i;
  test::LogCapture log;
  auto embedding = run_hotword_encoder(**session, ids);
  ASSERT_TRUE(embedding) << embedding.error();
  ASSERT_EQ(embedding->rows, 3u);
  ASSERT_EQ(embedding->cols, 512u);
  // A row starts at (length x rows + row) x 512, so row 1 with length 4 starts at (4 x 3 + 1) x
  // 512 = 6656. Checking the first and the last column would show a slice that runs over into the
  // neighbouring row.
  for (size_t j : {0u, 511u}) {
    EXPECT_EQ(embedding->at(0, j), 102.0f);  // hotword[0, 2]
    EXPECT_EQ(embedding->at(1, j), 114.0f);  // hotword[1, 4]
    EXPECT_EQ(embedding->at(2, j), 120.0f);  // hotword[2, 0]
  }
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::Trace, R"(model_eb 所有输入名称: ["hotword"])"},
      {Level::Trace, "使用单输入模式: hotword"},
      {Level::Trace, "热词编码器输出: max_len=10, num_hotwords=3, embed_dim=512"},
      {Level::Trace, "热词 0 embedding: length=2, start_pos=3072, data_len=15360"},
      {Level::Trace, "热词 0 embedding 前5个值: [102.0000, 102.0000, 102.0000, 102.0000, 102.0000]"},
      {Level::Trace, "热词 1 embedding: length=4, start_pos=6656, data_len=15360"},
      {Level::Trace, "热词 1 embedding 前5个值: [114.0000, 114.0000, 114.0000, 114.0000, 114.0000]"},
      {Level::Trace, "热词 2 embedding: length=0, start_pos=1024, data_len=15360"},
      {Level::Trace, "热词 2 embedding 前5个值: [120.0000, 120.0000, 120.0000, 120.0000, 120.0000]"},
  };
  EXPECT_EQ(lines_of(log, kTarget), expected);
}

TEST_F(ContextualTest, EncoderEdgeCases) {
  install();
  auto single = runtime::create_onnx_session(dir / "model_eb.onnx", 1, "", "", "");
  auto dual = runtime::create_onnx_session(test::fixtures_dir() / "tiny" / "model_eb_dual.onnx", 1, "", "", "");
  auto add_one = runtime::create_onnx_session(test::fixtures_dir() / "tiny" / "add_one.onnx", 1, "", "", "");
  ASSERT_TRUE(single && dual && add_one);
  // Two rows of ten ids laid end to end: row 0 has 10 at step 3, and row 1 has 1 at step 0 with
  // zeros after it.
  const std::vector<int32_t> two_rows = {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};

  // A hotword whose length reaches the encoder's steps has no step to read: zeros.
  auto beyond = run_hotword_encoder(**single, HotwordIds{2, two_rows, {11, 0}});
  ASSERT_TRUE(beyond) << beyond.error();
  // Steps run from 0 to 9. Length 11 would start at 11 x 2 x 512 = 11264, past the 10 x 2 x 512 =
  // 10240 values of the output. Row 1 is still read as usual.
  EXPECT_TRUE(std::all_of(beyond->row(0), beyond->row(0) + 512, [](float v) { return v == 0; }));
  EXPECT_EQ(beyond->at(1, 0), 1.0f);

  // Two inputs get the ids and the lengths by position.
  auto with_lengths = run_hotword_encoder(**dual, HotwordIds{2, two_rows, {3, 0}});
  ASSERT_TRUE(with_lengths) << with_lengths.error();
  // Length 3 selects the id 10 and adds 10000 x 3. Row 1 has length 0, so its id 1 comes back
  // unchanged.
  EXPECT_EQ(with_lengths->at(0, 0), 30000.0f + 10.0f);
  EXPECT_EQ(with_lengths->at(1, 0), 1.0f);

  // An output with more hotword rows than lengths given cannot be read row by row.
  auto short_lengths = run_hotword_encoder(**single, HotwordIds{2, two_rows, {0}});
  ASSERT_FALSE(short_lengths);
  EXPECT_EQ(short_lengths.error(), "embedding 维度错误: [10, 2, 512]，多于输入的 1 个热词");

  // A model that cannot run on these inputs comes back as an inference error, not as an exception.
  auto wrong_model = run_hotword_encoder(**add_one, HotwordIds{2, two_rows, {3, 0}});
  ASSERT_FALSE(wrong_model);
  EXPECT_TRUE(wrong_model.error().starts_with("热词编码推理失败: ")) << wrong_model.error();
}

// A recognition that starts while a refresh waits for the encoder uses the embedding it
// copied; the next one gets the new embedding.
TEST_F(ContextualTest, RecognitionDuringRefreshKeepsItsCopy) {
  install();
  std::shared_ptr<runtime::SharedSession> eb_session;
  auto engine = assemble(eb_session);
  write_hotwords("北京");
  engine->refresh_hotwords();
  ASSERT_EQ(engine->transcribe(tone(kShort), 16000).value_or("error"), "京 " + pattern(5));

  write_hotwords("手机");
  // Opened after the first refresh, which logs the very line awaited below; an earlier capture
  // would end that wait at once.
  test::LogCapture log;
  // Declared outside the block so that an early return from the ASSERT releases the lock before
  // this future's destructor waits for the thread. Declared inside, after the lock, it would be
  // destroyed first and wait for a refresh that cannot go on.
  std::future<void> refresh;
  {
    runtime::SharedSession::Lock held(*eb_session);
    refresh = std::async(std::launch::async, [&] { engine->refresh_hotwords(); });
    // Logged before the encoder's session is taken, so once it appears the refresh has read 手机 and
    // can get no further than the lock.
    ASSERT_TRUE(wait_for_line(log, "热词编码: 2 个热词，矩阵形状 (2, 10)"));
    // This finishes while the refresh is still held up, so a recognition needs neither the encoder
    // session nor anything the waiting refresh keeps locked.
    EXPECT_EQ(engine->transcribe(tone(kShort), 16000).value_or("error"), "京 " + pattern(5));
  }
  refresh.get();
  EXPECT_EQ(engine->transcribe(tone(kShort), 16000).value_or("error"), "机 " + pattern(5));
}

// Two refreshes that finish out of order: the one that started last is kept.
TEST_F(ContextualTest, LaterRefreshWinsWhicheverFinishesFirst) {
  install();
  std::shared_ptr<runtime::SharedSession> eb_session;
  auto engine = assemble(eb_session);
  write_hotwords("北京");
  test::LogCapture log;
  // Outside the block for the same reason as in the test above: the lock must go before the future
  // is waited for.
  std::future<void> older;
  {
    runtime::SharedSession::Lock held(*eb_session);
    older = std::async(std::launch::async, [&] { engine->refresh_hotwords(); });
    // It has read 北京 and waits for the encoder; the emptied list needs none.
    ASSERT_TRUE(wait_for_line(log, "热词编码: 2 个热词，矩阵形状 (2, 10)"));
    write_hotwords("");
    engine->refresh_hotwords();
    EXPECT_TRUE(engine->hotwords().empty());
  }
  // The older refresh now encodes 北京 and finishes last. Its result has to be dropped, since
  // storing it would bring back a hotword that the file no longer holds.
  older.get();
  EXPECT_TRUE(engine->hotwords().empty());
  EXPECT_TRUE(is_default(engine->bias_embed()));
  EXPECT_EQ(engine->transcribe(tone(kShort), 16000).value_or("error"), pattern(5));
}

// A save that fails part-way leaves the saved list in the file and in the recogniser.
TEST_F(ContextualTest, FailedSaveKeepsTheSavedList) {
  install();
  ASSERT_TRUE(init_asr_engine(model_cache::AsrModelType::ParaformerChineseContextual));
  test::FakeApp app;
  Dispatcher dispatcher(app);
  transcribe::register_commands(dispatcher);
  ASSERT_TRUE(dispatcher.call("save_hotwords", R"({"hotwords": ["北京", "手机"]})").ok);
  const std::string saved = test::read_text(hotwords_file());
  {
    // Cuts the new text inside its second character.
    test::FileSizeLimit limit(4);
    // 上 takes three bytes in UTF-8, so a limit of four bytes ends inside 海.
    auto failed = dispatcher.call("save_hotwords", R"({"hotwords": ["上海市", "广州"]})");
    ASSERT_FALSE(failed.ok);
    EXPECT_TRUE(Json::parse(failed.json).get<std::string>().starts_with("保存热词文件失败: ")) << failed.json;
  }
  EXPECT_EQ(test::read_text(hotwords_file()), saved);
  EXPECT_EQ(dispatcher.call("get_hotwords").json, R"(["北京","手机"])");
  auto engine = get_asr_engine();
  ASSERT_TRUE(engine);
  // Whatever refresh comes next still reads the saved list.
  (*engine)->refresh_hotwords();
  EXPECT_EQ((*engine)->transcribe(tone(kShort), 16000).value_or("error"), "京 机 " + pattern(5));
}

// Saving the hotword list reaches the loaded recogniser through the engine slot.
TEST_F(ContextualTest, SavedListReachesTheLoadedRecogniser) {
  install();
  // Opened before the engine is built: construction logs the first finished refresh and the save
  // sets off the second, so the wait below asks for two.
  test::LogCapture log;
  ASSERT_TRUE(init_asr_engine(model_cache::AsrModelType::ParaformerChineseContextual));
  EXPECT_EQ(get_current_model_type(), model_cache::AsrModelType::ParaformerChineseContextual);
  test::FakeApp app;
  Dispatcher dispatcher(app);
  transcribe::register_commands(dispatcher);
  ASSERT_TRUE(dispatcher.call("save_hotwords", R"({"hotwords": ["热词", "北京"]})").ok);
  // The refresh runs on another thread and may outlast the command. Without this wait the
  // recognition could still use the embedding from construction.
  ASSERT_TRUE(wait_for_line(log, "✅ 热词刷新完成", 2));
  auto engine = get_asr_engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->transcribe(tone(kShort), 16000).value_or("error"), "词 京 " + pattern(5));
}

}  // namespace
}  // namespace quorin::transcribe::asr
