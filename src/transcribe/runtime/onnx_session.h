#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

// A thin RAII layer over the ONNX Runtime C API shared by every engine: one process-wide
// environment, sessions created from model bytes, tensors over caller buffers, runs with
// named inputs and outputs.
namespace quorin::transcribe::runtime {

const OrtApi& api();

// The message of a failed call; releases the status.
std::string take_error(OrtStatus* status);

struct Releaser {
  void operator()(OrtSession* p) const { api().ReleaseSession(p); }
  void operator()(OrtSessionOptions* p) const { api().ReleaseSessionOptions(p); }
  void operator()(OrtValue* p) const { api().ReleaseValue(p); }
  void operator()(OrtMemoryInfo* p) const { api().ReleaseMemoryInfo(p); }
  void operator()(OrtTensorTypeAndShapeInfo* p) const { api().ReleaseTensorTypeAndShapeInfo(p); }
  void operator()(OrtTypeInfo* p) const { api().ReleaseTypeInfo(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Releaser>;

using Value = Ptr<OrtValue>;

// A tensor over `data`, which must outlive the value.
template <class T>
std::expected<Value, std::string> tensor_over(std::span<T> data, std::span<const int64_t> shape);

// The shape, element type and data of a tensor output.
struct TensorView {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;
  size_t element_count = 0;
  void* data = nullptr;

  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), element_count};
  }
};
std::expected<TensorView, std::string> view_tensor(const OrtValue* value);

// "[1, 20, 8404]"
std::string format_dims(std::span<const int64_t> dims);

// One session behind a first-come-first-served lock. Engines hold it through a shared
// handle; each running inference holds another, so the session lives as long as either.
class SharedSession {
 public:
  // `weights` holds whatever the session reads in place (the mapped model file and the
  // tensors over it); it goes only after the session.
  explicit SharedSession(Ptr<OrtSession> session, std::shared_ptr<const void> weights = nullptr);

  // Holds the session for one run; waiters are served in the order they asked.
  class Lock {
   public:
    explicit Lock(SharedSession& owner);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    OrtSession* session() const { return owner_.session_.get(); }

    // Runs with the given inputs and returns every output of the model, in the model's order.
    std::expected<std::vector<Value>, std::string> run(const std::vector<const char*>& input_names,
                                                       const std::vector<const OrtValue*>& inputs) const;

   private:
    SharedSession& owner_;
  };

  // The position of an output among the model's outputs, or -1.
  int output_index(const std::string& name) const;

  // Runs holding or waiting for the session.
  size_t queued();
  // The model's input and output names, in model order; fixed once the session exists,
  // so reading them needs no lock.
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::shared_ptr<const void> weights_;
  Ptr<OrtSession> session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

// Maps the model file and builds its session with the given intra-op thread count. The
// weights stored as raw bytes in the file are used from the mapping in place wherever their
// alignment allows, so the process holds no copy of its own of them (the kernels' packed
// forms aside); the mapping lives as long as the session. The three prefixes name the engine's failures to read the
// file, to create the session options and to load the model.
std::expected<std::shared_ptr<SharedSession>, std::string> create_onnx_session(const std::filesystem::path& model,
                                                                               int intra_op_threads,
                                                                               const std::string& read_prefix,
                                                                               const std::string& options_prefix,
                                                                               const std::string& load_prefix);

}  // namespace quorin::transcribe::runtime
