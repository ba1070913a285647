/*
 * Follows a media file from its bytes to mono 16 kHz floats, checking the stages alone and
 * together: packet decoding, the tolerant WAV reader, resampling, the duration probe, path
 * validation and error mapping. decode_audio_file ties them together: it tries a first route,
 * falls back to the WAV reader or a repair, and answers with 16 kHz samples and their duration. A
 * DecodeGuard goes along with the decoding and carries a byte budget and an optional cancel flag;
 * when the first route stops for either, no fallback is tried. Fake sources play scripted packets
 * and count the calls, which shows how early a decoding stopped.
 */
#include "transcribe/media/media_decoder.h"

#include <atomic>
#include <cmath>
#include <future>
#include <numbers>

#include <gtest/gtest.h>

#include "platform/media/fake_media_source.h"
#include "support/test_env.h"
#include "transcribe/media/fft_resampler.h"
#include "transcribe/media/media_files.h"

namespace quorin::transcribe::media {
namespace {

namespace fs = std::filesystem;
namespace pm = platform::media;
using test::media::sine;
using test::media::WavFormat;
using test::media::write_wav;

// The loop follows the length of left, so right must be at least as long.
std::vector<double> interleave(const std::vector<double>& left, const std::vector<double>& right) {
  std::vector<double> out;
  for (size_t i = 0; i < left.size(); ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

// For amplitudes, not powers: a ratio of 0.01 is -40 dB.
double db(double ratio) { return 20.0 * std::log10(ratio); }

// Upward zero crossings per second over [from, to) of a 16 kHz signal.
double crossing_rate(const std::vector<float>& s, size_t from, size_t to) {
  size_t crossings = 0;
  // Starts one past from, so that the sample before is inside the window. Zero counts as positive,
  // so a wave that lands exactly on zero is still counted once.
  for (size_t i = from + 1; i < to; ++i) crossings += (s[i - 1] < 0.0f && s[i] >= 0.0f) ? 1 : 0;
  return static_cast<double>(crossings) * kTargetRate / static_cast<double>(to - from);
}

// Routes whose fallbacks only count that they were tried.
DecodeRoutes counting_fallbacks(int& tried) {
  // The first route keeps its default. The lambdas hold a reference to tried, so the counter must
  // outlive the routes.
  DecodeRoutes routes;
  routes.wav = [&tried](const std::string&, const DecodeGuard&) -> DecodeResult {
    ++tried;
    return std::unexpected(DecodeError::other("wav"));
  };
  routes.repair = [&tried](const std::string&, const DecodeError&, const DecodeGuard&) -> DecodeResult {
    ++tried;
    return std::unexpected(DecodeError::other("repair"));
  };
  return routes;
}

class MediaDecoderTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return home.home() / name; }

  test::TempHome home;
  test::LogCapture log{logging::Level::Trace};
  // The largest budget and no cancel flag, for the tests that are about neither.
  const DecodeGuard guard{kBudgetCeiling};
};

TEST_F(MediaDecoderTest, StereoIsAveragedAndOtherRatesComeOutAtTheConvertersLengths) {
  struct Case {
    uint32_t rate;
    size_t frames;
    size_t samples;
  };
  // The converter works in whole units, so the lengths differ from the plain ratio: a second at
  // 44.1 kHz gives 16160 samples and one at 48 kHz gives 15818, where the ratio says 16000 for
  // both. The duration is taken from the output, so 16160 samples count as 1.01 s.
  const std::vector<Case> cases = {
      {16000, 16000, 16000}, {44100, 44100, 16160}, {48000, 48000, 15818}, {8000, 1500, 3584}};
  for (const Case& c : cases) {
    // Left at full scale, right silent, as 32-bit floats so that 1.0 is exact.
    const auto path = write_wav(file(fmt::format("lr_{}.wav", c.rate)), WavFormat{c.rate, 2, 32, true},
                                interleave(std::vector<double>(c.frames, 1.0), std::vector<double>(c.frames, 0.0)));
    auto decoded = decode_audio_file(path.string(), guard);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->samples.size(), c.samples) << c.rate;
    EXPECT_DOUBLE_EQ(decoded->duration_secs, static_cast<double>(c.samples) / 16000.0);
    if (c.rate == 16000) {
      // (1.0 + 0.0) / 2 is exactly 0.5, and no converter runs at 16 kHz, so the samples can be
      // compared without a tolerance.
      EXPECT_EQ(decoded->samples, std::vector<float>(16000, 0.5f));
      EXPECT_FALSE(log.contains("重采样: 16000Hz -> 16000Hz"));
    }
  }
  EXPECT_TRUE(log.contains("[解码] 重采样完成: 16000 个采样点, 时长 1.0 秒"));
  EXPECT_TRUE(log.contains("重采样: 8000Hz -> 16000Hz"));
  EXPECT_TRUE(log.contains("重采样完成: 1500 -> 3584 采样点"));
}

TEST(FftResamplerTest, UnitsFollowTheGreatestCommonDivisor) {
  struct Case {
    uint32_t rate;
    size_t unit_in, unit_out;
  };
  // A unit keeps the exact ratio of the two rates. 44100 and 16000 share the divisor 100, which
  // leaves 441 to 160, here doubled to 882 and 320. 48000 leaves 3 to 1, taken 171 times. 44101
  // shares no divisor with 16000, so its unit is a whole second.
  for (const Case& c : std::vector<Case>{
           {44100, 882, 320}, {48000, 513, 171}, {8000, 512, 1024}, {22050, 882, 640}, {44101, 44101, 16000}}) {
    auto r = FftResampler::create(c.rate, 16000, kResampleBlock, kResampleSubBlocks);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->unit_in(), c.unit_in) << c.rate;
    EXPECT_EQ(r->unit_out(), c.unit_out) << c.rate;
    // Integer half: a unit of 171 gives a delay of 85.
    EXPECT_EQ(r->output_delay(), c.unit_out / 2);
  }
  EXPECT_FALSE(FftResampler::create(0, 16000, kResampleBlock, kResampleSubBlocks));
  // A prime rate far above any real one would need a unit of a billion samples.
  EXPECT_FALSE(FftResampler::create(1'000'000'007, 16000, kResampleBlock, kResampleSubBlocks));
}

TEST(ResampleMediaTest, AToneKeepsItsPitchAndLevelAndWhatLiesAboveTheNewNyquistIsRemoved) {
  // 44,056 Hz and 44,101 Hz leave a large prime in the converter's units.
  for (uint32_t rate : {44100u, 48000u, 22050u, 8000u, 96000u, 44056u, 44101u}) {
    const auto in = sine(rate * 3, 440.0, rate, 0.5);
    auto out = resample_media_to_16k(std::vector<float>(in.begin(), in.end()), rate);
    ASSERT_TRUE(out) << out.error().to_string();
    const size_t from = 4000, to = 28000;  // clear of the edges of 3 s
    ASSERT_GE(out->size(), to);
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, which serves as the 0 dB
    // reference.
    EXPECT_NEAR(db(test::media::rms(*out, from, to) / (0.5 / std::sqrt(2.0))), 0.0, 0.5) << rate;
    // The window holds 24000 samples, so one crossing more or less shifts the rate by 16000 /
    // 24000 = 0.67 Hz, still inside the tolerance.
    EXPECT_NEAR(crossing_rate(*out, from, to), 440.0, 1.0) << rate;
  }
  // 10 kHz lies above 8 kHz, half the output rate. Without a filter it would fold back to 6 kHz at
  // full level; -40 dB leaves at most a hundredth of its amplitude.
  const auto high = sine(44100 * 2, 10000.0, 44100, 0.5);
  auto out = resample_media_to_16k(std::vector<float>(high.begin(), high.end()), 44100);
  ASSERT_TRUE(out);
  EXPECT_LE(db(test::media::rms(*out, 4000, 28000) / (0.5 / std::sqrt(2.0))), -40.0);
}

TEST(ResampleMediaTest, ABandLimitedSignalComesOutAsItselfAtTheOutputTimes) {
  // Two tones below 4 kHz, so every rate carries them; the output lags the input by half a
  // unit of input samples, a fraction of an output sample when that half is not whole.
  const auto signal = [](double t) {
    return 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t) + 0.25 * std::sin(2.0 * std::numbers::pi * 3000.0 * t);
  };
  for (uint32_t rate : {44100u, 48000u, 8000u, 22050u, 96000u, 44056u, 44101u}) {
    std::vector<float> in(rate * 4);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(signal(static_cast<double>(i) / rate));
    auto out = resample_media_to_16k(in, rate);
    ASSERT_TRUE(out) << out.error().to_string();
    auto converter = FftResampler::create(rate, kTargetRate, kResampleBlock, kResampleSubBlocks);
    // unit_in() / 2 is an integer division. At 44.1 kHz, 441 / 44100 and 160 / 16000 are both 10
    // ms, so the lag is 0. At 48 kHz, 256 / 48000 less 85 / 16000 leaves 1 / 48000 s, a third of
    // an output sample.
    const double lag = static_cast<double>(converter->unit_in() / 2) / rate -
                       static_cast<double>(converter->output_delay()) / kTargetRate;
    double worst = 0.0;
    // The ends are left out because the signal starts and stops abruptly there. Adding 4000 to j,
    // rather than taking it from size(), avoids an unsigned wrap on a short output.
    for (size_t j = 4000; j + 4000 < out->size(); ++j) {
      worst = std::max(worst, std::abs((*out)[j] - signal(static_cast<double>(j) / kTargetRate - lag)));
    }
    EXPECT_LT(worst, 2e-6) << rate;
  }
}

TEST(ResampleMediaTest, AnUnusableRateFailsTheConverterCreation) {
  auto out = resample_media_to_16k(std::vector<float>(100, 0.1f), 0);
  ASSERT_FALSE(out);
  // What follows the prefix is the converter's own reason, so just the prefix is compared.
  EXPECT_TRUE(out.error().text.starts_with("创建重采样器失败: ")) << out.error().text;
}

TEST(DecodeMemoryBudgetTest, HalfTheMemoryBetweenTheFloorAndTheCeilingButNeverAllOfIt) {
  constexpr uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
  // Pairs of total memory and budget. Half of 3 GiB is taken as it is, and half of 16 GiB is cut
  // to the 2 GiB ceiling. Half of 300 MiB is raised to the 512 MiB floor but then held to the
  // total, which gives 300 MiB. A total of 0 gives the floor and not an empty budget.
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {0, 536870912}, {1 * GiB, 536870912}, {300 * MiB, 314572800}, {3 * GiB, 1610612736}, {16 * GiB, 2147483648}};
  for (const auto& [total, budget] : cases) EXPECT_EQ(decode_memory_budget_for(total, 7), budget) << total;
  test::LogCapture log{logging::Level::Debug};
  // The second argument appears in the log as available but does not lower the result: with 7
  // bytes the budget is still 1.5 GiB.
  decode_memory_budget_for(3 * GiB, 7);
  EXPECT_TRUE(log.contains(
      "解码内存预算计算: total=3221225472 available=7 base=1610612736 target=1610612736 final=1610612736"));
  EXPECT_GE(decode_memory_budget(), kBudgetFloor);
  EXPECT_LE(decode_memory_budget(), kBudgetCeiling);
}

