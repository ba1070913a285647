/*
 * Checks what the catalogue lists for each model id and when a model folder counts as cached. The
 * catalogue test compares ids, file names and sizes with literals. The fixture tests build folders
 * under a temporary home, damage them one way at a time, and compare the verdict with the exact
 * log lines. A log capture is opened once the folder is prepared, so what it holds comes from the
 * call under test.
 */
#include "model_cache/model_cache_detector.h"

#include <cstdlib>
#include <numeric>

#include <gtest/gtest.h>

#include "fixtures/model_folders.h"
#include "support/test_env.h"

namespace quorin::model_cache {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quorin_lib::model_cache::model_cache_detector";
// The recogniser ids are spelled out here and not taken from the catalogue, so a changed id fails
// the first test.
constexpr const char* kChinese = "speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx";
constexpr const char* kEnglish = "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx";
constexpr const char* kContextual = "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx";

class ModelCacheDetectorTest : public ::testing::Test {
 protected:
  // The library has to arrive at this same path on its own. BaseFolderFollowsHome compares the
  // two, and the other tests rely on it when they prepare folders here.
  fs::path base() const { return home.home() / ".cache/modelscope/hub/models/iic"; }
  test::TempHome home;
};

TEST(ModelCatalogueTest, IdsFilesAndSizesFollowTheKindOfTheId) {
  EXPECT_EQ(asr_model_id(AsrModelType::ParaformerChinese), kChinese);
  EXPECT_EQ(asr_model_id(AsrModelType::ParaformerEnglish), kEnglish);
  EXPECT_EQ(asr_model_id(AsrModelType::ParaformerChineseContextual), kContextual);

  struct Case {
    std::string_view id;
    std::vector<std::string> files;
    uint64_t sum;
  };
  const std::vector<std::string> recogniser = {"config.yaml", "tokens.json", "am.mvn", "model_quant.onnx"};
  // The file list depends on the kind: the punctuation model has no am.mvn and the VAD model no
  // tokens.json. An id outside the catalogue gives empty lists and a sum of 0, not an error.
  const Case cases[] = {
      {kChinese, recogniser, 238'487'604},
      {kEnglish, recogniser, 241'881'416},
      {kContextual,
       {"config.yaml", "tokens.json", "am.mvn", "model_quant.onnx", "model_eb.onnx", "seg_dict"},
       905'265'264},
      {kPuncModelId, {"config.yaml", "tokens.json", "model_quant.onnx"}, 286'961'202},
      {kVadModelId, {"config.yaml", "am.mvn", "configuration.json", "model_quant.onnx"}, 516'597},
      {"some-other-model", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model_file_names(c.id), c.files) << c.id;
    const auto sizes = expected_file_sizes(c.id);
    EXPECT_EQ(sizes.size(), c.files.size()) << c.id;
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), uint64_t{0}), c.sum) << c.id;
    EXPECT_EQ(expected_model_bytes(c.id), c.sum) << c.id;
  }
  // Index 3 is model_quant.onnx. It takes 238'380'216 of the 238'487'604 bytes, which leaves
  // 107'388 for the other three files.
  EXPECT_EQ(expected_file_sizes(kChinese)[3], 238'380'216u);
}

TEST_F(ModelCacheDetectorTest, BaseFolderFollowsHome) {
  EXPECT_EQ(model_cache_base_dir(), base());
  EXPECT_FALSE(fs::exists(base()));
  ::unsetenv("HOME");
  EXPECT_EQ(model_cache_base_dir(), std::nullopt);
}

TEST_F(ModelCacheDetectorTest, CompleteFolderWithExtraFilesIsCached) {
  const auto folder = test::make_complete_model_folder(base(), kChinese);
  // Entries beside the listed files do not spoil a complete folder, and success logs nothing.
  test::write_text(folder / "README.md", "hub notes");
  fs::create_directories(folder / "extra");
  test::LogCapture log;
  EXPECT_TRUE(is_model_cached(base(), kChinese));
  EXPECT_TRUE(log.lines().empty());
}

