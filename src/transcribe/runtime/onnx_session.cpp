#include "transcribe/runtime/onnx_session.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/files.h"
#include "common/heap_trim.h"
#include "transcribe/runtime/model_initializers.h"

namespace quorin::transcribe::runtime {
namespace {

OrtEnv* environment() {
  // Created with the first session and kept for the life of the process.
  static OrtEnv* env = [] {
    OrtEnv* e = nullptr;
    if (OrtStatus* s = api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "quorin", &e)) {
      take_error(s);
      return static_cast<OrtEnv*>(nullptr);
    }
    return e;
  }();
  return env;
}

template <class T>
constexpr ONNXTensorElementDataType element_type();
template <>
constexpr ONNXTensorElementDataType element_type<float>() {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}
template <>
constexpr ONNXTensorElementDataType element_type<int32_t>() {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
}
template <>
constexpr ONNXTensorElementDataType element_type<int64_t>() {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

const OrtMemoryInfo* cpu_memory() {
  static OrtMemoryInfo* info = [] {
    OrtMemoryInfo* m = nullptr;
    if (OrtStatus* s = api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &m)) take_error(s);
    return m;
  }();
  return info;
}

std::vector<std::string> io_names(OrtSession* session, bool inputs) {
  std::vector<std::string> names;
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* s = api().GetAllocatorWithDefaultOptions(&allocator)) {
    take_error(s);
    return names;
  }
  size_t count = 0;
  OrtStatus* s = inputs ? api().SessionGetInputCount(session, &count) : api().SessionGetOutputCount(session, &count);
  if (s) {
    take_error(s);
    return names;
  }
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    s = inputs ? api().SessionGetInputName(session, i, allocator, &name)
               : api().SessionGetOutputName(session, i, allocator, &name);
    if (s) {
      take_error(s);
      names.emplace_back();
      continue;
    }
    names.emplace_back(name);
    allocator->Free(allocator, name);
  }
  return names;
}

// Weights smaller than this are left to the session to copy: a tensor of ours each would cost
// more than it saves.
constexpr size_t kMinInPlaceBytes = 64 * 1024;

// The bytes of a model file: a private read-only mapping, or (for a file that cannot be
// mapped) a copy read whole.
class ModelBytes {
 public:
  static std::expected<std::shared_ptr<ModelBytes>, std::string> open(const std::filesystem::path& path) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd.valid()) return std::unexpected(io_error_text(errno));
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_error_text(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(io_error_text(EISDIR));
    auto bytes = std::make_shared<ModelBytes>();
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
      const auto size = static_cast<size_t>(info.st_size);
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (mapped != MAP_FAILED) {
        bytes->mapped_ = {static_cast<const char*>(mapped), size};
        return bytes;
      }
    }
    auto read = read_file(path);
    if (!read) return std::unexpected(read.error());
    bytes->copy_ = std::move(*read);
    return bytes;
  }

  ModelBytes() = default;
  ModelBytes(const ModelBytes&) = delete;
  ModelBytes& operator=(const ModelBytes&) = delete;
  ~ModelBytes() {
    if (!mapped_.empty()) ::munmap(const_cast<char*>(mapped_.data()), mapped_.size());
  }

  std::span<const char> bytes() const { return mapped_.empty() ? std::span<const char>(copy_) : mapped_; }
  bool mapped() const { return !mapped_.empty(); }

  // Gives back every mapped page: the session has read them all, keeps its own packed form
  // of most weights and never reads their bytes again. A page that it does read again (a
  // weight used where it lies) comes back from the file on use.
  void release_pages() const {
    if (!mapped_.empty()) ::madvise(const_cast<char*>(mapped_.data()), mapped_.size(), MADV_DONTNEED);
  }

 private:
  std::span<const char> mapped_;
  std::string copy_;
};

// The model's bytes and the tensors over its weights that the session uses in place.
struct InPlaceWeights {
  std::shared_ptr<ModelBytes> model;
  std::vector<Value> tensors;
};