TEST_F(MediaDecoderTest, TheBudgetEndsADecodingAsSoonAsItIsCrossedAndNothingElseIsTried) {
  const auto path = write_wav(file("one_second.wav"), WavFormat{}, sine(16000, 1000.0, 16000, 0.1)).string();
  // The budget counts the bytes of mono floats. 16000 samples take 64000 bytes, which just fits,
  // and 63996 is one sample short. The error carries the size that crossed and the limit.
  for (const auto& route : {decode_media_packets, decode_wav_tolerant}) {
    auto fits = route(path, DecodeGuard{64000});
    ASSERT_TRUE(fits) << fits.error().to_string();
    EXPECT_EQ(fits->samples.size(), 16000u);
    // The buffer never grows past the budget, not even for a moment.
    EXPECT_LE(fits->samples.capacity(), 16000u);
    auto crossed = route(path, DecodeGuard{63996});
    ASSERT_FALSE(crossed);
    EXPECT_EQ(crossed.error(), DecodeError::memory_budget(64000, 63996));
  }

  int other_routes = 0;
  // When the first route fails on the budget its error is final: neither the WAV reader nor the
  // repair may be asked.
  const DecodeRoutes routes = counting_fallbacks(other_routes);
  auto decoded = decode_audio_file(path, DecodeGuard{63996}, routes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(other_routes, 0);
  const CommandError error = decode_error_to_command_error(decoded.error());
  EXPECT_EQ(error.code, 4006);
  EXPECT_EQ(error.error_key, "error.transcribe.resource_limit");
  EXPECT_EQ(error.details, "解码内存预算超限: 64000 bytes > 63996 bytes");
}

TEST_F(MediaDecoderTest, ARateNoRealAudioHasIsRefusedBeforeResampling) {
  // 10 KB declaring 8 Hz would become ten million samples at 16 kHz.
  const auto path = write_wav(file("eight_hertz.wav"), WavFormat{8, 1, 16, false}, std::vector<double>(5000, 0.1));
  auto decoded = decode_audio_file(path.string(), guard);
  ASSERT_FALSE(decoded);
  // The rate is judged before any conversion, so the log has no resampling line for 8 Hz. 4000 Hz
  // itself is accepted.
  EXPECT_EQ(decoded.error(), DecodeError::other("采样率过低: 8Hz（至少 4000Hz）"));
  EXPECT_EQ(decode_error_to_command_error(decoded.error()).code, 4001);
  EXPECT_FALSE(log.contains("重采样: 8Hz"));
}

TEST_F(MediaDecoderTest, TheResamplingIsCountedAgainstTheBudgetBeforeItStarts) {
  // One second at 4 kHz fits the budget as decoded; its 16 kHz output (15,360 samples) does
  // not, and the conversion ends as its output crosses the budget, never past it.
  const auto low = write_wav(file("low.wav"), WavFormat{4000, 1, 16, false}, sine(4000, 440.0, 4000, 0.5)).string();
  // The 4000 decoded samples take 16000 bytes, so it is the output that crosses 40000. The
  // reported size lies above the budget and at most at the 61440 bytes of the full output, because
  // counting stops at the crossing.
  auto crossed = decode_audio_file(low, DecodeGuard{40000});
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().kind, DecodeError::Kind::MemoryBudget);
  EXPECT_GT(crossed.error().bytes, 40000u);
  EXPECT_LE(crossed.error().bytes, 4u * 15360);
  EXPECT_FALSE(log.contains("重采样完成"));
  EXPECT_TRUE(decode_audio_file(low, DecodeGuard{4u * 24000}));

  // A higher rate is converted in its own place: samples that fill the budget still go through.
  const auto high = write_wav(file("high.wav"), WavFormat{48000, 1, 16, false}, sine(48000, 440.0, 48000, 0.5));
  auto fits = decode_audio_file(high.string(), DecodeGuard{4u * 48000});
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->samples.size(), 15818u);
  EXPECT_LE(fits->samples.capacity(), 48000u);
}

