#include "transcribe/vad/vad_frame_classifier.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcribe/vad/vad_engine.h"
#include "transcribe/vad/vad_segmenter.h"

namespace quorin::transcribe::vad {
namespace {

// One frame of model output: the class scores and the frame's level in decibels.
struct Frame {
  std::vector<float> scores;
  float level_db;
};

// A two-class frame whose class 0 (silence) has probability `p_sil`.
Frame frame(float p_sil, float level_db) { return {{p_sil, 1.0f - p_sil}, level_db}; }

std::vector<Frame> repeat(const Frame& f, size_t count) { return std::vector<Frame>(count, f); }

std::vector<Frame> concat(std::initializer_list<std::vector<Frame>> runs) {
  std::vector<Frame> all;
  for (const auto& run : runs) all.insert(all.end(), run.begin(), run.end());
  return all;
}

const VadFrameParams kDefaults{{0}, 0.6f, 1.0f};

// The decisions of a run of frames as "S" (speech) and "." (silence), carrying the noise
// floor from frame to frame as detection does.
struct Decisions {
  std::string decisions;
  size_t low_level = 0;
  float noise_avg = kVadNoNoiseFloor;
};

Decisions decide(const VadFrameParams& params, const std::vector<Frame>& frames) {
  Decisions run;
  for (const Frame& f : frames) {
    const VadFrameDecision d = classify_vad_frame(params, f.scores, f.level_db, run.noise_avg);
    run.decisions += d.is_silence ? '.' : 'S';
    run.low_level += d.low_level ? 1 : 0;
    run.noise_avg = d.noise_avg;
  }
  return run;
}

TEST(VadFrameClassifierTest, DecidesEachFrameFromItsScoresLevelAndNoiseFloor) {
  struct Case {
    std::string name;
    VadFrameParams params;
    std::vector<Frame> frames;
    std::string decisions;
    size_t low_level;
    float noise_avg;
  };
  const Frame four_classes{{0.15f, 0.6f, 0.15f, 0.1f}, -30.0f};
  const std::vector<Case> cases = {
      {"clear speech leaves the noise floor unset", kDefaults, {frame(0.1f, -20)}, "S", 0, -100.0f},
      {"the first noise frame sets the floor", kDefaults, {frame(0.9f, -40)}, ".", 0, -40.0f},
      {"later noise frames join a 100-frame mean", kDefaults, {frame(0.9f, -40), frame(0.9f, -60)}, "..", 0, -40.2f},
      {"below -100 dB is silence whatever the scores and leaves the floor",
       kDefaults,
       {frame(0.0f, -100.5f)},
       ".",
       1,
       -100.0f},
      {"exactly -100 dB is judged by the scores", kDefaults, {frame(0.0f, -100.0f)}, "S", 0, -100.0f},
      // Speech needs 1 - p_sil >= p_sil + 0.6, that is p_sil <= 0.2.
      {"just inside the speech threshold", kDefaults, {frame(0.19f, -30)}, "S", 0, -100.0f},
      {"just outside the speech threshold is noise", kDefaults, {frame(0.21f, -30)}, ".", 0, -30.0f},
      {"a tie between speech and noise goes to speech", {{0}, 0.0f, 1.0f}, {frame(0.5f, -30)}, "S", 0, -100.0f},
      {"the ratio sharpens the noise probability", {{0}, 0.6f, 2.0f}, {frame(0.3f, -30)}, "S", 0, -100.0f},
      {"without the ratio the same frame is noise", kDefaults, {frame(0.3f, -30)}, ".", 0, -30.0f},
      {"the silence classes add up", {{0, 2}, 0.6f, 1.0f}, {four_classes}, ".", 0, -30.0f},
      {"one silence class alone", kDefaults, {four_classes}, "S", 0, -100.0f},
      {"a floor at -100 dB still counts as unset", kDefaults, {frame(0.9f, -100), frame(0.9f, -50)}, "..", 0, -50.0f},
      // The floor at +1 dB: speech must reach -99 dB.
      {"speech more than 100 dB under the floor is silence and keeps the floor",
       kDefaults,
       {frame(0.9f, 1), frame(0.05f, -99.5f), frame(0.05f, -99)},
       "..S",
       0,
       1.0f},
  };
  for (const Case& c : cases) {
    const Decisions run = decide(c.params, c.frames);
    EXPECT_EQ(run.decisions, c.decisions) << c.name;
    EXPECT_EQ(run.low_level, c.low_level) << c.name;
    EXPECT_NEAR(run.noise_avg, c.noise_avg, 1e-4f) << c.name;
  }
}

// The decisions fed to the segmenter with the detector's timing, closed at the end as
// detection closes them.
std::vector<VadSegment> segments(const std::vector<Frame>& frames) {
  const Decisions run = decide(kDefaults, frames);
  VadSegmenter segmenter(VadEngine::kFrameShiftMs, VadEngine::kWindowSizeMs, VadEngine::kSilToSpeechMs,
                         VadEngine::kSpeechToSilMs);
  for (size_t k = 0; k < run.decisions.size(); ++k)
    segmenter.process_frame(run.decisions[k] == '.', k, k + 1 == run.decisions.size());
  if (segmenter.in_speech() && segmenter.start_frame() >= 0) segmenter.close_segment(run.decisions.size());
  return segmenter.take_segments();
}

TEST(VadFrameClassifierTest, ScoreSequencesBecomeSegments) {
  struct Case {
    std::string name;
    std::vector<Frame> frames;
    std::vector<VadSegment> expected;
  };
  const std::vector<Case> cases = {
      // The 15th speech frame (14) opens the segment, reaching back to 0; it closes at the last frame.
      {"speech from the first frame to the last", repeat(frame(0.1f, -20), 100), {{0, 990}}},
      // Speech from frame 50; opened at 64, 40 frames back.
      {"the threshold splits noise from speech",
       concat({repeat(frame(0.21f, -30), 50), repeat(frame(0.19f, -30), 50)}),
       {{240, 990}}},
      // Opened at 114 (back to 74); the window turns silent at 154, the 55th silent frame
      // after it is 209, trimmed by 10 frames.
      {"a word between noise",
       concat({repeat(frame(0.9f, -40), 100), repeat(frame(0.05f, -20), 50), repeat(frame(0.9f, -40), 100)}),
       {{740, 1990}}},
      {"speech scores below -100 dB are silence", repeat(frame(0.05f, -120), 100), {}},
      {"speech drowned under a loud noise floor is silence",
       concat({{frame(0.9f, 1)}, repeat(frame(0.05f, -99.5f), 100)}),
       {}},
      {"speech at the edge of the noise floor counts",
       concat({{frame(0.9f, 1)}, repeat(frame(0.05f, -99), 100)}),
       {{0, 1000}}},
  };
  for (const Case& c : cases) EXPECT_EQ(segments(c.frames), c.expected) << c.name;
}

}  // namespace
}  // namespace quorin::transcribe::vad
