/*
 * Checks how a recording becomes a 16-bit mono WAV file plus one JSON line in an index, first in
 * parts (sample conversion, header bytes, escaping) and then through save_dataset_sample as a
 * whole. The saving tests share a fixture with a temporary home, a log capture and an AppState
 * whose save_dataset switch has to be set before a save writes anything. They then read the folder
 * back and match the WAV files against the names in dataset.jsonl. The fixture looks at no result
 * from a save, so failures are observed through the log and through what is left on disk.
 */
#include "transcribe/dataset_writer.h"

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "common/json.h"
#include "core/app_state.h"
#include "support/test_env.h"

namespace quorin::transcribe {
namespace {

namespace fs = std::filesystem;

// Reads four little-endian bytes, starting from the highest: 80 BB 00 00 gives 0xBB80 = 48000. The
// cast to unsigned char keeps a byte such as 0x80 from being sign-extended where char is signed.
// The caller must ensure that offset + 3 lies inside the string.
uint32_t u32_at(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

// Little-endian like u32_at. The value comes back unsigned, so callers that compare samples cast
// it to int16_t or cast the expected sample to uint16_t.
uint16_t u16_at(const std::string& bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                               (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

// A line counts once its line feed is found, so text after the last one is left out of the result
// and fails the expectation below. Empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the file must end with a line feed";
  return out;
}

TEST(DatasetWavTest, SampleConversionScalesSaturatesAndTruncates) {
  const float inf = std::numeric_limits<float>::infinity();
  // The scale is 32767 and the fraction is cut toward zero: 0.5 * 32767 = 16383.5 becomes 16383.
  // Saturation reaches one step further on the negative side, so -1.0 gives -32767 while -2.0
  // gives -32768. NaN becomes silence.
  const std::vector<std::pair<float, int16_t>> cases = {
      {0.0f, 0},       {1.0f, 32767}, {-1.0f, -32767}, {2.0f, 32767}, {-2.0f, -32768}, {0.5f, 16383},
      {-0.5f, -16383}, {1e-5f, 0},    {-1e-5f, 0},     {inf, 32767},  {-inf, -32768},  {std::nanf(""), 0}};
  for (const auto& [sample, pcm] : cases) EXPECT_EQ(to_pcm16(sample), pcm) << sample;
}

TEST(DatasetWavTest, CanonicalHeaderAtTheRecordingsOwnRate) {
  test::TempHome home;
  const fs::path path = home.home() / "a.wav";
  const std::vector<float> samples = {0.0f, 1.0f, -1.0f, 0.5f, -2.0f};
  ASSERT_TRUE(write_dataset_wav(path, samples, 48000));
  const std::string bytes = test::read_text(path);
  ASSERT_EQ(bytes.size(), 44u + 10u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own eight leading bytes: 54 - 8 = 46.
  EXPECT_EQ(u32_at(bytes, 4), 36u + 10u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  EXPECT_EQ(u16_at(bytes, 20), 1u);  // PCM
  EXPECT_EQ(u16_at(bytes, 22), 1u);  // mono
  EXPECT_EQ(u32_at(bytes, 24), 48000u);
  // Bytes per second: 48000 samples of two bytes on one channel.
  EXPECT_EQ(u32_at(bytes, 28), 96000u);
  EXPECT_EQ(u16_at(bytes, 32), 2u);
  EXPECT_EQ(u16_at(bytes, 34), 16u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 40), 10u);
  const std::vector<int16_t> expected = {0, 32767, -32767, 16383, -32768};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(static_cast<int16_t>(u16_at(bytes, 44 + 2 * i)), expected[i]) << i;

  // An empty recording is a valid file with no data.
  ASSERT_TRUE(write_dataset_wav(path, {}, 16000));
  // The same path is written a second time, so a size of 44 also shows that the earlier 54 bytes
  // were replaced.
  const std::string empty = test::read_text(path);
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(u32_at(empty, 40), 0u);
}

TEST(DatasetWavTest, AFileThatCannotBeCreatedIsReported) {
  test::TempHome home;
  // The parent folder does not exist, and the writer reports that instead of creating it.
  auto written = write_dataset_wav(home.home() / "missing" / "a.wav", std::vector<float>{0.1f}, 16000);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "创建 WAV 文件失败: No such file or directory (os error 2)");
}

TEST(DatasetLineTest, CompactKeyOrderAndEscapes) {
  // Chinese text stays as plain UTF-8, while quotes, backslashes and control characters are
  // escaped. An escaped line break is what keeps a sample on one line of the index.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"a.wav", "你 好", "你好。", R"({"audio":"a.wav","raw_text":"你 好","text":"你好。"})"},
      {"b.wav", "say \"hi\"", "back\\slash", R"({"audio":"b.wav","raw_text":"say \"hi\"","text":"back\\slash"})"},
      {"c.wav", "line\nbreak", "tab\tcr\r", R"({"audio":"c.wav","raw_text":"line\nbreak","text":"tab\tcr\r"})"},
      {"d.wav", "", "\x01", R"({"audio":"d.wav","raw_text":"","text":"\u0001"})"},
  };
  for (const auto& [audio, raw, text, line] : cases) EXPECT_EQ(dataset_line(audio, raw, text), line);
}

class DatasetSaveTest : public ::testing::Test {
 protected:
  fs::path dir() const { return home.data_dir() / "dataset"; }
  void save(const std::string& text = "你好。", const std::string& raw = "你 好") {
    save_dataset_sample(state, samples, 48000, text, raw);
  }
  // Sorted because a directory iterator gives its entries in no set order. The folder must exist,
  // otherwise the iterator throws.
  std::vector<fs::path> wav_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir()))
      if (e.path().extension() == ".wav") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Matches on the start of the message, since the system's reason follows it, but requires the
  // exact level and target.
  bool error_logged(const std::string& prefix) const {
    for (const auto& l : log.lines())
      if (l.level == logging::Level::Error && l.target == "quorin_lib::transcribe" && l.message.starts_with(prefix))
        return true;
    return false;
  }