TEST_F(MediaDecoderTest, OnlyThe16kHzOutputIsHeldAgainstTheBudget) {
  // A second at 44.1 kHz would take 176,400 bytes as decoded; its 16,160 samples at 16 kHz fit.
  const auto path = write_wav(file("cd.wav"), WavFormat{44100, 2, 16, false},
                              interleave(sine(44100, 440.0, 44100, 0.5), sine(44100, 440.0, 44100, 0.5)));
  auto fits = decode_audio_file(path.string(), DecodeGuard{4u * 20000});
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->samples.size(), 16160u);
  EXPECT_LE(fits->samples.capacity(), 20000u);
  // The same samples as the whole signal converted at once.
  auto whole = decode_media_packets(path.string(), guard);
  ASSERT_TRUE(whole);
  // Compared exactly: converting while decoding must not change a single sample.
  EXPECT_EQ(fits->samples, *resample_media_to_16k(std::move(whole->samples), 44100));

  // One sample less than the output needs. The error names the full 64640 bytes, so the crossing
  // comes with the last of the output.
  auto crossed = decode_audio_file(path.string(), DecodeGuard{4u * 16159});
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error(), DecodeError::memory_budget(4u * 16160, 4u * 16159));
}

TEST_F(MediaDecoderTest, WhenTheFirstRouteFailsAWavGoesToTheWavReaderAndWhatItCannotReadToTheRepair) {
  std::vector<std::string> repaired;
  // The wav route is not replaced, so the real WAV reader runs between the failing first route and
  // the recording repair.
  DecodeRoutes routes;
  routes.first = [](const std::string&, const DecodeGuard&) -> DecodeResult {
    return std::unexpected(DecodeError::other("音频文件解析失败: boom"));
  };
  routes.repair = [&](const std::string& path, const DecodeError& first, const DecodeGuard&) -> DecodeResult {
    repaired.push_back(fs::path(path).filename().string() + " <- " + first.to_string());
    return std::unexpected(DecodeError::other(first.to_string() + " (系统工具修复也失败)"));
  };
  // 24-bit integers and floats both hold these values exactly, so no tolerance is needed.
  const std::vector<double> ramp = {0.5, -0.25, 0.125, -1.0};

  const auto pcm24 = write_wav(file("pcm24.wav"), WavFormat{16000, 1, 24, false}, ramp);
  auto read = decode_audio_file(pcm24.string(), guard, routes);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->samples, (std::vector<float>{0.5f, -0.25f, 0.125f, -1.0f}));
  EXPECT_TRUE(repaired.empty());
  EXPECT_TRUE(log.contains("[解码] FFmpeg 解码失败: 音频文件解析失败: boom"));

  const auto pcm8 = write_wav(file("pcm8.wav"), WavFormat{16000, 1, 8, false}, ramp);
  auto refused = decode_audio_file(pcm8.string(), guard, routes);
  ASSERT_FALSE(refused);
  // The repair is handed the first route's error. What the WAV reader objected to is found in the
  // log alone.
  EXPECT_EQ(refused.error().text, "音频文件解析失败: boom (系统工具修复也失败)");
  EXPECT_TRUE(log.contains("[解码] 容错 WAV 读取器解码失败: 不支持的 WAV 采样格式: Int 8bit，尝试 ffmpeg..."));

  // The WAV reader's own budget failure goes on to the repair as well.
  ASSERT_FALSE(decode_audio_file(pcm24.string(), DecodeGuard{8}, routes));

  // Any other extension goes straight to the repair.
  fs::copy_file(pcm24, file("pcm24.mkv"));
  // The bytes are those of pcm24.wav, which the WAV reader can read; the extension keeps it from
  // being asked.
  ASSERT_FALSE(decode_audio_file(file("pcm24.mkv").string(), guard, routes));
  // The first decoding of pcm24.wav is not in the list, because the WAV reader succeeded. Its
  // entry comes from the run with a budget of 8 bytes, where the four samples need 16.
  EXPECT_EQ(repaired,
            (std::vector<std::string>{"pcm8.wav <- 音频文件解析失败: boom", "pcm24.wav <- 音频文件解析失败: boom",
                                      "pcm24.mkv <- 音频文件解析失败: boom"}));
}

