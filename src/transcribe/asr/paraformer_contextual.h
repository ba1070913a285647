#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "transcribe/asr/asr_engine_manager.h"
#include "transcribe/asr/hotword_processor.h"
#include "transcribe/asr/paraformer_engine.h"

// The Chinese recogniser biased by the user's hotwords: the Paraformer model takes, next to
// the speech features, an embedding of the hotword list that a second model (the hotword
// encoder) computes whenever the list is refreshed.
namespace quorin::transcribe::asr {

// Rows x width, row-major: one embedding row per hotword row of the encoder input.
using HotwordEmbedding = features::FeatureMatrix;

inline constexpr size_t kHotwordEmbeddingWidth = 512;

// One row of 512 zeros: the embedding of an empty hotword list.
HotwordEmbedding default_hotword_embedding();

// The hotwords of hotwords.txt in the application data folder, trimmed, without empty
// lines. Never fails: a missing or unreadable file is an empty list.
std::vector<std::string> load_hotwords_from_file();

// One run of the hotword encoder; row i of the result is the encoder's output for hotword
// row i at step lengths[i] (its last token). Blocks: call it on the blocking pool.
std::expected<HotwordEmbedding, std::string> run_hotword_encoder(runtime::SharedSession& eb_session, HotwordIds ids);

// One run of the contextual model over a T x D feature matrix and the embedding.
// Blocks: call it on the blocking pool. Holds the session lock for the whole run.
std::expected<ParaformerOutput, std::string> run_contextual_inference(runtime::SharedSession& session,
                                                                      features::FeatureMatrix features,
                                                                      HotwordEmbedding bias_embed);

class ParaformerContextualEngine final : public AsrEngine {
 public:
  // Loads the model folder from the model cache and encodes the saved hotwords.
  static std::expected<std::shared_ptr<ParaformerContextualEngine>, std::string> create();

  model_cache::AsrModelType model_type() const override {
    return model_cache::AsrModelType::ParaformerChineseContextual;
  }
  std::expected<std::string, std::string> transcribe(std::vector<float> samples, uint32_t sample_rate) override;
  // Re-reads hotwords.txt and swaps the cached embedding; failures are logged and keep the
  // previous list and embedding. Callable from several threads at once: the embedding of
  // the refresh that started last wins, whichever finishes first.
  void refresh_hotwords() override;

  // The default embedding for an empty list, else the encoder's.
  std::expected<HotwordEmbedding, std::string> encode_hotwords(const std::vector<std::string>& hotwords) const;

  // What the last successful refresh stored.
  std::vector<std::string> hotwords() const { return hotwords_.get(); }
  HotwordEmbedding bias_embed() const { return bias_embed_.get(); }

  // Everything that never changes after construction.
  struct Parts {
    std::shared_ptr<runtime::SharedSession> session;
    std::shared_ptr<runtime::SharedSession> eb_session;
    features::FbankExtractor fbank;
    features::FeatureProcessor feature_processor;
    TokenDecoder token_decoder;
    HotwordProcessor hotword_processor;
  };
  ParaformerContextualEngine(Parts parts, std::vector<std::string> hotwords);

 private:
  const Parts parts_;
  // Change together, and only through a successful refresh; recognition copies the embedding.
  Guarded<std::vector<std::string>> hotwords_;
  Guarded<HotwordEmbedding> bias_embed_;
  // Each refresh takes the next generation; one older than what is stored is dropped.
  // `store_mutex_` guards `stored_generation_` and the swap of the two fields above.
  std::atomic<uint64_t> refresh_generation_{0};
  std::mutex store_mutex_;
  uint64_t stored_generation_ = 0;
};

}  // namespace quorin::transcribe::asr
