/*
 * Stores dictations as a data set: one 16-bit mono WAV file per recording and one JSON line in an
 * index. save_dataset_sample checks the switch, creates the folder, writes the WAV under a fresh
 * name and appends the index line only after the WAV is complete, so no line names a file whose
 * writing failed. write_dataset_wav uses the same WAV writer but replaces whatever is at the given
 * path. The low-level writer returns errno values, which its callers turn into messages.
 */
#include "transcribe/dataset_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"

namespace quorin::transcribe {
namespace {

constexpr const char* kTarget = "quorin_lib::transcribe";
constexpr size_t kHeaderBytes = 44;
// Samples converted and written per write call.
constexpr size_t kChunkSamples = 8192;

// Writes all bytes at `offset` (or at the current position when negative); 0 or the errno.
int write_all(int fd, const char* data, size_t size, off_t offset = -1) {
  // A write may accept fewer bytes than asked, so the loop goes on with the rest until nothing is
  // left.
  while (size > 0) {
    const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress without an error would repeat for ever, so it counts as an I/O error.
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
    // pwrite does not move the file position, so the offset has to be advanced by hand.
    if (offset >= 0) offset += n;
  }
  return 0;
}

// Low byte first, as RIFF requires, whatever the byte order of the machine.
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
  // Shifts of 0, 8, 16 and 24 put the low byte first: 0x12345678 becomes 78 56 34 12.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string le_u32(uint32_t v) {
  std::string out;
  put_u32(out, v);
  return out;
}

std::string wav_header(uint32_t sample_rate, uint32_t data_bytes) {
  std::string h;
  h.reserve(kHeaderBytes);
  h += "RIFF";
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 header bytes plus the
  // data.
  put_u32(h, 36 + data_bytes);
  h += "WAVE";
  h += "fmt ";
  put_u32(h, 16);
  put_u16(h, 1);  // PCM
  put_u16(h, 1);  // mono
  put_u32(h, sample_rate);
  // Two bytes per sample, so 16000 Hz gives 32000. The rate limit in fits_in_wav keeps this
  // product within 32 bits.
  put_u32(h, sample_rate * 2);  // byte rate
  put_u16(h, 2);                // block align
  put_u16(h, 16);
  h += "data";
  put_u32(h, data_bytes);
  return h;
}

// The stamp has a resolution of one second, which is why create_wav_file needs suffixes.
std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(buf, n);
}

struct NewWav {
  std::string name;
  UniqueFd fd;
};

// Creates this second's recording file, never one that exists: a name another recording
// holds, or takes at this very moment, is passed over for "_1", then "_2", and so on.
std::expected<NewWav, std::string> create_wav_file(const std::filesystem::path& dir) {
  const std::string stamp = local_time_stamp();
  std::string name = stamp + ".wav";
  for (int n = 1;; ++n) {
    // O_EXCL makes the test for an existing file and its creation a single step, so two writers
    // cannot get the same name.
    UniqueFd fd(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.valid()) return NewWav{std::move(name), std::move(fd)};
    // Only a taken name is worth another try; a different error, such as a missing folder, would
    // come back for every name and the loop would not end.
    if (errno != EEXIST) return std::unexpected(fmt::format("创建 WAV 文件失败: {}", io_error_text(errno)));
    name = fmt::format("{}_{}.wav", stamp, n);
  }
}

// The whole WAV file into `fd`, which is open for writing at its start; closes it.
std::expected<void, std::string> write_wav(UniqueFd fd, std::span<const float> samples, uint32_t sample_rate) {
  const uint64_t data_bytes = 2 * static_cast<uint64_t>(samples.size());
  // The sizes stay 0 while samples are written and are filled in at the end.
  const std::string placeholder = wav_header(sample_rate, 0);
  if (int err = write_all(fd.get(), placeholder.data(), placeholder.size())) {
    return std::unexpected(fmt::format("创建 WAV 文件失败: {}", io_error_text(err)));
  }

  std::vector<char> chunk;
  chunk.reserve(kChunkSamples * 2);
  for (size_t i = 0; i < samples.size(); i += kChunkSamples) {
    chunk.clear();
    const size_t end = std::min(samples.size(), i + kChunkSamples);
    for (size_t k = i; k < end; ++k) {
      // The cast to unsigned keeps the two's complement bits, so -1 becomes 0xFFFF and is stored
      // as FF FF.
      const auto v = static_cast<uint16_t>(to_pcm16(samples[k]));
      chunk.push_back(static_cast<char>(v & 0xff));
      chunk.push_back(static_cast<char>(v >> 8));
    }
    if (int err = write_all(fd.get(), chunk.data(), chunk.size())) {
      return std::unexpected(fmt::format("写入 WAV 样本失败: {}", io_error_text(err)));
    }
  }

  // These casts lose nothing because both callers test fits_in_wav first. One second at 16000 Hz
  // has 32000 data bytes and a RIFF size of 32036.
  const std::string riff_size = le_u32(static_cast<uint32_t>(36 + data_bytes));
  const std::string data_size = le_u32(static_cast<uint32_t>(data_bytes));
  // Offset 4 is the RIFF size and offset 40 the data size, the last field of the 44-byte header.
  int err = write_all(fd.get(), riff_size.data(), riff_size.size(), 4);
  if (err == 0) err = write_all(fd.get(), data_size.data(), data_size.size(), 40);
  // The result of closing counts too, since some file systems report a failed write only then.
  if (err == 0) err = fd.close();
  if (err != 0) return std::unexpected(fmt::format("完成 WAV 写入失败: {}", io_error_text(err)));
  return {};
}