TEST_F(MediaDecoderTest, TheWavReaderReadsWhatTheHeaderGetsWrong) {
  const WavFormat mono{16000, 1, 16, false};
  const std::vector<double> values = {0.5, -0.5, 0.25, 0.0};
  const std::vector<float> expected = {0.5f, -0.5f, 0.25f, 0.0f};
  // RIFF chunks start at even offsets. A reader that skipped the 3 stated bytes and not the pad
  // byte would look for the fmt chunk one byte too early.
  std::string odd_chunk = "LIST";
  test::media::put32(odd_chunk, 3);
  odd_chunk += "abc";
  odd_chunk.push_back('\0');  // the pad byte after an odd size
  const std::string full = test::media::wav_bytes(mono, values);
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Each variant must give the same four samples. A stated size of 0, one beyond the file and one
  // of all ones give way to the bytes that are there, and a single byte at the end is no 16-bit
  // sample.
  const std::vector<Case> cases = {
      {"stated size 0", test::media::wav_bytes(mono, values, 0)},
      {"stated size beyond the file", test::media::wav_bytes(mono, values, 1000)},
      {"streamed size", test::media::wav_bytes(mono, values, 0xFFFFFFFFu)},
      {"odd chunk before fmt", test::media::wav_bytes(mono, values, std::nullopt, odd_chunk)},
      {"last sample cut in half", full + "\x01"},
  };
  for (const Case& c : cases) {
    test::write_text(file("tolerant.wav"), c.bytes);
    auto decoded = decode_wav_tolerant(file("tolerant.wav").string(), guard);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded->samples, expected) << c.name;
    EXPECT_EQ(decoded->sample_rate, 16000u);
  }

  // Frames are averaged; a frame cut off by the end is dropped. 32-bit integers and floats.
  const auto stereo =
      write_wav(file("stereo32.wav"), WavFormat{22050, 2, 32, false}, {1.0 - 1e-9, 0.0, 0.5, 0.25, 0.5});
  // The first value stays just under 1.0, since 2^31 is one more than a signed 32-bit sample can
  // hold. The five values make two frames, (1 + 0) / 2 = 0.5 and (0.5 + 0.25) / 2 = 0.375; the
  // fifth has no partner.
  auto averaged = decode_wav_tolerant(stereo.string(), guard);
  ASSERT_TRUE(averaged) << averaged.error().to_string();
  ASSERT_EQ(averaged->samples.size(), 2u);
  EXPECT_NEAR(averaged->samples[0], 0.5f, 1e-6);
  EXPECT_NEAR(averaged->samples[1], 0.375f, 1e-6);
  // The reader keeps the file's own rate, so its result may still need converting.
  EXPECT_EQ(averaged->sample_rate, 22050u);
  const auto floats = write_wav(file("float.wav"), WavFormat{16000, 1, 32, true}, {0.75, -2.0});
  // Float samples beyond full scale come out as they are: -2.0 is not clipped to -1.0.
  EXPECT_EQ(decode_wav_tolerant(floats.string(), guard)->samples, (std::vector<float>{0.75f, -2.0f}));
}

TEST_F(MediaDecoderTest, TheWavReaderNamesWhatItCannotRead) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // In turn: a header without a channel to average, a sample width that is not read, a valid
  // header without samples, and bytes that are no WAV at all.
  const std::vector<Case> cases = {
      {"zero.wav", test::media::wav_bytes(WavFormat{16000, 0, 16, false}, {}), "WAV 声道数无效（0）"},
      {"f64.wav", test::media::wav_bytes(WavFormat{16000, 1, 64, true}, {0.5}), "不支持的 WAV 采样格式: Float 64bit"},
      {"empty.wav", test::media::wav_bytes(WavFormat{}, {}), "解码后音频为空"},
      {"text.wav", "hello", "WAV 读取器打开文件失败: 不是 RIFF/WAVE 文件"},
  };
  for (const Case& c : cases) {
    test::write_text(file(c.name), c.bytes);
    auto decoded = decode_wav_tolerant(file(c.name).string(), guard);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().text, c.error);
  }
  auto missing = decode_wav_tolerant(file("missing.wav").string(), guard);
  ASSERT_FALSE(missing);
  // The rest of the text is the system's reason, so just its beginning is compared.
  EXPECT_TRUE(missing.error().text.starts_with("WAV 读取器打开文件失败: No such file")) << missing.error().text;
}