// Hands the session every weight of the mapped model that it can use where it lies: raw
// bytes of a fixed-size type, of the size their shape says, aligned for their element type
// (a kernel may rely on that). The session then skips its own copy of them.
std::expected<void, std::string> use_weights_in_place(OrtSessionOptions* options, InPlaceWeights& weights) {
  if (!weights.model->mapped()) return {};
  const OrtMemoryInfo* memory = cpu_memory();
  if (!memory) return {};
  for (const InitializerBytes& tensor : scan_raw_initializers(weights.model->bytes())) {
    const size_t element = element_size(tensor.element_type);
    if (element == 0 || tensor.data.size() < kMinInPlaceBytes) continue;
    if (reinterpret_cast<uintptr_t>(tensor.data.data()) % element != 0) continue;
    size_t count = 1;
    bool valid = true;
    for (int64_t d : tensor.dims) {
      if (d < 0 || (d != 0 && count > SIZE_MAX / static_cast<size_t>(d))) valid = false;
      if (valid) count *= static_cast<size_t>(d);
    }
    if (!valid || count > SIZE_MAX / element || count * element != tensor.data.size()) continue;
    OrtValue* value = nullptr;
    if (OrtStatus* s = api().CreateTensorWithDataAsOrtValue(
            memory, const_cast<char*>(tensor.data.data()), tensor.data.size(), tensor.dims.data(), tensor.dims.size(),
            static_cast<ONNXTensorElementDataType>(tensor.element_type), &value)) {
      return std::unexpected(take_error(s));
    }
    weights.tensors.emplace_back(value);
    if (OrtStatus* s = api().AddInitializer(options, tensor.name.c_str(), value)) return std::unexpected(take_error(s));
  }
  return {};
}

}  // namespace

const OrtApi& api() {
  static const OrtApi* a = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *a;
}

std::string take_error(OrtStatus* status) {
  std::string msg = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  return msg;
}

template <class T>
std::expected<Value, std::string> tensor_over(std::span<T> data, std::span<const int64_t> shape) {
  OrtValue* v = nullptr;
  using Elem = std::remove_const_t<T>;
  if (OrtStatus* s =
          api().CreateTensorWithDataAsOrtValue(cpu_memory(), const_cast<Elem*>(data.data()), data.size_bytes(),
                                               shape.data(), shape.size(), element_type<Elem>(), &v)) {
    return std::unexpected(take_error(s));
  }
  return Value(v);
}

template std::expected<Value, std::string> tensor_over<float>(std::span<float>, std::span<const int64_t>);
template std::expected<Value, std::string> tensor_over<const float>(std::span<const float>, std::span<const int64_t>);
template std::expected<Value, std::string> tensor_over<int32_t>(std::span<int32_t>, std::span<const int64_t>);
template std::expected<Value, std::string> tensor_over<int64_t>(std::span<int64_t>, std::span<const int64_t>);

std::expected<TensorView, std::string> view_tensor(const OrtValue* value) {
  if (!value) return std::unexpected(std::string("输出为空"));
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  if (OrtStatus* s = api().GetTensorTypeAndShape(value, &raw)) return std::unexpected(take_error(s));
  Ptr<OrtTensorTypeAndShapeInfo> info(raw);
  TensorView view;
  if (OrtStatus* s = api().GetTensorElementType(info.get(), &view.type)) return std::unexpected(take_error(s));
  size_t dims = 0;
  if (OrtStatus* s = api().GetDimensionsCount(info.get(), &dims)) return std::unexpected(take_error(s));
  view.shape.resize(dims);
  if (OrtStatus* s = api().GetDimensions(info.get(), view.shape.data(), dims)) return std::unexpected(take_error(s));
  if (OrtStatus* s = api().GetTensorShapeElementCount(info.get(), &view.element_count))
    return std::unexpected(take_error(s));
  if (OrtStatus* s = api().GetTensorMutableData(const_cast<OrtValue*>(value), &view.data))
    return std::unexpected(take_error(s));
  return view;
}