  test::TempHome home;
  test::LogCapture log;
  AppState state;
  // Parentheses are needed to get 480 samples; braces around the same two values would make a
  // vector of two floats.
  std::vector<float> samples = std::vector<float>(480, 0.25f);
};

TEST_F(DatasetSaveTest, SwitchedOffCreatesNothing) {
  save();
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DatasetSaveTest, CreatesTheFolderAndKeepsEverySample) {
  state.save_dataset.set(true);
  // Quotes, a backslash and a line break in the first sample would spoil the line count below if
  // they reached the index unescaped.
  save("他说\"好\"。", "ta\\shuo\nhao");
  save();
  save();

  // Three samples within a second or two: each has its own file, none is overwritten.
  const auto wavs = wav_files();
  ASSERT_EQ(wavs.size(), 3u);
  // The optional number before the extension allows for samples whose time stamps fall in the same
  // second.
  const std::regex name(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(_\d+)?\.wav)");
  for (const auto& w : wavs) {
    EXPECT_TRUE(std::regex_match(w.filename().string(), name)) << w;
    EXPECT_EQ(fs::file_size(w), 44u + 2 * samples.size());
    EXPECT_EQ(u32_at(test::read_text(w), 24), 48000u);
  }

  const auto lines = lines_of(test::read_text(dir() / "dataset.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  std::set<std::string> named;
  for (const auto& line : lines) {
    auto parsed = parse_json_strict(line);
    ASSERT_TRUE(parsed) << line;
    named.insert((*parsed)["audio"].get<std::string>());
  }
  EXPECT_EQ(named.size(), 3u);
  // Three files and three distinct names, with each file found among the names, make the match one
  // to one.
  for (const auto& w : wavs) EXPECT_TRUE(named.contains(w.filename().string())) << w;
  auto first = parse_json_strict(lines[0]);
  EXPECT_EQ((*first)["raw_text"], "ta\\shuo\nhao");
  EXPECT_EQ((*first)["text"], "他说\"好\"。");
  EXPECT_TRUE(log.contains("[数据集] 已保存: " + (*first)["audio"].get<std::string>()));
}

// Pipelines that save at the same moment each keep a file of their own: a name taken by
// one is never opened by another.
TEST_F(DatasetSaveTest, SimultaneousSavesNeverShareAFile) {
  state.save_dataset.set(true);
  constexpr int kSavers = 8;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    // The barrier lets the eight threads go together once the last has arrived, so that their
    // saves compete for the same time-stamped name. Each round has a new one.
    std::barrier start(kSavers);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i) {
      savers.emplace_back([&, i] {
        // Length and level both identify the saver: number 3 writes 24300 samples of 0.04, which
        // makes a file of 48644 bytes whose first sample is 1310.
        const std::vector<float> own(24000 + 100 * static_cast<size_t>(i), 0.01f * static_cast<float>(i + 1));
        start.arrive_and_wait();
        save_dataset_sample(state, own, 48000, std::to_string(i), "raw");
      });
    }
    for (auto& t : savers) t.join();
  }

  const auto lines = lines_of(test::read_text(dir() / "dataset.jsonl"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kSavers * kRounds));
  EXPECT_EQ(wav_files().size(), lines.size());
  std::set<std::string> named;
  for (const auto& line : lines) {
    auto parsed = parse_json_strict(line);
    ASSERT_TRUE(parsed) << line;
    const std::string audio = (*parsed)["audio"].get<std::string>();
    named.insert(audio);
    // The file holds the samples of the recording its line names.
    const int saver = std::stoi((*parsed)["text"].get<std::string>());
    const std::string wav = test::read_text(dir() / audio);
    EXPECT_EQ(wav.size(), 44u + 2 * (24000 + 100 * static_cast<size_t>(saver))) << audio;
    EXPECT_EQ(u16_at(wav, 44), static_cast<uint16_t>(to_pcm16(0.01f * static_cast<float>(saver + 1)))) << audio;
  }
  EXPECT_EQ(named.size(), lines.size());
}

TEST_F(DatasetSaveTest, FailuresAreLoggedAndEndOnlyThisSample) {
  state.save_dataset.set(true);

  // The folder's place is taken by a file.
  fs::create_directories(home.data_dir());
  // With a regular file at this path the folder cannot be created, and the save ends before any
  // WAV file exists. That is why a single file is counted after the next save.
  test::write_text(dir(), "not a folder");
  save();
  EXPECT_TRUE(error_logged("[数据集] 创建目录失败: "));
  fs::remove(dir());

  // The index cannot be opened: the WAV file stays, no line is written anywhere.
  fs::create_directories(dir() / "dataset.jsonl");
  save();
  EXPECT_TRUE(log.contains("[数据集] 打开 JSONL 文件失败: Is a directory (os error 21)"));
  EXPECT_EQ(wav_files().size(), 1u);
  fs::remove(dir() / "dataset.jsonl");

  // The samples cannot be written (the file size limit is hit): no line is appended.
  {
    // The 44 header bytes fit under the limit but the 960 bytes of samples do not, so the failure
    // arises while the samples are written. The block ends the limit before the checks.
    test::FileSizeLimit limit(100);
    save();
  }
  EXPECT_TRUE(log.contains("[数据集] 保存 WAV 失败: 写入 WAV 样本失败: File too large (os error 27)"));
  EXPECT_FALSE(fs::exists(dir() / "dataset.jsonl"));
}

}  // namespace
}  // namespace quorin::transcribe