// The samples are interleaved: four values with two channels are two frames.
pm::DecodedBuffer buffer(std::vector<float> interleaved, uint32_t channels = 1, uint32_t rate = 16000) {
  return pm::DecodedBuffer{std::move(interleaved), channels, rate};
}

TEST(DecodeSourcePacketsTest, ABadPacketIsSkippedAReadErrorEndsTheDecodingWithWhatItHas) {
  test::LogCapture log{logging::Level::Trace};
  pm::FakeMediaSource source(pm::AudioTrack{16000, {}, {}}, {},
                             {buffer({0.1f, 0.3f, 0.5f, 0.7f}, 2), pm::PacketError{"bad packet"},
                              buffer({0.2f, 0.4f}, 2), pm::ReadError{"I/O error"}, buffer({0.9f})});
  auto decoded = decode_source_packets(source, DecodeGuard{kBudgetCeiling});
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  // The frames average to (0.1 + 0.3) / 2 = 0.2, then 0.6 and, after the bad packet, 0.3. The read
  // error is the fourth step and ends the input without failing the decoding, so the 0.9 behind it
  // is never asked for.
  EXPECT_EQ(decoded->samples, (std::vector<float>{0.2f, 0.6f, 0.3f}));
  EXPECT_EQ(decoded->sample_rate, 16000u);
  EXPECT_EQ(source.decode_calls(), 4u);
  EXPECT_TRUE(log.contains("解码错误: bad packet"));
  EXPECT_TRUE(log.contains("读取数据包错误: I/O error"));
  // The scripted track states no channel count; the 2 comes from the decoded buffers.
  EXPECT_TRUE(log.contains("音频轨道: 采样率=16000Hz, 声道数=2"));
}

TEST(DecodeSourcePacketsTest, FailuresOfTheTrackTheDecoderAndTheOutput) {
  struct Case {
    pm::AudioTrack track;
    std::vector<pm::DecodeStep> steps;
    std::optional<std::string> decoder_error;
    std::string error;
  };
  // A rate of 0 is refused even though a good buffer is waiting. Single bad packets are skipped,
  // but a stream with nothing else ends as empty audio, which is an error.
  const std::vector<Case> cases = {
      {pm::AudioTrack{0, {}, {}}, {buffer({0.1f})}, std::nullopt, "无法获取采样率"},
      {pm::AudioTrack{16000, {}, {}}, {}, std::string("Decoder not found"), "无法创建解码器: Decoder not found"},
      {pm::AudioTrack{16000, {}, {}}, {pm::PacketError{"x"}, pm::PacketError{"y"}}, std::nullopt, "解码后音频为空"},
  };
  for (const Case& c : cases) {
    pm::FakeMediaSource source(c.track, {}, c.steps, c.decoder_error);
    auto decoded = decode_source_packets(source, DecodeGuard{kBudgetCeiling});
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), DecodeError::other(c.error));
  }
}

TEST(DecodeSourcePacketsTest, TheBufferNeverGrowsPastTheBudget) {
  // No stated length: the buffer grows as buffers come, mono and stereo alike.
  for (uint32_t channels : {1u, 2u}) {
    std::vector<pm::DecodeStep> steps;
    for (int i = 0; i < 7; ++i) steps.push_back(buffer(std::vector<float>(10 * channels, 0.1f), channels));
    pm::FakeMediaSource source(pm::AudioTrack{16000, {}, {}}, {}, steps);
    // Seven buffers of ten frames make 70 mono samples, exactly 280 bytes. Plain doubling from 10
    // would reach a capacity of 80 and pass the budget, so the growth has to be held to it. Stereo
    // is counted after averaging, so it fits as well.
    auto decoded = decode_source_packets(source, DecodeGuard{280});
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->samples.size(), 70u);
    EXPECT_LE(decoded->samples.capacity(), 70u) << channels;
  }
  // A stated length that fits is taken as it is, without room beyond the budget.
  pm::FakeMediaSource stated(pm::AudioTrack{16000, {}, 70}, {}, {buffer(std::vector<float>(70, 0.1f))});
  auto decoded = decode_source_packets(stated, DecodeGuard{280});
  ASSERT_TRUE(decoded);
  EXPECT_LE(decoded->samples.capacity(), 70u);
}

TEST(DecodeSourcePacketsTest, TheBudgetIsTestedBeforeEveryBufferAndTheDecodedRateWins) {
  pm::FakeMediaSource over(pm::AudioTrack{16000, {}, {}}, {},
                           {buffer(std::vector<float>(10, 0.1f)), buffer(std::vector<float>(10, 0.1f)),
                            buffer(std::vector<float>(10, 0.1f))});
  // 60 bytes hold 15 samples. The first buffer takes 40 bytes, the second would make it 80, which
  // is the size in the error, and the third is not decoded.
  auto crossed = decode_source_packets(over, DecodeGuard{60});
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error(), DecodeError::memory_budget(80, 60));
  EXPECT_EQ(over.decode_calls(), 2u);

  // HE-AAC: the container says 24 kHz, the decoder gives 48 kHz.
  pm::FakeMediaSource he_aac(pm::AudioTrack{24000, {}, {}}, {}, {buffer({0.1f, 0.2f}, 1, 48000)});
  auto decoded = decode_source_packets(he_aac, DecodeGuard{kBudgetCeiling});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sample_rate, 48000u);
}

