/*
 * Builds tiny ONNX models byte by byte, with no protobuf library, and checks the initializer
 * scanner and the session that loads such files. The writer helpers nest from the inside out: a
 * finished string becomes the content of the next outer field, up to the whole model. The first
 * test hands such strings straight to the scanner and compares names, dims and bytes. The second
 * writes complete models to a temporary home and runs them through a locked session, shifting the
 * weight by one byte per round.
 */
#include "transcribe/runtime/model_initializers.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "transcribe/runtime/onnx_session.h"

namespace quorin::transcribe::runtime {
namespace {

// A small protobuf writer for hand-made ONNX files.
std::string varint(uint64_t v) {
  std::string out;
  // Seven bits go out per byte, lowest group first, with the high bit set while more follow: 300
  // becomes 0xAC 0x02. Zero skips the loop and still yields one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// The low three bits of a tag hold the wire type, and zero there means varint, so number(2, 13)
// gives 0x10 0x0D.
std::string number(uint64_t field, uint64_t value) { return varint(field << 3) + varint(value); }
std::string bytes(uint64_t field, const std::string& content) {
  // Wire type 2 is a length and then that many bytes. Strings, packed lists and nested messages
  // share this form, so one helper serves them all.
  return varint((field << 3) | 2) + varint(content.size()) + content;
}

constexpr int32_t kFloat = 1;
constexpr int32_t kInt8 = 3;

std::string floats(const std::vector<float>& values) {
  // The buffer is sized first because memcpy writes into it without growing it; each value takes
  // four bytes, in the host's byte order.
  std::string out(values.size() * sizeof(float), '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A TensorProto with raw data; dims packed or one field each.
std::string raw_tensor(const std::string& name, int32_t type, const std::vector<int64_t>& dims, const std::string& raw,
                       bool packed = true) {
  std::string out;
  if (packed) {
    // Packed dims share one length-prefixed field, so {1, 2} becomes 0x0A 0x02 0x01 0x02. The
    // other branch repeats the tag for each dim, and a reader has to accept both forms.
    std::string list;
    for (auto d : dims) list += varint(static_cast<uint64_t>(d));
    out += bytes(1, list);
  } else {
    for (auto d : dims) out += number(1, static_cast<uint64_t>(d));
  }
  // In TensorProto, field 2 is the element type, 8 the name and 9 the raw data.
  return out + number(2, static_cast<uint64_t>(type)) + bytes(8, name) + bytes(9, raw);
}

// value_info of a float tensor of one dimension.
std::string float_vector_info(const std::string& name, int64_t size) {
  // Three levels deep: the size is a dimension's value, the dimension sits in a shape, and the
  // shape is field 2 of the tensor type, beside the element type in field 1.
  const std::string shape = bytes(2, bytes(1, number(1, static_cast<uint64_t>(size))));
  return bytes(1, name) + bytes(2, bytes(1, number(1, kFloat) + shape));
}

// y = x + w over `size` floats; `pad` lengthens the graph's name before the initializer, which
// moves the weight's bytes within the file.
std::string add_weight_model(const std::vector<float>& w, size_t pad) {
  const auto size = static_cast<int64_t>(w.size());
  // In GraphProto, field 1 is a node, 2 the name, 5 an initializer, 11 an input and 12 an output.
  // The name is written before the initializer, which is what lets the padding shift the weight.
  std::string graph = bytes(1, bytes(1, "x") + bytes(1, "w") + bytes(2, "y") + bytes(4, "Add")) +
                      bytes(2, "g" + std::string(pad, '_')) + bytes(5, raw_tensor("w", kFloat, {size}, floats(w))) +
                      bytes(11, float_vector_info("x", size)) + bytes(12, float_vector_info("y", size));
  // IR version 8 and operator set 13 are declared ahead of the graph in field 7.
  return number(1, 8) + bytes(8, bytes(1, "") + number(2, 13)) + bytes(7, graph);
}

TEST(ModelInitializersTest, FindsRawWeightsAndSkipsTheRest) {
  const std::string weight = floats({1.5f, -2.0f});
  const std::string kept = raw_tensor("w", kFloat, {1, 2}, weight);
  const std::string unpacked = raw_tensor("u", kInt8, {3}, "abc", false);
  // The value sits in field 4, the typed float list, and field 9 is absent.
  const std::string typed = bytes(1, varint(1)) + number(2, kFloat) + bytes(8, "t") + bytes(4, floats({1.0f}));
  // Field 14 set to 1 marks the data as stored externally, so the tensor has to be skipped even
  // though it also carries raw bytes.
  const std::string external = raw_tensor("e", kFloat, {1}, floats({1.0f})) + number(14, 1);
  // Wire type 5 carries four bytes and type 1 carries eight, with no length in front. A reader
  // that skips the wrong amount loses its place and misses the fields after them.
  const std::string unknown = varint((99 << 3) | 5) + std::string(4, 'z') + varint((98 << 3) | 1) + std::string(8, 'z');
  struct Case {
    std::string name;
    std::string model;
    std::vector<std::string> found;
  };
  // In the cut-short case the second graph field promises 14 bytes and only four follow its tag
  // and length. The scan must keep "w" from the first graph field and not report "u".
  const std::vector<Case> cases = {
      {"raw weights, dims packed or not", bytes(7, bytes(5, kept) + bytes(5, unpacked)), {"w", "u"}},
      {"typed values and external data are not raw bytes",
       bytes(7, bytes(5, typed) + bytes(5, external) + bytes(5, kept)),
       {"w"}},
      {"unknown fields of every wire type are passed over",
       unknown + bytes(7, unknown + bytes(5, unknown + kept)),
       {"w"}},
      {"two graph fields make one graph", bytes(7, bytes(5, kept)) + bytes(7, bytes(5, unpacked)), {"w", "u"}},
      {"a model cut short keeps what came before",
       bytes(7, bytes(5, kept)) + bytes(7, bytes(5, unpacked)).substr(0, 6),
       {"w"}},
      {"bytes that are no model", std::string(64, 'x') + "\xff\xff", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    // Names are compared as a sequence, so the order in the file counts as well as the set.
    std::vector<std::string> names;
    for (const auto& t : scan_raw_initializers(c.model)) names.push_back(t.name);
    EXPECT_EQ(names, c.found) << c.name;
  }

  const std::string model = bytes(7, bytes(5, kept) + bytes(5, unpacked));
  const auto found = scan_raw_initializers(model);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].element_type, kFloat);
  EXPECT_EQ(found[0].dims, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(std::string(found[0].data.begin(), found[0].data.end()), weight);
  EXPECT_EQ(found[1].dims, std::vector<int64_t>{3});
  EXPECT_EQ(std::string(found[1].data.begin(), found[1].data.end()), "abc");
}

// A weight large enough to be read where it lies in the mapped file gives the same results
// as one the session copies, at every alignment of its bytes within the file.
TEST(ModelInitializersTest, WeightsReadInPlaceGiveTheSameResults) {
  test::TempHome home;
  std::vector<float> w(40000);
  // Steps of 0.25 in this range are exact in a float, so each weight is distinct and a shifted or
  // misread byte shows up.
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i) * 0.25f - 3.0f;
  std::vector<float> x(w.size());
  for (size_t i = 0; i < x.size(); ++i) x[i] = 1.0f / static_cast<float>(i + 1);
  std::vector<float> expected(w.size());
  // This is the same single float addition the model performs, which is why the results can be
  // compared exactly below.
  for (size_t i = 0; i < w.size(); ++i) expected[i] = x[i] + w[i];

  // Four pads cover each remainder modulo the four bytes of a float. The length prefixes keep
  // their width across these pads, so one more underscore moves the weight by exactly one byte.
  for (size_t pad = 0; pad < 4; ++pad) {
    const std::string model = add_weight_model(w, pad);
    const auto path = home.home() / ("add_weight_" + std::to_string(pad) + ".onnx");
    test::write_text(path, model);
    auto session = create_onnx_session(path, 1, "r: ", "o: ", "l: ");
    ASSERT_TRUE(session) << session.error();
    const int64_t shape[] = {static_cast<int64_t>(x.size())};
    auto input = tensor_over(std::span<float>(x), shape);
    ASSERT_TRUE(input) << input.error();
    // Declared after the session, so the lock is released before the session goes away at the end
    // of the round.
    SharedSession::Lock lock(**session);
    auto outputs = lock.run({"x"}, {input->get()});
    ASSERT_TRUE(outputs) << outputs.error();
    auto view = view_tensor((*outputs)[0].get());
    ASSERT_TRUE(view);
    EXPECT_EQ(std::vector<float>(view->as<float>().begin(), view->as<float>().end()), expected) << "pad " << pad;
  }
}

}  // namespace
}  // namespace quorin::transcribe::runtime