// The RIFF size field holds 36 plus the data bytes; a longer recording would wrap it and
// leave a file that reads as a few seconds of noise.
bool fits_in_wav(std::span<const float> samples, uint32_t sample_rate) {
  // Computed in 64 bits so that the test itself cannot wrap. The longest recording that passes has
  // 2147483629 samples, about 37 hours at 16000 Hz.
  const uint64_t data_bytes = 2 * static_cast<uint64_t>(samples.size());
  return data_bytes + 36 <= std::numeric_limits<uint32_t>::max() &&
         sample_rate <= std::numeric_limits<uint32_t>::max() / 2;
}

// <app data>/dataset.
std::expected<std::filesystem::path, std::string> dataset_path() {
  auto data = app_data_dir();
  if (!data) return std::unexpected(fmt::format("获取应用数据目录失败: {}", data.error()));
  return *data / kDatasetFolder;
}

}  // namespace

std::expected<std::filesystem::path, std::string> dataset_dir(AppHandle&) { return dataset_path(); }

int16_t to_pcm16(float sample) {
  // Needed because fmax ignores a NaN operand: without this test NaN would come out as -32768, a
  // full-scale click.
  if (std::isnan(sample)) return 0;
  // Limited before the cast, as converting an out-of-range float to an integer is undefined. 0.5
  // scales to 16383.5 and becomes 16383; -1 becomes -32767, and -1.5 is held at -32768.
  const float scaled = std::fmin(32767.0f, std::fmax(-32768.0f, sample * 32767.0f));
  return static_cast<int16_t>(scaled);
}

std::expected<void, std::string> write_dataset_wav(const std::filesystem::path& path, std::span<const float> samples,
                                                   uint32_t sample_rate) {
  // Tested before opening, because O_TRUNC would already have emptied an existing file.
  if (!fits_in_wav(samples, sample_rate))
    return std::unexpected(fmt::format("创建 WAV 文件失败: {}", io_error_text(EFBIG)));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(fmt::format("创建 WAV 文件失败: {}", io_error_text(errno)));
  return write_wav(std::move(fd), samples, sample_rate);
}

std::string dataset_line(std::string_view audio, std::string_view raw_text, std::string_view text) {
  Json line = Json::object();
  line["audio"] = std::string(audio);
  line["raw_text"] = std::string(raw_text);
  line["text"] = std::string(text);
  // JSON escapes line feeds inside strings, so a text of several lines still takes a single line
  // of the index.
  return to_compact_json(line);
}

void save_dataset_sample(const AppState& state, std::span<const float> samples, uint32_t sample_rate,
                         std::string_view text, std::string_view raw_text) {
  if (!state.save_dataset.get()) return;

  auto dir = dataset_path();
  if (!dir) {
    logging::error(kTarget, fmt::format("[数据集] 获取目录失败: {}", dir.error()));
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    logging::error(kTarget, fmt::format("[数据集] 创建目录失败: {}", io_error_text(ec)));
    return;
  }

  std::expected<void, std::string> written;
  std::string wav_name;
  // Tested before a name is claimed, so an oversized recording leaves no empty file.
  if (!fits_in_wav(samples, sample_rate)) {
    written = std::unexpected(fmt::format("创建 WAV 文件失败: {}", io_error_text(EFBIG)));
  } else if (auto created = create_wav_file(*dir); !created) {
    written = std::unexpected(created.error());
  } else {
    wav_name = std::move(created->name);
    written = write_wav(std::move(created->fd), samples, sample_rate);
  }
  if (!written) {
    logging::error(kTarget, fmt::format("[数据集] 保存 WAV 失败: {}", written.error()));
    return;
  }

  // The line and its feed go out from one buffer, and O_APPEND places the write at the current end
  // of the index, so earlier lines are kept.
  const std::string line = dataset_line(wav_name, raw_text, text) + "\n";
  const auto index = *dir / kDatasetIndexFile;
  UniqueFd fd(::open(index.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    logging::error(kTarget, fmt::format("[数据集] 打开 JSONL 文件失败: {}", io_error_text(errno)));
    return;
  }
  int err = write_all(fd.get(), line.data(), line.size());
  if (err == 0) err = fd.close();
  if (err != 0) {
    logging::error(kTarget, fmt::format("[数据集] 写入 JSONL 失败: {}", io_error_text(err)));
    return;
  }
  logging::debug(kTarget, fmt::format("[数据集] 已保存: {}", wav_name));
}

}  // namespace quorin::transcribe
