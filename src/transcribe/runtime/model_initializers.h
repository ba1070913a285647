#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Where the weights of an ONNX model file lie in its bytes, so that a session can use them in
// place instead of a copy of its own. Reads only what it needs of the protobuf encoding: the
// graph's initializers with their name, element type, dimensions and raw bytes.
namespace quorin::transcribe::runtime {

struct InitializerBytes {
  std::string name;
  int32_t element_type = 0;  // ONNX TensorProto.DataType
  std::vector<int64_t> dims;
  std::span<const char> data;  // within the scanned bytes
};

// The initializers of the model's main graph that hold their values as raw bytes in the
// model itself (none kept in another file or as typed number lists), in file order. Bytes that
// are no valid encoding end the scan early: whatever was found before is returned, and the
// session's own parser reports the fault.
std::vector<InitializerBytes> scan_raw_initializers(std::span<const char> model);

// The size of one element of a fixed-size ONNX element type; 0 for strings and types
// not known here.
size_t element_size(int32_t element_type);

}  // namespace quorin::transcribe::runtime