// Mono buffers of uneven sizes (a frame, a codec's frame, more than a block) from a signal.
std::vector<pm::DecodeStep> uneven_buffers(const std::vector<float>& mono, uint32_t channels, uint32_t rate) {
  const std::vector<size_t> sizes = {1, 1152, 777, 4096, 1023, 1025, 2};
  std::vector<pm::DecodeStep> steps;
  for (size_t at = 0, i = 0; at < mono.size(); ++i) {
    // The sizes repeat in a cycle, and the last piece is cut to what is left of the signal.
    const size_t n = std::min(sizes[i % sizes.size()], mono.size() - at);
    std::vector<float> frames;
    // Each sample is copied to every channel, so averaging a frame gives it back unchanged and one
    // mono signal can serve as the expectation for stereo too.
    for (size_t f = at; f < at + n; ++f) frames.insert(frames.end(), channels, mono[f]);
    steps.push_back(buffer(std::move(frames), channels, rate));
    at += n;
  }
  return steps;
}

TEST(DecodeSourceTo16kTest, ConvertingBufferByBufferGivesTheSamplesOfTheWholeSignal) {
  struct Case {
    uint32_t stated_rate, decoded_rate, channels;
    size_t frames;
    std::optional<uint64_t> stated_frames;
  };
  // The 44.1 kHz and 8 kHz lengths end inside a unit, so the tail is compared as well: 1500
  // samples at 8 kHz are two units of 512 and 476 more.
  const std::vector<Case> cases = {
      {44100, 44100, 2, 44100 * 2 + 17, 44100 * 2 + 17},
      {48000, 48000, 1, 30000, std::nullopt},
      {8000, 8000, 2, 1500, 1500},
      {16000, 16000, 1, 5000, 5000},    // passed through as it is
      {24000, 48000, 2, 20000, 10000},  // HE-AAC: the decoded rate wins
      {44101, 44101, 1, 50000, 50000},  // a unit longer than a block
  };
  for (const Case& c : cases) {
    const auto tone = sine(c.frames, 440.0, c.decoded_rate, 0.5);
    const std::vector<float> mono(tone.begin(), tone.end());
    pm::FakeMediaSource source(pm::AudioTrack{c.stated_rate, {}, c.stated_frames}, {},
                               uneven_buffers(mono, c.channels, c.decoded_rate));
    auto decoded = decode_source_to_16k(source, DecodeGuard{kBudgetCeiling});
    ASSERT_TRUE(decoded) << c.decoded_rate << ": " << decoded.error().to_string();
    EXPECT_EQ(decoded->sample_rate, kTargetRate);
    auto whole = resample_media_to_16k(mono, c.decoded_rate);
    ASSERT_TRUE(whole);
    // Exact equality, since the places where the buffers are cut must not show in the output.
    EXPECT_EQ(decoded->samples, *whole) << c.decoded_rate;
  }
}

TEST(DecodeSourceTo16kTest, TheBudgetRateAndCancelEndTheDecodingEarly) {
  const std::vector<float> second(44100, 0.1f);
  // No stated length: the output is counted as it comes, and the buffer never outgrows the budget.
  const auto steps = uneven_buffers(second, 1, 44100);
  // 40000 bytes are too few, and 64640 are exactly the 16160 samples of the output.
  for (const uint64_t budget : {4u * 10000, 4u * 16160}) {
    pm::FakeMediaSource source(pm::AudioTrack{44100, {}, {}}, {}, steps);
    auto decoded = decode_source_to_16k(source, DecodeGuard{budget});
    if (budget < 4u * 16160) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().kind, DecodeError::Kind::MemoryBudget);
      EXPECT_GT(decoded.error().bytes, budget);
      // The count may pass the budget by less than 1024 samples, as output is added in portions
      // and not sample by sample.
      EXPECT_LT(decoded.error().bytes, budget + 4 * 1024);
      EXPECT_LT(source.decode_calls(), steps.size());
    } else {
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(decoded->samples.size(), 16160u);
      EXPECT_LE(decoded->samples.capacity(), 16160u);
    }
  }
  // A header can overstate the length: a stated hour over the budget refuses nothing while
  // the real second fits, and a stated second does not let a longer file past the budget.
  pm::FakeMediaSource overstated(pm::AudioTrack{44100, {}, 44100 * 3600}, {}, uneven_buffers(second, 1, 44100));
  // 59 s of output is far less than the stated hour would need, so a refusal based on the header
  // alone would fail here.
  auto fits = decode_source_to_16k(overstated, DecodeGuard{4u * 16000 * 59});
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->samples.size(), 16160u);
  std::vector<pm::DecodeStep> minute;
  for (int i = 0; i < 60; ++i) minute.push_back(buffer(second, 1, 44100));
  pm::FakeMediaSource understated(pm::AudioTrack{44100, {}, 44100}, {}, minute);
  // The budget holds half of the real minute, so the refusal must come midway, before all 60
  // buffers are decoded.
  auto refused = decode_source_to_16k(understated, DecodeGuard{4u * 16000 * 30});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DecodeError::Kind::MemoryBudget);
  EXPECT_LT(understated.decode_calls(), minute.size());

  // A rate too low for any recording stops at the first buffer and is answered as it is.
  pm::FakeMediaSource low(pm::AudioTrack{8, {}, {}}, {}, {buffer({0.1f, 0.2f}, 1, 8), buffer({0.3f}, 1, 8)});
  auto answered = decode_source_to_16k(low, DecodeGuard{kBudgetCeiling});
  ASSERT_TRUE(answered);
  // This is a success without samples, so a caller has to look at the rate before it takes the
  // result for audio.
  EXPECT_TRUE(answered->samples.empty());
  EXPECT_EQ(answered->sample_rate, 8u);
  EXPECT_EQ(low.decode_calls(), 1u);

  std::atomic<bool> cancel{true};
  pm::FakeMediaSource cancelled(pm::AudioTrack{44100, {}, {}}, {}, uneven_buffers(second, 1, 44100));
  // The guard keeps the address of the flag, so the flag must outlive the decoding. It is read
  // before the first buffer is asked for, which is why no call is counted.
  auto stopped = decode_source_to_16k(cancelled, DecodeGuard{kBudgetCeiling, &cancel});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), DecodeError::cancelled());
  EXPECT_EQ(cancelled.decode_calls(), 0u);
}

