#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "transcribe/vad/vad_engine.h"

namespace quorin::transcribe::vad {
namespace {

// Runs of (speech?, frame count), fed one frame at a time as the detector does, with the
// detector's closing step for a segment still open after the last frame.
std::vector<VadSegment> segment(const std::vector<std::pair<bool, size_t>>& runs) {
  std::vector<bool> speech;
  for (const auto& [is_speech, count] : runs) speech.insert(speech.end(), count, is_speech);
  VadSegmenter segmenter(10, 200, 150, 150);
  for (size_t k = 0; k < speech.size(); ++k) segmenter.process_frame(!speech[k], k, k + 1 == speech.size());
  if (segmenter.in_speech() && segmenter.start_frame() >= 0) segmenter.close_segment(speech.size());
  return segmenter.take_segments();
}

constexpr bool S = true;   // speech
constexpr bool Q = false;  // silence

struct Case {
  std::string name;
  std::vector<std::pair<bool, size_t>> runs;
  std::vector<VadSegment> expected;
};

TEST(VadSegmenterTest, TurnsFrameDecisionsIntoSegments) {
  const std::vector<Case> cases = {
      // Start found at frame 114 (40 frames back: 74); window silent at 404, 55th silent
      // frame 459, end trimmed by 10 frames.
      {"one utterance", {{Q, 100}, {S, 300}, {Q, 200}}, {{740, 4490}}},
      {"speech to the end closes at the last frame", {{S, 500}}, {{0, 4990}}},
      {"10 frames are a click", {{Q, 50}, {S, 10}, {Q, 200}}, {}},
      {"14 frames are a click", {{Q, 50}, {S, 14}, {Q, 200}}, {}},
      // The window flips on every frame while it holds exactly 15 speech frames.
      {"15 frames are speech", {{Q, 50}, {S, 15}, {Q, 200}}, {{240, 1140}}},
      // Forced cut at frame 9000; the next start is 15 frames later, 40 frames back.
      {"forced cut at 90 s", {{S, 10000}}, {{0, 90000}, {89750, 99990}}},
      {"a 40-frame pause stays inside", {{Q, 50}, {S, 200}, {Q, 40}, {S, 200}, {Q, 200}}, {{240, 5390}}},
      {"a 60-frame pause splits", {{Q, 50}, {S, 200}, {Q, 60}, {S, 200}, {Q, 200}}, {{240, 2990}, {2840, 5590}}},
      {"start clamped at 0", {{S, 30}, {Q, 200}}, {{0, 790}}},
      // The last frame turns the window to speech: the caller closes the segment at T.
      {"open at the end, closed at T", {{Q, 100}, {S, 15}}, {{740, 1150}}},
      // The last frame turns the window silent: the segment stays open and ends at T too.
      {"window turns silent on the last frame", {{Q, 100}, {S, 300}, {Q, 5}}, {{740, 4050}}},
      {"nothing but silence", {{Q, 300}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(segment(c.runs), c.expected) << c.name;
}

TEST(VadSegmenterTest, SegmentsOverlapByAtMostTheLeadTheyReachBack) {
  const auto split = segment({{Q, 50}, {S, 200}, {Q, 60}, {S, 200}, {Q, 200}});
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].end_ms - split[1].start_ms, 150u);
  const auto cut = segment({{S, 10000}});
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].end_ms - cut[1].start_ms, 250u);
}

TEST(VadSegmenterTest, CloseSegmentDropsEmptySpans) {
  VadSegmenter segmenter(10, 200, 150, 150);
  segmenter.close_segment(100);  // nothing open
  EXPECT_TRUE(segmenter.segments().empty());
  for (uint64_t k = 0; k < 15; ++k) segmenter.process_frame(false, k, false);
  ASSERT_TRUE(segmenter.in_speech());
  EXPECT_EQ(segmenter.start_frame(), 0);
  segmenter.close_segment(0);
  EXPECT_TRUE(segmenter.segments().empty());
  segmenter.close_segment(3);
  EXPECT_EQ(segmenter.segments(), (std::vector<VadSegment>{{0, 30}}));
}

}  // namespace
}  // namespace quorin::transcribe::vad
