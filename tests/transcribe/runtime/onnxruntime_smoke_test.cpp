/*
 * Drives the ONNX Runtime C API directly, without the project's session wrapper, so a broken
 * installation shows up apart from wrapper errors. The model is read into memory, a session is
 * built from those bytes, and one float tensor goes in as "x" and comes back as "y" with one
 * added. The handles are raw pointers that the test releases itself.
 */
#include <array>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include "support/test_env.h"

namespace {

// The installed ONNX Runtime loads, creates an environment and runs a generated model.
TEST(OnnxRuntimeTest, RunsGeneratedModel) {
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  // GetApi returns null when the library does not support the API version the header was built
  // for.
  ASSERT_NE(api, nullptr);
  std::string version = OrtGetApiBase()->GetVersionString();
  // Searching backwards from position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(version.rfind("1.22", 0), 0u) << version;

  auto check = [&](OrtStatus* status) {
    // A null status means success. The message belongs to the status, so it is copied before the
    // status is released.
    if (status) {
      std::string msg = api->GetErrorMessage(status);
      api->ReleaseStatus(status);
      FAIL() << msg;
    }
  };

  std::ifstream in(quorin::test::fixtures_dir() / "tiny" / "add_one.onnx", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());

  OrtEnv* env = nullptr;
  check(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "test", &env));
  OrtSessionOptions* options = nullptr;
  check(api->CreateSessionOptions(&options));
  check(api->SetIntraOpNumThreads(options, 1));
  OrtSession* session = nullptr;
  check(api->CreateSessionFromArray(env, bytes.data(), bytes.size(), options, &session));

  OrtMemoryInfo* memory = nullptr;
  check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  std::array<float, 3> input{1.5f, -2.0f, 0.0f};
  std::array<int64_t, 1> shape{3};
  OrtValue* x = nullptr;
  // The tensor uses the array's memory without copying, so the array must outlive it. The length
  // is in bytes, 12 here, while the shape counts elements.
  check(api->CreateTensorWithDataAsOrtValue(memory, input.data(), sizeof input, shape.data(), shape.size(),
                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &x));
  const char* input_names[] = {"x"};
  const char* output_names[] = {"y"};
  // Left null so that Run allocates the output, which the test then owns.
  OrtValue* y = nullptr;
  check(api->Run(session, nullptr, input_names, &x, 1, output_names, 1, &y));
  float* out = nullptr;
  // The pointer leads into the output value's own buffer and is good only until that value is
  // released.
  check(api->GetTensorMutableData(y, reinterpret_cast<void**>(&out)));
  EXPECT_FLOAT_EQ(out[0], 2.5f);
  EXPECT_FLOAT_EQ(out[1], -1.0f);
  EXPECT_FLOAT_EQ(out[2], 1.0f);

  api->ReleaseValue(y);
  api->ReleaseValue(x);
  api->ReleaseMemoryInfo(memory);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
  api->ReleaseEnv(env);
}

}  // namespace
