#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The synthetic model folders of tests/fixtures/make_models.py (see its docstring for what
// each model computes) and the model-cache layout they are installed into.
namespace quorin::test {

inline constexpr std::string_view kZhModelId = "speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx";
inline constexpr std::string_view kEnModelId = "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx";
inline constexpr std::string_view kContextualModelId =
    "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx";
inline constexpr std::string_view kVadModelId = "speech_fsmn_vad_zh-cn-16k-common-onnx";
inline constexpr std::string_view kPuncModelId = "punc_ct-transformer_zh-cn-common-vocab272727-onnx";

// HOME/.cache/modelscope/hub/models/iic/<model id>
std::filesystem::path model_cache_dir(const std::filesystem::path& home, std::string_view model_id);

// The generated folder of `model_id` (natural file sizes).
std::filesystem::path model_fixture_dir(std::string_view model_id);

// Copies the generated folder of `model_id` into `home`'s model cache; returns the copy.
std::filesystem::path install_model_fixture(const std::filesystem::path& home, std::string_view model_id);

// The same with the generated tiny/<tiny_model> as the folder's model_quant.onnx.
std::filesystem::path install_model_fixture(const std::filesystem::path& home, std::string_view model_id,
                                            const std::string& tiny_model);

// Runs make_models.py --home HOME --exact-sizes MODEL_ID: a folder whose files have the
// published byte sizes (sparse where they are large). Returns the folder.
std::filesystem::path install_exact_size_model(const std::filesystem::path& home, std::string_view model_id);

// Runs a program (looked up on PATH) with these arguments and waits; its exit code, or -1.
// Its standard output goes to `stdout_file` when one is given.
int run_program(const std::vector<std::string>& args, const std::filesystem::path& stdout_file = {});

// The Python with onnx and numpy, and the fixture scripts folder.
std::string python_executable();
std::filesystem::path fixture_scripts_dir();

}  // namespace quorin::test