// Every incomplete folder is refused with exactly one line saying why.
TEST_F(ModelCacheDetectorTest, IncompleteFoldersAreRefusedWithOneLine) {
  struct Case {
    const char* name;
    std::string id;
    std::function<void(const fs::path& folder)> damage;  // applied to a complete folder
    logging::Level level;
    std::string line;
  };
  const fs::path chinese = base() / kChinese;
  // A size has to match to the byte, a file under a similar name does not count, and a tokens file
  // of the wrong language is caught by its length (93'676 against 170'601). The unknown id is
  // given a real folder, so that its line is about the kind and not about a missing folder.
  const Case cases[] = {
      {"one byte short", kChinese, [](const fs::path& f) { fs::resize_file(f / "model_quant.onnx", 238'380'215); },
       logging::Level::Debug, "文件大小不匹配: model_quant.onnx (实际: 238380215, 预期: 238380216)"},
      {"model.onnx in place of model_quant.onnx", kChinese,
       [](const fs::path& f) { fs::rename(f / "model_quant.onnx", f / "model.onnx"); }, logging::Level::Debug,
       "缺少文件: " + (chinese / "model_quant.onnx").string()},
      {"model_eb_quant.onnx in place of model_eb.onnx", kContextual,
       [](const fs::path& f) { fs::rename(f / "model_eb.onnx", f / "model_eb_quant.onnx"); }, logging::Level::Debug,
       "缺少文件: " + (base() / kContextual / "model_eb.onnx").string()},
      {"Chinese tokens in the English folder", kEnglish,
       [](const fs::path& f) { fs::resize_file(f / "tokens.json", 93'676); }, logging::Level::Debug,
       "文件大小不匹配: tokens.json (实际: 93676, 预期: 170601)"},
      {"missing folder", kChinese, [](const fs::path& f) { fs::remove_all(f); }, logging::Level::Debug,
       "模型目录不存在: " + chinese.string()},
      {"unknown kind", "some-other-model", [](const fs::path& f) { fs::create_directories(f); }, logging::Level::Warn,
       "未知的模型类型: some-other-model"},
  };
  for (const auto& c : cases) {
    const auto folder = test::make_complete_model_folder(base(), c.id);
    c.damage(folder);
    test::LogCapture log;
    EXPECT_FALSE(is_model_cached(base(), c.id)) << c.name;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, c.level) << c.name;
    EXPECT_EQ(lines[0].target, kTarget) << c.name;
    EXPECT_EQ(lines[0].message, c.line) << c.name;
    // Three cases use the Chinese id, so leftovers such as the renamed model.onnx must go before
    // the next folder is built.
    fs::remove_all(folder);
  }
}

TEST_F(ModelCacheDetectorTest, RequiredModelsStopAtTheFirstIncompleteOne) {
  // The recogniser and the VAD model are complete, so the first refusal has to come from the
  // punctuation model.
  test::make_complete_model_folder(base(), kEnglish);
  test::make_complete_model_folder(base(), kVadModelId);
  {
    test::LogCapture log;
    EXPECT_FALSE(are_required_models_cached(AsrModelType::ParaformerEnglish));
    const auto lines = log.lines();
    // The folder check gives the reason at Debug, then the caller names the model at Info.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, logging::Level::Debug);
    EXPECT_EQ(lines[0].message, "模型目录不存在: " + (base() / kPuncModelId).string());
    EXPECT_EQ(lines[1].level, logging::Level::Info);
    EXPECT_EQ(lines[1].message, "标点模型未缓存: punc_ct-transformer_zh-cn-common-vocab272727-onnx");
  }
  {
    test::LogCapture log;
    // The punctuation model is still missing too, but the last line names the recogniser, so that
    // one is checked first and ends the check.
    EXPECT_FALSE(are_required_models_cached(AsrModelType::ParaformerChinese));
    EXPECT_EQ(log.messages().back(), std::string("选中的 ASR 模型未缓存: ") + kChinese);
  }
  test::make_complete_model_folder(base(), kPuncModelId);
  {
    test::LogCapture log;
    EXPECT_TRUE(are_required_models_cached(AsrModelType::ParaformerEnglish));
    EXPECT_TRUE(log.lines().empty());
  }
  fs::remove(base() / kVadModelId / "am.mvn");
  {
    test::LogCapture log;
    EXPECT_FALSE(are_required_models_cached(AsrModelType::ParaformerEnglish));
    EXPECT_EQ(log.messages().back(), "VAD 模型未缓存: speech_fsmn_vad_zh-cn-16k-common-onnx");
  }
  ::unsetenv("HOME");
  test::LogCapture log;
  EXPECT_FALSE(are_required_models_cached(AsrModelType::ParaformerEnglish));
  // Without a home there is no folder to look in, so one warning replaces the lines about single
  // models.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, logging::Level::Warn);
  EXPECT_EQ(log.lines()[0].message, "无法获取用户主目录");
}

TEST_F(ModelCacheDetectorTest, ModelDirOnlyNeedsTheFolderToExist) {
  // This error carries the model id, whereas the folder check logs the full path.
  EXPECT_EQ(get_model_dir(kChinese).error(), std::string("模型目录不存在: ") + kChinese);
  // Both folders are empty and the second id is not in the catalogue. Neither matters here, so a
  // returned path does not mean that the model is cached.
  fs::create_directories(base() / kChinese);
  fs::create_directories(base() / "some-other-model");
  EXPECT_EQ(get_model_dir(kChinese).value(), base() / kChinese);
  EXPECT_EQ(get_model_dir("some-other-model").value(), base() / "some-other-model");
  ::unsetenv("HOME");
  EXPECT_EQ(get_model_dir(kChinese).error(), "无法获取缓存基础路径");
}

TEST_F(ModelCacheDetectorTest, FolderSums) {
  const fs::path folder = home.home() / "sums";
  // A missing folder sums to 0 and is not an error.
  EXPECT_EQ(dir_size(folder).value(), 0u);
  EXPECT_EQ(model_dir_file_bytes(folder), 0u);

  test::write_text(folder / "a.bin", std::string(10, 'a'));
  test::make_sparse_file(folder / "b.bin", 1'000'000);
  test::write_text(folder / "sub" / "c.bin", std::string(7, 'c'));
  fs::create_symlink(folder / "a.bin", folder / "link.bin");
  // A link's own size is the length of its target path, which varies with the temporary home, so
  // it is read here and not written as a number.
  const auto link_length = fs::read_symlink(folder / "link.bin").string().size();

  EXPECT_EQ(dir_size(folder / "a.bin").value(), 0u);
  // dir_size goes into subfolders and counts the link itself, not its target: 1'000'017 plus the
  // link length. model_dir_file_bytes takes only regular files directly in the folder, so c.bin
  // and the link drop out and 1'000'010 remain.
  EXPECT_EQ(dir_size(folder).value(), 10u + 1'000'000u + 7u + link_length);
  EXPECT_EQ(model_dir_file_bytes(folder), 10u + 1'000'000u);
}

}  // namespace
}  // namespace quorin::model_cache