// A long file whose third buffer waits until the other thread has asked for the cancel, as
// a user does while it decodes.
class CancelledWhileDecoding final : public pm::MediaSource {
 public:
  const pm::AudioTrack& audio_track() const override { return track_; }
  pm::ScanStep next_packet() override { return pm::EndOfInput{}; }
  std::expected<void, std::string> open_decoder() override { return {}; }
  // The third call announces itself and then blocks until the test lets it go on, so the cancel
  // arrives in the middle of a decoding without any reliance on timing. A promise can be set once,
  // so each decoding needs a new source.
  pm::DecodeStep decode_next() override {
    if (++calls == 3) {
      reached.set_value();
      resume.get_future().wait();
    }
    // Bounds the input: a decoder that ignored the flag would reach the end and fail the test, not
    // run on for ever.
    if (calls > 1000) return pm::EndOfInput{};
    return buffer(std::vector<float>(160, 0.1f));
  }

  // Needs no atomic, because the test reads it after get() has joined up with the decoding thread.
  size_t calls = 0;
  std::promise<void> reached;
  std::promise<void> resume;

 private:
  pm::AudioTrack track_{16000, {}, {}};
};

TEST(DecodeSourcePacketsTest, ACancelFromAnotherThreadEndsTheDecodingAtTheNextBuffer) {
  // At the decoded rate, and converted to 16 kHz as it decodes.
  for (const auto& route : {decode_source_packets, decode_source_to_16k}) {
    CancelledWhileDecoding source;
    std::atomic<bool> cancel{false};
    std::future<void> reached = source.reached.get_future();
    // The async policy is required. A deferred task would not start before get(), and the wait for
    // reached would never end.
    auto decoding = std::async(std::launch::async, [&] { return route(source, DecodeGuard{kBudgetCeiling, &cancel}); });
    reached.wait();
    // The flag is set before the third buffer is released, so the decoder can see it as soon as
    // that buffer returns. A fourth call would mean that it was not checked in between.
    cancel.store(true);
    source.resume.set_value();
    auto decoded = decoding.get();
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), DecodeError::cancelled());
    EXPECT_EQ(source.calls, 3u);
  }
}

TEST_F(MediaDecoderTest, ACancelledDecodingTriesNoOtherRouteAndIsNoDecodingFailure) {
  const auto path = write_wav(file("cancel.wav"), WavFormat{44100, 1, 16, false}, sine(44100, 440.0, 44100, 0.5));
  std::atomic<bool> cancel{true};
  const DecodeGuard cancelled{kBudgetCeiling, &cancel};
  // The file is complete and readable, so the flag alone accounts for the failure of both routes.
  for (const auto& route : {decode_media_packets, decode_wav_tolerant}) {
    auto decoded = route(path.string(), cancelled);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), DecodeError::cancelled());
  }
  int other_routes = 0;
  const DecodeRoutes routes = counting_fallbacks(other_routes);
  auto decoded = decode_audio_file(path.string(), cancelled, routes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), DecodeError::cancelled());
  EXPECT_EQ(other_routes, 0);
  // A cancel maps to the plain cancel message and not to code 4001, so stopping a job is not
  // reported as a bad file.
  EXPECT_EQ(decode_error_to_command_error(decoded.error()), CommandError::unknown("转录已取消"));
}

TEST(ProbeSourceDurationTest, FromTheLastPacketElseFromTheStatedFrames) {
  const pm::TimeBase cd{1, 44100};
  struct Case {
    pm::AudioTrack track;
    std::vector<pm::ScanStep> packets;
    std::expected<double, std::string> duration;
  };
  // A packet ends at its start plus its length, and the greatest end counts: 439848 + 1152 =
  // 441000 ticks of 1/44100 s are 10 s, although the packet after it ends at 1010.
  const std::vector<Case> cases = {
      {{44100, cd, {}}, {pm::PacketTiming{0, 1152}, pm::PacketTiming{439848, 1152}, pm::PacketTiming{1000, 10}}, 10.0},
      {{16000, {}, 160000}, {}, 10.0},
      {{16000, cd, 160000}, {}, 10.0},  // no packet: the stated frames
      {{16000, {}, {}}, {}, std::unexpected(std::string("无法从媒体元数据推断音频时长"))},
      {{16000, cd, {}}, {pm::PacketTiming{0, 0}}, std::unexpected(std::string("无法从媒体元数据推断音频时长"))},
      {{16000, cd, 160000},
       {pm::PacketTiming{0, 10}, pm::ReadError{"boom"}},
       std::unexpected(std::string("读取媒体包失败: boom"))},
  };
  for (const Case& c : cases) {
    pm::FakeMediaSource source(c.track, c.packets, {});
    // A packet that ends at 0 gives no duration. A read error is returned even where the track
    // states 160000 frames, so the stated length does not cover up a failed scan.
    EXPECT_EQ(probe_source_duration(source), c.duration);
  }
}

