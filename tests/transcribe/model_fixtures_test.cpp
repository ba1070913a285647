// The synthetic model folders behave as make_models.py documents, through the real runtime
// and the real front end, so engine tests can rely on them.
#include "support/model_fixtures.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include "common/files.h"
#include "support/test_env.h"
#include "transcribe/asr/token_decoder.h"
#include "transcribe/features/fbank_extractor.h"
#include "transcribe/features/feature_processor.h"
#include "transcribe/runtime/model_config.h"

namespace quorin::transcribe {
namespace {

// The function table belongs to the runtime and is not released. ORT_API_VERSION comes from the
// header, so the linked library must support at least that version.
const OrtApi& ort() { return *OrtGetApiBase()->GetApi(ORT_API_VERSION); }

// Turns a runtime error into a test failure; a null status means success. FAIL returns from the
// enclosing function, which has to be void, so it leaves only this helper and the caller carries
// on.
void check(OrtStatus* status) {
  if (!status) return;
  // The message text belongs to the status, so it is copied before the status is released.
  const std::string message = ort().GetErrorMessage(status);
  ort().ReleaseStatus(status);
  FAIL() << message;
}

// Holds either floats or ints, with the other vector left empty. Model::run picks the element type
// of an input by whether floats is empty, and shape must multiply out to the length of the filled
// vector.
struct Tensor {
  std::vector<int64_t> shape;
  std::vector<float> floats;
  std::vector<int32_t> ints;
};

// One model session with named float32 / int32 inputs; outputs come back by name.
class Model {
 public:
  explicit Model(const std::filesystem::path& path) {
    // One environment serves every Model in the process. It is created by the first constructor
    // call and kept until the process ends.
    static OrtEnv* env = [] {
      OrtEnv* e = nullptr;
      check(ort().CreateEnv(ORT_LOGGING_LEVEL_ERROR, "fixtures", &e));
      return e;
    }();
    auto bytes = read_file(path);
    EXPECT_TRUE(bytes) << path;
    OrtSessionOptions* options = nullptr;
    check(ort().CreateSessionOptions(&options));
    check(ort().SetIntraOpNumThreads(options, 1));
    check(ort().CreateSessionFromArray(env, bytes->data(), bytes->size(), options, &session_));
    // The session keeps what it needs from the options, so they can go as soon as it has been
    // created.
    ort().ReleaseSessionOptions(options);
  }
  ~Model() { ort().ReleaseSession(session_); }

