#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/asr/paraformer_engine.h"
#include "transcribe/features/feature_processor.h"
#include "transcribe/runtime/onnx_session.h"

// The tensors of a recogniser run, shared by the plain and the contextual Paraformer: the
// speech inputs in, the scores and token count out.
namespace quorin::transcribe::asr {

// The "speech" [1, T, D] and "speech_lengths" [1] inputs over `features` and `length`,
// which must outlive them.
struct SpeechTensors {
  runtime::Value speech;
  runtime::Value lengths;
};
std::expected<SpeechTensors, std::string> make_speech_tensors(features::FeatureMatrix& features, int32_t& length);

// "logits" (three dimensions, read where the run left them: the result keeps `outputs`) and
// the first "token_num" of a recogniser run. `convert_prefix` leads the error of a logits
// array whose data does not fill its shape.
std::expected<ParaformerOutput, std::string> read_recogniser_outputs(const runtime::SharedSession& session,
                                                                     std::vector<runtime::Value> outputs,
                                                                     std::string_view convert_prefix);

}  // namespace quorin::transcribe::asr
