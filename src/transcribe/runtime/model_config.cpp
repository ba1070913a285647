/*
 * Turns config.yaml text into a Config, or into a single message that says where reading failed.
 * load_config reads the file and hands the text to parse_config, which checks the root mapping and
 * the presence of both sections before it reads either one. Each section then passes through
 * record, a duplicate-key check and a MapReader, in that order, the front end first. MapReader
 * keeps its first failure, so parse_config issues a batch of reads and tests error() once, before
 * it uses the values.
 */
#include "transcribe/runtime/model_config.h"

#include <type_traits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/files.h"
#include "common/log.h"
#include "common/quoted.h"
#include "transcribe/runtime/yaml_reading.h"

namespace quorin::transcribe::runtime {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe::config_loader";

// The last branch catches size_t and whatever else is not listed, so a new scalar type needs a
// branch of its own or its errors will say `usize`.
template <class T>
constexpr const char* type_name() {
  if constexpr (std::is_same_v<T, float>)
    return "f32";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else
    return "usize";
}

template <class T>
std::expected<T, std::string> read_scalar(const YAML::Node& node, const std::string& path) {
  auto bad = [&] {
    return std::unexpected(
        fmt::format("{}: invalid type: {}, expected {}{}", path, yaml_kind(node), type_name<T>(), yaml_position(node)));
  };
  // A key with nothing after its colon is null, not a scalar, so a required `fs:` left blank fails
  // here and not as a missing field.
  if (!node.IsScalar()) return bad();
  if constexpr (std::is_same_v<T, std::string>) {
    // The text is taken as written, so `window: 5` gives the string "5".
    return node.Scalar();
  } else {
    const std::string& text = node.Scalar();
    // Converting text to an unsigned type can accept a minus sign and wrap, turning -1 into
    // 4294967295 for uint32_t, so the sign is refused before decoding.
    if constexpr (std::is_unsigned_v<T>) {
      if (!text.empty() && text[0] == '-') {
        return std::unexpected(fmt::format("{}: invalid value: integer `{}`, expected {}{}", path, text, type_name<T>(),
                                           yaml_position(node)));
      }
    }
    T value{};
    // decode reports text that does not fit T by returning false, so no exception handling is
    // needed here.
    if (!YAML::convert<T>::decode(node, value)) return bad();
    return value;
  }
}

// Stops at the first bad item and names it by its zero-based position, as in
// `model_conf.sil_pdf_ids[2]`. An empty sequence gives an empty vector, which stays distinct from
// an absent key.
std::expected<std::vector<size_t>, std::string> read_size_list(const YAML::Node& node, const std::string& path) {
  if (!node.IsSequence()) {
    return std::unexpected(
        fmt::format("{}: invalid type: {}, expected a sequence{}", path, yaml_kind(node), yaml_position(node)));
  }
  std::vector<size_t> out;
  size_t index = 0;
  for (const auto& item : node) {
    auto value = read_scalar<size_t>(item, fmt::format("{}[{}]", path, index++));
    if (!value) return std::unexpected(value.error());
    out.push_back(*value);
  }
  return out;
}

// Reads the members of one mapping; the first failure is kept.
class MapReader {
 public:
  MapReader(const YAML::Node& node, std::string path) : node_(node), path_(std::move(path)) {}

  template <class T>
  void required(const char* key, T& out) {
    // Once a read has failed, later ones do nothing and leave their targets unchanged. The error
    // reported is thus the first in call order, not in file order.
    if (!error_.empty()) return;
    const YAML::Node value = node_[key];
    if (!value) {
      error_ = fmt::format("{}: missing field `{}`", path_, key);
      return;
    }
    store(read_scalar<T>(value, path_ + "." + key), out);
  }

  template <class T>
  void optional(const char* key, std::optional<T>& out) {
    if (!error_.empty()) return;
    const YAML::Node value = node_[key];
    // An explicit null counts as absent: `out` is left as it was.
    if (!value || value.IsNull()) return;
    if constexpr (std::is_same_v<T, std::vector<size_t>>) {
      store(read_size_list(value, path_ + "." + key), out);
    } else {
      store(read_scalar<T>(value, path_ + "." + key), out);
    }
  }

  // Reads into a temporary so that `out` keeps its initial value when the key is absent, null or
  // invalid; `dither` stays at 1.0 unless the file gives a number.
  template <class T>
  void with_default(const char* key, T& out) {
    std::optional<T> value;
    optional(key, value);
    if (value) out = *value;
  }

  const std::string& error() const { return error_; }

 private:
  // `Out` is separate from `T` so that one function can fill both a plain field and an optional
  // one.
  template <class T, class Out>
  void store(std::expected<T, std::string> value, Out& out) {
    if (value) {
      out = std::move(*value);
    } else {
      error_ = value.error();
    }
  }