  // Results come back in the order of `outputs`, whatever order the model declares them in. The
  // returned tensors are copies and stay valid after the session is gone.
  std::vector<Tensor> run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                          const std::vector<std::string>& outputs) {
    OrtMemoryInfo* memory = nullptr;
    check(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
    std::vector<OrtValue*> in_values;
    std::vector<const char*> in_names;
    for (const auto& [name, t] : inputs) {
      OrtValue* v = nullptr;
      // The runtime wraps this memory without copying it, so `inputs` must stay alive and
      // unchanged until Run returns. The API takes a non-const pointer, hence the casts.
      void* data = t.floats.empty() ? static_cast<void*>(const_cast<int32_t*>(t.ints.data()))
                                    : static_cast<void*>(const_cast<float*>(t.floats.data()));
      // The API wants a size in bytes; float and int32 both take 4 per element.
      const size_t bytes = t.floats.empty() ? t.ints.size() * 4 : t.floats.size() * 4;
      check(ort().CreateTensorWithDataAsOrtValue(
          memory, data, bytes, t.shape.data(), t.shape.size(),
          t.floats.empty() ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v));
      in_values.push_back(v);
      in_names.push_back(name.c_str());
    }
    std::vector<const char*> out_names;
    for (const auto& n : outputs) out_names.push_back(n.c_str());
    // Null entries tell Run to allocate the outputs itself; each then has to be released here.
    std::vector<OrtValue*> out_values(outputs.size(), nullptr);
    check(ort().Run(session_, nullptr, in_names.data(), in_values.data(), in_values.size(), out_names.data(),
                    out_names.size(), out_values.data()));
    std::vector<Tensor> result;
    for (OrtValue* v : out_values) {
      Tensor t;
      OrtTensorTypeAndShapeInfo* info = nullptr;
      check(ort().GetTensorTypeAndShape(v, &info));
      size_t dims = 0;
      check(ort().GetDimensionsCount(info, &dims));
      t.shape.resize(dims);
      check(ort().GetDimensions(info, t.shape.data(), dims));
      size_t count = 0;
      check(ort().GetTensorShapeElementCount(info, &count));
      ONNXTensorElementDataType type{};
      check(ort().GetTensorElementType(info, &type));
      ort().ReleaseTensorTypeAndShapeInfo(info);
      void* data = nullptr;
      check(ort().GetTensorMutableData(v, &data));
      // The data pointer belongs to the OrtValue, so the elements are copied out before
      // ReleaseValue below.
      if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        t.floats.assign(static_cast<float*>(data), static_cast<float*>(data) + count);
      } else {
        EXPECT_EQ(type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
        t.ints.assign(static_cast<int32_t*>(data), static_cast<int32_t*>(data) + count);
      }
      result.push_back(std::move(t));
      ort().ReleaseValue(v);
    }
    for (OrtValue* v : in_values) ort().ReleaseValue(v);
    ort().ReleaseMemoryInfo(memory);
    return result;
  }

 private:
  OrtSession* session_ = nullptr;
};

// These two helpers fill one data vector and leave the other empty, as Model::run expects.
Tensor floats(std::vector<int64_t> shape, std::vector<float> data) { return {std::move(shape), std::move(data), {}}; }
Tensor ints(std::vector<int64_t> shape, std::vector<int32_t> data) { return {std::move(shape), {}, std::move(data)}; }

// The recogniser pipeline of one model folder, up to the decoded text.
std::string recognise(std::string_view model_id, size_t samples, const std::vector<float>* bias = nullptr,
                      int64_t bias_rows = 1) {
  const auto dir = test::model_fixture_dir(model_id);
  auto config = runtime::load_config(dir / "config.yaml");
  // The ASSERT macros need a void function, so the checks in this string-returning helper use
  // EXPECT.
  EXPECT_TRUE(config) << config.error();
  const auto& fe = config->frontend_conf;
  // The last argument is the dither, which the VAD test below takes from the config; here it is
  // fixed at 1.
  auto fbank = features::FbankExtractor::create(static_cast<float>(fe.fs), fe.n_mels, 1.0f);
  auto processor = features::FeatureProcessor::create(dir / "am.mvn", fe.lfr_m, fe.lfr_n);
  auto decoder = asr::TokenDecoder::create(dir / "tokens.json", config->model_conf.predictor_bias.value_or(0));
  EXPECT_TRUE(fbank && processor && decoder);

  std::vector<float> audio(samples);
  for (size_t i = 0; i < samples; ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  features::FeatureMatrix feats = processor->process(*fbank->extract(audio));
  const auto t = static_cast<int64_t>(feats.rows);
  std::vector<std::pair<std::string, Tensor>> inputs = {
      {"speech", floats({1, t, static_cast<int64_t>(feats.cols)}, feats.data)},
      {"speech_lengths", ints({1}, {static_cast<int32_t>(t)})}};
  // Only the contextual model's tests pass a bias. It must hold bias_rows * 512 values, one row of
  // 512 after another.
  if (bias) inputs.push_back({"bias_embed", floats({1, bias_rows, 512}, *bias)});
  Model model(dir / "model_quant.onnx");
  auto out = model.run(inputs, {"logits", "token_num"});
  EXPECT_EQ(out[0].shape.size(), 3u);
  const asr::LogitsView view{out[0].floats, static_cast<size_t>(out[0].shape[0]), static_cast<size_t>(out[0].shape[1]),
                             static_cast<size_t>(out[0].shape[2])};
  // token_num is the second requested output and tells the decoder how many tokens the model
  // reports.
  return decoder->decode(view, static_cast<size_t>(out[1].ints[0]));
}

// Samples that give T stacked rows (lfr_n 6): F = 6T - 5 frames.
size_t samples_for_rows(size_t t) { return 400 + (6 * t - 6) * 160; }

// The Chinese text has one character fewer than there are rows and starts over after four: 7 rows
// give six characters, and a single row gives an empty string.
TEST(ModelFixturesTest, RecognisersDecodeTheirPatterns) {
  EXPECT_EQ(recognise(test::kZhModelId, samples_for_rows(5)), "你 好 世 界");
  EXPECT_EQ(recognise(test::kZhModelId, samples_for_rows(7)), "你 好 世 界 你 好");
  EXPECT_EQ(recognise(test::kZhModelId, samples_for_rows(1)), "");
  EXPECT_EQ(recognise(test::kEnModelId, samples_for_rows(5)), "hello world");
  EXPECT_EQ(recognise(test::kEnModelId, samples_for_rows(9)), "hello world hello world");
}

TEST(ModelFixturesTest, ContextualModelSaysTheHotwordIdsFirst) {
  auto tokens = asr::parse_token_list(*read_file(test::model_fixture_dir(test::kContextualModelId) / "tokens.json"));
  ASSERT_TRUE(tokens);
  auto id_of = [&](const std::string& token) {
    // A token missing from the list yields tokens->size(), one past the last valid id. The id is a
    // float because it fills an embedding row.
    return static_cast<float>(std::find(tokens->begin(), tokens->end(), token) - tokens->begin());
  };
  // A single row is just the closing one, so no hotword precedes the usual pattern.
  const std::vector<float> zeros(512, 0.0f);
  EXPECT_EQ(recognise(test::kContextualModelId, samples_for_rows(3), &zeros, 1), "你 好 世");

  // Rows 0 and 1 carry a token id in all 512 values and row 2 is the closing row. The two ids come
  // out first, and the pattern for 2 rows follows.
  std::vector<float> two_hotwords_and_closing(3 * 512);
  std::fill_n(two_hotwords_and_closing.begin(), 512, id_of("京"));
  std::fill_n(two_hotwords_and_closing.begin() + 512, 512, id_of("机"));
  std::fill_n(two_hotwords_and_closing.begin() + 1024, 512, 1.0f);
  EXPECT_EQ(recognise(test::kContextualModelId, samples_for_rows(2), &two_hotwords_and_closing, 3), "京 机 你 好");
}

TEST(ModelFixturesTest, HotwordEncodersEmbedTheIdsTimeMajor) {
  std::vector<int32_t> ids(20, 0);
  // Every id is distinct, so a swapped axis would show up as a wrong value: row 0 holds 100 to 109
  // and row 1 holds 110 to 119.
  for (int32_t i = 0; i < 20; ++i) ids[static_cast<size_t>(i)] = 100 + i;
  Model single(test::model_fixture_dir(test::kContextualModelId) / "model_eb.onnx");
  auto out = single.run({{"hotword", ints({2, 10}, ids)}}, {"hw_embed"});
  EXPECT_EQ(out[0].shape, (std::vector<int64_t>{10, 2, 512}));
  // [t=3, r=1, j] = hotword[1, 3]
  EXPECT_EQ(out[0].floats[(3 * 2 + 1) * 512 + 7], 113.0f);

  Model dual(test::fixtures_dir() / "tiny" / "model_eb_dual.onnx");
  out = dual.run({{"hotword", ints({2, 10}, ids)}, {"hotword_lengths", ints({2}, {1, 4})}}, {"hw_embed"});
  // The expected value also reflects the length given for row 1: 4 * 10000 + 113.
  EXPECT_EQ(out[0].floats[(3 * 2 + 1) * 512], 40113.0f);
}

TEST(ModelFixturesTest, VadScoresLoudFramesAsSpeechAndPassesCachesThrough) {
  std::vector<float> speech(3 * 400, 0.0f);
  std::fill_n(speech.begin(), 400, 6.0f);        // loud frame: max 6 > 3.5
  std::fill_n(speech.begin() + 400, 400, 1.0f);  // quiet frame
  std::vector<std::pair<std::string, Tensor>> inputs = {{"speech", floats({1, 3, 400}, speech)}};
  std::vector<std::string> outputs = {"logits"};
  for (int i = 0; i < 4; ++i) {
    // Each cache is filled with its own number, so the checks below would notice two caches being
    // exchanged.
    inputs.push_back({"in_cache" + std::to_string(i), floats({1, 128, 19, 1}, std::vector<float>(128 * 19, float(i)))});
    outputs.push_back("out_cache" + std::to_string(i));
  }
  Model vad(test::model_fixture_dir(test::kVadModelId) / "model_quant.onnx");
  auto out = vad.run(inputs, outputs);
  EXPECT_EQ(out[0].shape, (std::vector<int64_t>{1, 3, 248}));
  // Column 0 of the 248 is the silence score. Index 0 is therefore the loud frame's silence and
  // index 248 the quiet frame's.
  EXPECT_LT(out[0].floats[0], 0.01f);
  EXPECT_GT(out[0].floats[248], 0.99f);
  for (int i = 0; i < 4; ++i) {
    // The logits were requested first, so cache i sits at position i + 1.
    EXPECT_EQ(out[size_t(i) + 1].shape, (std::vector<int64_t>{1, 128, 19, 1}));
    EXPECT_EQ(out[size_t(i) + 1].floats[100], float(i));
  }
}

// What the docstring promises for real audio through the VAD folder's own front end.
TEST(ModelFixturesTest, VadSeparatesAToneFromFaintNoise) {
  const auto dir = test::model_fixture_dir(test::kVadModelId);
  auto config = runtime::load_config(dir / "config.yaml");
  ASSERT_TRUE(config);
  const auto& fe = config->frontend_conf;
  auto fbank = features::FbankExtractor::create(static_cast<float>(fe.fs), fe.n_mels, fe.dither);
  auto processor = features::FeatureProcessor::create(dir / "am.mvn", fe.lfr_m, fe.lfr_n);
  ASSERT_TRUE(fbank && processor);
  Model vad(dir / "model_quant.onnx");

  // Returns the silence score, column 0, for each row of features. The caches start at zero on
  // every call, so the tone leaves no state behind for the noise.
  auto silence_probabilities = [&](const std::vector<float>& audio) {
    features::FeatureMatrix feats = processor->process(*fbank->extract(audio));
    std::vector<std::pair<std::string, Tensor>> inputs = {
        {"speech", floats({1, static_cast<int64_t>(feats.rows), 400}, feats.data)}};
    for (int i = 0; i < 4; ++i)
      inputs.push_back({"in_cache" + std::to_string(i), floats({1, 128, 19, 1}, std::vector<float>(128 * 19))});
    auto out = vad.run(inputs, {"logits"});
    std::vector<float> p_sil;
    for (int64_t t = 0; t < out[0].shape[1]; ++t) p_sil.push_back(out[0].floats[static_cast<size_t>(t) * 248]);
    return p_sil;
  };
  // One second each at 16 kHz; the tone's peak is ten times that of the noise.
  std::vector<float> tone(16000), noise(16000);
  uint32_t state = 1;
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.01f * std::sin(6.2831853f * 1000.0f * static_cast<float>(i) / 16000.0f);
    // A linear congruential generator that relies on uint32_t wrapping; the fixed seed gives the
    // same noise on every run.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly. Dividing by 2^23 gives [0, 2), so the noise lies in
    // [-0.001, 0.001). The first state, 1015568748, gives about -0.00053.
    noise[i] = 0.001f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  for (float p : silence_probabilities(tone)) EXPECT_LT(p, 0.01f);
  for (float p : silence_probabilities(noise)) EXPECT_GT(p, 0.8f);
}

TEST(ModelFixturesTest, PunctuationTableGivesEachWordItsClass) {
  auto tokens = asr::parse_token_list(*read_file(test::model_fixture_dir(test::kPuncModelId) / "tokens.json"));
  ASSERT_TRUE(tokens);
  auto id_of = [&](const std::string& token) {
    return static_cast<int32_t>(std::find(tokens->begin(), tokens->end(), token) - tokens->begin());
  };
  Model punc(test::model_fixture_dir(test::kPuncModelId) / "model_quant.onnx");
  // One word for each outcome under test, with the unknown token last; it is expected to get the
  // same class as a word that takes no mark.
  const std::vector<int32_t> words = {id_of("你"), id_of("好"), id_of("吗"), id_of("了"), id_of("和"), id_of("<unk>")};
  auto out = punc.run({{"inputs", ints({1, 6}, words)}, {"text_lengths", ints({1}, {6})}}, {"logits"});
  ASSERT_EQ(out[0].shape, (std::vector<int64_t>{1, 6, 6}));
  std::vector<size_t> classes;
  for (size_t w = 0; w < 6; ++w) {
    const float* row = out[0].floats.data() + w * 6;
    // The class is the position of the highest of the word's six scores.
    classes.push_back(static_cast<size_t>(std::max_element(row, row + 6) - row));
  }
  // "_", "，", "？", "。", "、", "_"
  EXPECT_EQ(classes, (std::vector<size_t>{1, 2, 4, 3, 5, 1}));
}

// Sizes are compared in bytes, and the files are then parsed to show that reaching the exact size
// has not made them unreadable.
TEST(ModelFixturesTest, ExactSizeFoldersMatchThePublishedSizesAndStillLoad) {
  test::TempHome home;
  const auto vad = test::install_exact_size_model(home.home(), test::kVadModelId);
  EXPECT_EQ(std::filesystem::file_size(vad / "model_quant.onnx"), 506744u);
  EXPECT_EQ(std::filesystem::file_size(vad / "config.yaml"), 1215u);
  EXPECT_EQ(std::filesystem::file_size(vad / "am.mvn"), 8040u);
  EXPECT_EQ(std::filesystem::file_size(vad / "configuration.json"), 598u);
  EXPECT_TRUE(runtime::load_config(vad / "config.yaml"));
  EXPECT_TRUE(features::FeatureProcessor::create(vad / "am.mvn", 5, 1));
  // Constructing the session is the check here: a model that fails to load is reported through
  // check().
  Model model(vad / "model_quant.onnx");

  // For this folder only the token list is loaded; no session is created from the 871251660-byte
  // model.
  const auto ctx = test::install_exact_size_model(home.home(), test::kContextualModelId);
  EXPECT_EQ(std::filesystem::file_size(ctx / "model_quant.onnx"), 871251660u);
  EXPECT_EQ(std::filesystem::file_size(ctx / "seg_dict"), 8287834u);
  EXPECT_EQ(std::filesystem::file_size(ctx / "tokens.json"), 93676u);
  EXPECT_TRUE(asr::TokenDecoder::create(ctx / "tokens.json", 1));
}

}  // namespace
}  // namespace quorin::transcribe
