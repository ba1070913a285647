#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "transcribe/features/feature_processor.h"

namespace quorin::transcribe::runtime {
class SharedSession;
}

namespace quorin::transcribe::vad {

// A float tensor with its shape, owned.
struct VadArray {
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// The model's recurrent state, in_cache0 .. in_cache3.
using VadCaches = std::array<VadArray, 4>;

struct VadChunkOutput {
  VadArray logits;  // [batch, frames, classes]
  VadCaches caches;
};

// Four zero caches of shape [1, 128, 19, 1]: the state at the start of every detection.
VadCaches init_vad_caches();

// The FSMN voice-activity model. Inputs: "speech" float32 [1, frames, feature width] and
// "in_cache0" .. "in_cache3" float32 [1, 128, 19, 1]. Outputs: "logits" float32
// [1, frames, classes] (class probabilities per frame) and "out_cache0" .. "out_cache3",
// the caches for the next chunk. Immutable; runs from any thread take turns on the session.
class VadModel {
 public:
  // Loads the model file with two intra-op threads.
  static std::expected<std::shared_ptr<const VadModel>, std::string> load(const std::filesystem::path& model);

  explicit VadModel(std::shared_ptr<runtime::SharedSession> session);

  // One model run over a chunk of feature rows with the carried caches. Blocking: runs on
  // the blocking pool.
  std::expected<VadChunkOutput, std::string> run_chunk(features::FeatureMatrix chunk, VadCaches caches) const;

  // The number of classes of the logits when the model states it, else 0.
  size_t declared_class_count() const;

 private:
  std::shared_ptr<runtime::SharedSession> session_;
};

}  // namespace quorin::transcribe::vad