std::string format_dims(std::span<const int64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

SharedSession::SharedSession(Ptr<OrtSession> session, std::shared_ptr<const void> weights)
    : weights_(std::move(weights)),
      session_(std::move(session)),
      input_names_(io_names(session_.get(), true)),
      output_names_(io_names(session_.get(), false)) {}

int SharedSession::output_index(const std::string& name) const {
  for (size_t i = 0; i < output_names_.size(); ++i)
    if (output_names_[i] == name) return static_cast<int>(i);
  return -1;
}

size_t SharedSession::queued() {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(next_ticket_ - serving_);
}

SharedSession::Lock::Lock(SharedSession& owner) : owner_(owner) {
  std::unique_lock lock(owner_.mutex_);
  const uint64_t ticket = owner_.next_ticket_++;
  owner_.turn_.wait(lock, [&] { return owner_.serving_ == ticket; });
}

SharedSession::Lock::~Lock() {
  {
    std::lock_guard lock(owner_.mutex_);
    ++owner_.serving_;
  }
  owner_.turn_.notify_all();
}

std::expected<std::vector<Value>, std::string> SharedSession::Lock::run(
    const std::vector<const char*>& input_names, const std::vector<const OrtValue*>& inputs) const {
  std::vector<const char*> outputs;
  outputs.reserve(owner_.output_names_.size());
  for (const auto& n : owner_.output_names_) outputs.push_back(n.c_str());
  std::vector<OrtValue*> results(outputs.size(), nullptr);
  if (OrtStatus* s = api().Run(owner_.session_.get(), nullptr, input_names.data(), inputs.data(), inputs.size(),
                               outputs.data(), outputs.size(), results.data())) {
    return std::unexpected(take_error(s));
  }
  std::vector<Value> owned;
  owned.reserve(results.size());
  for (OrtValue* v : results) owned.emplace_back(v);
  return owned;
}

std::expected<std::shared_ptr<SharedSession>, std::string> create_onnx_session(const std::filesystem::path& model,
                                                                               int intra_op_threads,
                                                                               const std::string& read_prefix,
                                                                               const std::string& options_prefix,
                                                                               const std::string& load_prefix) {
  auto bytes = ModelBytes::open(model);
  if (!bytes) return std::unexpected(read_prefix + bytes.error());
  OrtEnv* env = environment();
  if (!env) return std::unexpected(options_prefix + "ONNX Runtime 环境创建失败");
  OrtSessionOptions* raw_options = nullptr;
  if (OrtStatus* s = api().CreateSessionOptions(&raw_options)) return std::unexpected(options_prefix + take_error(s));
  Ptr<OrtSessionOptions> options(raw_options);
  if (OrtStatus* s = api().SetIntraOpNumThreads(options.get(), intra_op_threads)) {
    return std::unexpected("设置线程数失败: " + take_error(s));
  }
  // The weights the session copies after all (the few left out above) live outside its
  // arena: a weight that a kernel packs into a form of its own is freed afterwards, and the
  // arena would keep its memory for good.
  if (OrtStatus* s = api().AddSessionConfigEntry(options.get(), "session.use_device_allocator_for_initializers", "1")) {
    return std::unexpected(options_prefix + take_error(s));
  }
  auto weights = std::make_shared<InPlaceWeights>(InPlaceWeights{std::move(*bytes), {}});
  if (auto in_place = use_weights_in_place(options.get(), *weights); !in_place) {
    return std::unexpected(options_prefix + in_place.error());
  }
  const std::span<const char> data = weights->model->bytes();
  OrtSession* raw_session = nullptr;
  if (OrtStatus* s = api().CreateSessionFromArray(env, data.data(), data.size(), options.get(), &raw_session)) {
    return std::unexpected(load_prefix + take_error(s));
  }
  weights->model->release_pages();
  // Parsing and optimising the graph left free memory between the weights that stay; the
  // allocator keeps it in its arenas unless asked.
  release_free_heap();
  return std::make_shared<SharedSession>(Ptr<OrtSession>(raw_session), std::move(weights));
}

}  // namespace quorin::transcribe::runtime
