/*
 * Exercises the session wrapper with a small model that adds one to its input, then the linear
 * resampler. A session is created from a path, a thread count and three error prefixes; running it
 * goes through a lock object, and output tensors are read through a view. The queue test has the
 * main thread hold that lock while others line up behind it.
 */
#include "transcribe/runtime/onnx_session.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "transcribe/features/resample_linear.h"

namespace quorin::transcribe::runtime {
namespace {

std::filesystem::path add_one_model() { return test::fixtures_dir() / "tiny" / "add_one.onnx"; }

TEST(OnnxSessionTest, RunsNamedInputsAndReturnsEveryOutput) {
  // The three prefixes are for reading the file, setting options and loading the model, in that
  // order; the failure test below tells the first and third apart.
  auto session = runtime::create_onnx_session(add_one_model(), 2, "读取失败: ", "选项失败: ", "加载失败: ");
  ASSERT_TRUE(session) << session.error();
  std::vector<float> x{1.0f, 2.0f};
  const int64_t shape[] = {2};
  auto value = runtime::tensor_over(std::span<float>(x), shape);
  ASSERT_TRUE(value) << value.error();
  runtime::SharedSession::Lock lock(**session);
  EXPECT_EQ((*session)->input_names(), std::vector<std::string>{"x"});
  auto outputs = lock.run({"x"}, {value->get()});
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_EQ(outputs->size(), 1u);
  // The index comes from the output's name, so the lookup and the order of the returned values are
  // checked together.
  auto view = runtime::view_tensor((*outputs)[(*session)->output_index("y")].get());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->shape, std::vector<int64_t>{2});
  EXPECT_EQ(std::vector<float>(view->as<float>().begin(), view->as<float>().end()), (std::vector<float>{2.0f, 3.0f}));
  // An unknown name gives -1, so a caller must test the result before indexing with it.
  EXPECT_EQ((*session)->output_index("missing"), -1);
}

TEST(OnnxSessionTest, FailuresCarryTheEnginePrefixes) {
  test::TempHome home;
  auto missing =
      runtime::create_onnx_session(home.home() / "none.onnx", 2, "读取模型文件失败: ", "o: ", "加载 ONNX 模型失败: ");
  ASSERT_FALSE(missing);
  // The whole text is compared: the caller's prefix, then the system's message with its error
  // number.
  EXPECT_EQ(missing.error(), "读取模型文件失败: No such file or directory (os error 2)");
  // The file can be read but not parsed, which moves the failure from the first prefix to the
  // third.
  test::write_text(home.home() / "junk.onnx", "not a model");
  auto junk = runtime::create_onnx_session(home.home() / "junk.onnx", 2, "r: ", "o: ", "加载 ONNX 模型失败: ");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("加载 ONNX 模型失败: ")) << junk.error();
  // The engine's own message has to follow the prefix; its wording is not pinned.
  EXPECT_GT(junk.error().size(), std::string("加载 ONNX 模型失败: ").size());
}

// Waiters get the session in the order they asked for it.
TEST(OnnxSessionTest, LockServesFirstComeFirstServed) {
  auto session = runtime::create_onnx_session(add_one_model(), 1, "", "", "");
  ASSERT_TRUE(session);
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> threads;
  {
    // Held until the inner block ends, so no waiter can get through while the queue is being
    // built. It takes a place in queued() too: with i = 0 the loop below waits for 2, this holder
    // and the first waiter.
    runtime::SharedSession::Lock held(**session);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        runtime::SharedSession::Lock lock(**session);
        // Taken while the session lock is still held, so the numbers are pushed in the order the
        // session was granted.
        std::lock_guard g(order_mutex);
        order.push_back(i);
      });
      // Each waiter takes its place in the queue before the next one starts.
      while ((*session)->queued() < static_cast<size_t>(i) + 2) std::this_thread::yield();
    }
  }
  // Joining comes after the holder's block; inside it, the waiters could never finish.
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ResampleLinearTest, InterpolatesWithoutFiltering) {
  const float a = 0.25f, b = -0.5f;
  // Doubling the rate puts outputs at source positions 0, 0.5, 1 and 1.5. The second is the
  // midpoint, and the last lies past the final sample, so b is repeated.
  EXPECT_EQ(features::resample_linear(std::vector<float>{a, b}, 8000, 16000),
            (std::vector<float>{a, (a + b) / 2, b, b}));
  // Going down by three keeps the sample at position 0 as it is, with no averaging of its
  // neighbours.
  EXPECT_EQ(features::resample_linear(std::vector<float>{0.1f, 0.2f, 0.3f}, 48000, 16000), std::vector<float>{0.1f});
  // The length follows the ratio: 441 * 16000 / 44100 = 160.
  EXPECT_EQ(features::resample_linear(std::vector<float>(441, 0.5f), 44100, 16000).size(), 160u);
  EXPECT_EQ(features::resample_linear(std::vector<float>{0.3f, 0.4f}, 16000, 16000), (std::vector<float>{0.3f, 0.4f}));
  EXPECT_TRUE(features::resample_linear(std::vector<float>{}, 8000, 16000).empty());
  // No source rate, no ratio: nothing comes out rather than an endless buffer.
  EXPECT_TRUE(features::resample_linear(std::vector<float>{0.1f, 0.2f}, 0, 16000).empty());
}

}  // namespace
}  // namespace quorin::transcribe::runtime
