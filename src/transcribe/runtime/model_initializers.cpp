/*
 * Walks the protobuf encoding of an ONNX model and collects the graph tensors whose values lie in
 * it as raw bytes. Reader splits one message into fields; scan_raw_initializers applies it to the
 * model and then to each graph, and read_tensor applies it to each initializer. The returned data
 * spans point into the caller's bytes, which must outlive them, while names and dimensions are
 * copied. A malformed tensor is dropped alone, a malformed graph ends only its own loop, and a
 * fault at model level ends the scan.
 */
#include "transcribe/runtime/model_initializers.h"

#include <optional>

namespace quorin::transcribe::runtime {
namespace {

// Protobuf wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t kFixed32 = 5;

// Field numbers of the ONNX messages read here.
constexpr uint64_t kModelGraph = 7;
constexpr uint64_t kGraphInitializer = 5;
constexpr uint64_t kTensorDims = 1;
constexpr uint64_t kTensorDataType = 2;
constexpr uint64_t kTensorName = 8;
constexpr uint64_t kTensorRawData = 9;
constexpr uint64_t kTensorExternalData = 13;
constexpr uint64_t kTensorDataLocation = 14;

// The wire type decides which member is filled: `value` for a varint, `bytes` for a
// length-delimited field, neither for the fixed-width types. Check it before using either.
struct Field {
  uint64_t number = 0;
  uint32_t wire_type = 0;
  uint64_t value = 0;           // a varint's value
  std::span<const char> bytes;  // a length-delimited field's contents
};

class Reader {
 public:
  explicit Reader(std::span<const char> bytes) : rest_(bytes) {}

  bool done() const { return rest_.empty(); }

  // The next field; none at the end or at bytes that are no valid field.
  std::optional<Field> next() {
    auto key = varint();
    if (!key) return std::nullopt;
    // The low three bits of the key are the wire type and the rest is the field number: 0x2A is
    // 42, so 42 >> 3 = 5 and 42 & 7 = 2, a length-delimited field 5.
    Field field{*key >> 3, static_cast<uint32_t>(*key & 7), 0, {}};
    switch (field.wire_type) {
      case kVarint: {
        auto value = varint();
        if (!value) return std::nullopt;
        field.value = *value;
        return field;
      }
      case kFixed64: return skip(8) ? std::optional(field) : std::nullopt;
      case kFixed32: return skip(4) ? std::optional(field) : std::nullopt;
      case kLengthDelimited: {
        auto length = varint();
        // Compared as 64 bits before the cast, since taking more from a span than it holds is
        // undefined behaviour.
        if (!length || *length > rest_.size()) return std::nullopt;
        field.bytes = rest_.first(static_cast<size_t>(*length));
        rest_ = rest_.subspan(static_cast<size_t>(*length));
        return field;
      }
      default: return std::nullopt;
    }
  }

  // Each byte carries seven bits, lowest group first, and a set high bit means more follow: 0xAC
  // 0x02 is 44 + (2 << 7) = 300. None when the bytes run out or ten bytes pass without an end.
  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (unsigned shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
      const auto byte = static_cast<uint8_t>(rest_.front());
      rest_ = rest_.subspan(1);
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

 private:
  bool skip(size_t n) {
    if (n > rest_.size()) return false;
    rest_ = rest_.subspan(n);
    return true;
  }

  std::span<const char> rest_;
};

// One initializer, or none when its values are not raw bytes held in the model.
std::optional<InitializerBytes> read_tensor(std::span<const char> bytes) {
  InitializerBytes tensor;
  // Fields may come in any order, so both flags are only judged after the whole message has been
  // read.
  bool raw = false;
  bool elsewhere = false;
  Reader reader(bytes);
  while (!reader.done()) {
    auto field = reader.next();
    if (!field) return std::nullopt;
    if (field->number == kTensorDims && field->wire_type == kVarint) {
      tensor.dims.push_back(static_cast<int64_t>(field->value));
    } else if (field->number == kTensorDims && field->wire_type == kLengthDelimited) {
      // Dimensions may be packed into one field or sent as one varint each; both forms append to
      // the same list in order.
      Reader packed(field->bytes);
      while (!packed.done()) {
        auto dim = packed.varint();
        if (!dim) return std::nullopt;
        tensor.dims.push_back(static_cast<int64_t>(*dim));
      }
    } else if (field->number == kTensorDataType && field->wire_type == kVarint) {
      tensor.element_type = static_cast<int32_t>(field->value);
    } else if (field->number == kTensorName && field->wire_type == kLengthDelimited) {
      tensor.name.assign(field->bytes.begin(), field->bytes.end());
    } else if (field->number == kTensorRawData && field->wire_type == kLengthDelimited) {
      tensor.data = field->bytes;
      // Set apart from `data` because a raw field may be present and empty.
      raw = true;
    } else if (field->number == kTensorExternalData || (field->number == kTensorDataLocation && field->value != 0)) {
      // A data location of 0 is the default, values held in the tensor itself, and does not rule
      // it out.
      elsewhere = true;
    }
  }
  if (!raw || elsewhere || tensor.name.empty()) return std::nullopt;
  return tensor;
}

}  // namespace

std::vector<InitializerBytes> scan_raw_initializers(std::span<const char> model) {
  std::vector<InitializerBytes> found;
  Reader reader(model);
  while (!reader.done()) {
    auto field = reader.next();
    if (!field) break;
    if (field->number != kModelGraph || field->wire_type != kLengthDelimited) continue;
    // A repeated message field is merged by the parser: every graph field adds to the one graph.
    Reader graph(field->bytes);
    while (!graph.done()) {
      auto member = graph.next();
      if (!member) break;
      if (member->number != kGraphInitializer || member->wire_type != kLengthDelimited) continue;
      if (auto tensor = read_tensor(member->bytes)) found.push_back(std::move(*tensor));
    }
  }
  return found;
}

// For a dense tensor the byte count is the product of the dimensions times this: FLOAT [512, 256]
// takes 131072 * 4 = 524288 bytes. Callers must test for 0 before dividing by the result or taking
// a remainder.
size_t element_size(int32_t element_type) {
  switch (element_type) {
    case 2:  // UINT8
    case 3:  // INT8
    case 9:  // BOOL
      return 1;
    case 4:   // UINT16
    case 5:   // INT16
    case 10:  // FLOAT16
    case 16:  // BFLOAT16
      return 2;
    case 1:   // FLOAT
    case 6:   // INT32
    case 12:  // UINT32
      return 4;
    case 7:   // INT64
    case 11:  // DOUBLE
    case 13:  // UINT64
      return 8;
    default: return 0;
  }
}

}  // namespace quorin::transcribe::runtime