TEST_F(MediaDecoderTest, EveryAcceptedContainerDecodesItsFirstAudioTrack) {
  // Loops over the accepted extensions themselves, so adding one also calls for a bursts fixture
  // of that type.
  for (std::string_view ext : kSupportedExtensions) {
    const auto path = test::media::media_fixture("bursts." + std::string(ext)).string();
    auto decoded = decode_audio_file(path, guard);
    ASSERT_TRUE(decoded) << ext << ": " << decoded.error().to_string();
    // Lossy codecs pad the signal, so the length is allowed 0.2 s either way.
    EXPECT_NEAR(decoded->duration_secs, 5.0, 0.2) << ext;
    // The windows keep clear of the edges, where lossy codecs smear the tone: 0.2 to 0.8 s and 3.2
    // to 3.8 s for the bursts, 1.5 to 2.5 s for the silence.
    const auto& s = decoded->samples;
    // The two bursts of amplitude 0.1 (RMS 0.07) and the silence between them.
    EXPECT_GT(test::media::rms(s, 3200, 12800), 0.05) << ext;
    EXPECT_GT(test::media::rms(s, 51200, 60800), 0.05) << ext;
    EXPECT_LT(test::media::rms(s, 24000, 40000), 0.005) << ext;
    auto probed = probe_media_duration(path);
    ASSERT_TRUE(probed) << ext << ": " << probed.error();
    EXPECT_NEAR(*probed, 5.0, 0.2) << ext;
  }
}

TEST_F(MediaDecoderTest, TheFirstRouteNamesWhatItCannotOpen) {
  // The body of the fmt chunk begins at byte 20, so 30 bytes end inside it.
  test::write_text(file("cut.wav"), test::media::wav_bytes(WavFormat{}, {}).substr(0, 30));
  auto cut = decode_media_packets(file("cut.wav").string(), guard);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "音频文件头损坏或不完整: Invalid data found when processing input");

  test::write_text(file("text.mp3"), "hello, this is not sound\n");
  auto text = decode_media_packets(file("text.mp3").string(), guard);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text.starts_with("音频文件解析失败: ")) << text.error().text;

  // A concat list names another file; its demuxer is not among the accepted ones.
  const auto real = write_wav(file("real.wav"), WavFormat{}, sine(1600, 1000.0, 16000, 0.1));
  test::write_text(file("list.wav"), "ffconcat version 1.0\nfile '" + real.string() + "'\n");
  auto list = decode_media_packets(file("list.wav").string(), guard);
  ASSERT_FALSE(list);
  // The file named in the list exists, so it is the list that is refused and not its target.
  EXPECT_EQ(list.error().text, "音频文件解析失败: Invalid argument");

  auto missing = decode_media_packets(file("missing.flac").string(), guard);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            fmt::format("无法打开文件 {}: No such file or directory (os error 2)", file("missing.flac").string()));

  // The probe reports a file it cannot open as a plain string, not as a DecodeError.
  auto no_file = probe_media_duration(file("missing.flac").string());
  ASSERT_FALSE(no_file);
  EXPECT_TRUE(no_file.error().starts_with("无法打开文件 ")) << no_file.error();
}

TEST_F(MediaDecoderTest, ValidationChecksThePathFirstThenItsExtension) {
  EXPECT_EQ(validate_media_file("/no/such.wav").error(),
            CommandError::make(5010, "error.file.not_found", "文件不存在").with_details("/no/such.wav"));
  EXPECT_EQ(validate_media_file("/no/such.txt").error().code, 5010);
  // A name cut short by a NUL would name another, existing file.
  test::write_text(file("real"), "x");
  const std::string cut = file("real").string() + std::string(1, '\0') + ".wav";
  EXPECT_EQ(validate_media_file(cut).error().details, cut);
  for (const char* name : {"notes.txt", "README", "Talk.MP3", "clip.webm"}) test::write_text(file(name), "x");
  fs::create_directories(file("folder.wav"));
  EXPECT_EQ(validate_media_file(file("notes.txt").string()).error(),
            CommandError::make(5011, "error.file.unsupported_format", "不支持的文件格式: .txt"));
  // Without an extension the message ends in the bare dot.
  EXPECT_EQ(validate_media_file(file("README").string()).error().message, "不支持的文件格式: .");
  EXPECT_TRUE(validate_media_file(file("Talk.MP3").string()));
  EXPECT_TRUE(validate_media_file(file("clip.webm").string()));
  // Existence and extension are all that is checked, so a folder passes too.
  EXPECT_TRUE(validate_media_file(file("folder.wav").string()));
}

TEST(MediaExtensionTest, TheLastDotOfTheFileNameLowerCased) {
  // A leading dot starts a hidden name and no extension, a dot in a folder name does not count,
  // and a trailing slash is ignored. Lower-casing goes beyond ASCII, as in ÖGG, and an extension
  // that is not valid UTF-8 counts as none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.WAV", "wav"}, {"a.b.Mp4", "mp4"},  {".bashrc", ""},     {"dir/.hidden", ""},
      {"x.", ""},         {"README", ""},      {"dir.wav/", "wav"}, {"a.d/README", ""},
      {"..", ""},         {"Lied.ÖGG", "ögg"}, {"bad.\xff", ""},    {"/tmp/a b;c.MKV", "mkv"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(media_extension(path), ext) << path;
}

TEST(DecodeErrorTest, TextFormsAndCommandErrors) {
  const DecodeError budget = DecodeError::memory_budget(8, 4);
  EXPECT_EQ(budget.to_string(), "解码内存预算超限: 8 bytes > 4 bytes");
  EXPECT_EQ(decode_error_to_command_error(budget), CommandError::resource_limit("解码内存预算超限: 8 bytes > 4 bytes"));
  // The message is a general one under code 4001, and the decoder's own text moves to the details.
  const CommandError other = decode_error_to_command_error(DecodeError::other("未找到音频轨道"));
  EXPECT_EQ(other.code, 4001);
  EXPECT_EQ(other.message, "音频解码失败，请检查文件格式是否正确");
  EXPECT_EQ(other.details, "未找到音频轨道");
}

}  // namespace
}  // namespace quorin::transcribe::media