  // Const on purpose: looking up a missing key in a const node gives an undefined node, while the
  // non-const operator[] may add the key to the mapping.
  const YAML::Node node_;
  std::string path_;
  std::string error_;
};

// A key with nothing after its colon is an empty record.
std::expected<YAML::Node, std::string> record(const YAML::Node& node, const char* name, const char* type) {
  // An empty `model_conf:` therefore reads as a section with no values, while an empty
  // `frontend_conf:` fails at its first required key, `fs`.
  if (node.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!node.IsMap()) {
    return std::unexpected(
        fmt::format("{}: invalid type: {}, expected struct {}{}", name, yaml_kind(node), type, yaml_position(node)));
  }
  return node;
}

}  // namespace

std::expected<Config, std::string> parse_config(const std::string& text) {
  YAML::Node root;
  // YAML::Load throws on malformed text; the exception is turned into a returned error here.
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Empty text loads as null and is reported as lacking the first section.
  if (root.IsNull()) return std::unexpected(std::string("missing field `frontend_conf`"));
  if (!root.IsMap()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct Config{}", yaml_kind(root), yaml_position(root)));
  }
  // Runs before the lookups, because a lookup by key yields one value and would hide a repeated
  // key.
  if (auto dup = check_duplicate_keys(root, ""); !dup) return std::unexpected(dup.error());

  const YAML::Node& doc = root;
  const YAML::Node frontend_node = doc["frontend_conf"];
  if (!frontend_node) return std::unexpected(std::string("missing field `frontend_conf`"));
  const YAML::Node model_node = doc["model_conf"];
  if (!model_node) return std::unexpected(std::string("missing field `model_conf`"));

  Config config;
  auto frontend = record(frontend_node, "frontend_conf", "FrontendConfig");
  if (!frontend) return std::unexpected(frontend.error());
  if (auto dup = check_duplicate_keys(*frontend, "frontend_conf"); !dup) return std::unexpected(dup.error());
  MapReader fe(*frontend, "frontend_conf");
  FrontendConfig& f = config.frontend_conf;
  fe.required("fs", f.fs);
  fe.required("window", f.window);
  fe.required("n_mels", f.n_mels);
  fe.required("frame_length", f.frame_length);
  fe.required("frame_shift", f.frame_shift);
  fe.required("lfr_m", f.lfr_m);
  fe.required("lfr_n", f.lfr_n);
  fe.with_default("dither", f.dither);
  // Must come before the zero checks: after a failed read `lfr_m` and `lfr_n` may still hold their
  // initial 0, and the wrong error would be returned.
  if (!fe.error().empty()) return std::unexpected(fe.error());
  // Stacking with a stride or width of 0 has no meaning (and a stride of 0 divides by zero).
  if (f.lfr_m == 0)
    return std::unexpected(std::string("frontend_conf.lfr_m: invalid value: integer `0`, expected at least 1"));
  if (f.lfr_n == 0)
    return std::unexpected(std::string("frontend_conf.lfr_n: invalid value: integer `0`, expected at least 1"));

  auto model = record(model_node, "model_conf", "ModelConfig");
  if (!model) return std::unexpected(model.error());
  if (auto dup = check_duplicate_keys(*model, "model_conf"); !dup) return std::unexpected(dup.error());
  MapReader mr(*model, "model_conf");
  ModelConfig& m = config.model_conf;
  mr.optional("predictor_bias", m.predictor_bias);
  mr.optional("silence_pdf_num", m.silence_pdf_num);
  mr.optional("sil_pdf_ids", m.sil_pdf_ids);
  mr.optional("speech_noise_thres", m.speech_noise_thres);
  mr.optional("speech_2_noise_ratio", m.speech_2_noise_ratio);
  if (!mr.error().empty()) return std::unexpected(mr.error());
  return config;
}

std::expected<Config, std::string> load_config(const std::filesystem::path& path) {
  logging::debug(kTarget, "加载配置文件: " + quote(path));
  auto text = read_utf8_file(path);
  // The prefix tells a read failure from a parse failure; the inner message follows it, as in "解析
  // config.yaml 失败: frontend_conf: missing field `fs`".
  if (!text) return std::unexpected("读取 config.yaml 失败: " + text.error());
  auto config = parse_config(*text);
  if (!config) return std::unexpected("解析 config.yaml 失败: " + config.error());

  const FrontendConfig& f = config->frontend_conf;
  logging::debug(kTarget, "配置加载成功");
  logging::trace(kTarget, fmt::format("  - fs: {}", f.fs));
  logging::trace(kTarget, fmt::format("  - n_mels: {}", f.n_mels));
  logging::trace(kTarget, fmt::format("  - lfr_m: {}", f.lfr_m));
  logging::trace(kTarget, fmt::format("  - lfr_n: {}", f.lfr_n));
  // Logged as Some(0) or None so that a bias of zero can be told from an absent one.
  const auto& bias = config->model_conf.predictor_bias;
  logging::trace(kTarget, "  - predictor_bias: " + (bias ? fmt::format("Some({})", *bias) : std::string("None")));
  return config;
}

}  // namespace quorin::transcribe::runtime
