/*
 * Opens a RIFF/WAVE file, walks its chunks up to the sample data and hands the samples out as
 * 32-bit integers or floats. WavReader::open leaves the file offset at the first data byte and
 * records the header, the bytes left and the bytes per sample. read_int and read_float both draw
 * on next_bytes, which reads on from there into one shared buffer and counts the remaining bytes
 * down. Nothing seeks back, so an opened reader goes through its samples once.
 */
#include "platform/media/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace quorin::platform::media {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or more
  // shifted by 24 would land in the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly `size` bytes; false at the end of the file.
std::expected<bool, std::string> read_exact(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Seeking beyond the end of a regular file succeeds, so a chunk with an overlong size shows up
// only at the next read, which finds no further chunk header.
std::expected<void, std::string> skip(int fd, uint64_t bytes) {
  if (::lseek(fd, static_cast<off_t>(bytes), SEEK_CUR) < 0) return std::unexpected(io_error_text(errno));
  return {};
}

}  // namespace

std::expected<std::unique_ptr<WavReader>, std::string> WavReader::open(const std::filesystem::path& path) {
  std::unique_ptr<WavReader> reader(new WavReader());
  UniqueFd& fd = reader->fd_;
  // Opened without waiting, so a FIFO cannot hold the reader; then refused.
  fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(io_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("不是普通文件"));
  const auto file_size = static_cast<uint64_t>(st.st_size);

  std::array<uint8_t, 12> riff{};
  auto got = read_exact(fd.get(), riff.data(), riff.size());
  if (!got) return std::unexpected(got.error());
  const bool riff_tag = std::memcmp(riff.data(), "RIFF", 4) == 0 || std::memcmp(riff.data(), "RF64", 4) == 0;
  if (!*got || !riff_tag || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(std::string("不是 RIFF/WAVE 文件"));
  }

  // Follows the file offset through each read and skip, so that the bytes left for the data chunk
  // can be worked out from the file size.
  uint64_t position = riff.size();
  std::optional<WavHeader> format;
  for (;;) {
    std::array<uint8_t, 8> chunk{};
    got = read_exact(fd.get(), chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(std::string(format ? "缺少 data 块" : "缺少 fmt 块"));
    position += chunk.size();
    const uint32_t size = le32(chunk.data() + 4);

    if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
      // The fields taken below reach up to byte 15 (bits_per_sample is bytes 14 and 15), so a
      // shorter chunk cannot hold them.
      if (size < 16) return std::unexpected(fmt::format("fmt 块过短: {} 字节", size));
      std::array<uint8_t, 40> body{};
      const size_t wanted = std::min<size_t>(size, body.size());
      got = read_exact(fd.get(), body.data(), wanted);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(std::string("fmt 块不完整"));
      uint16_t tag = le16(body.data());
      // Bytes 24 and 25 must have been read for this; with a shorter chunk the tag stays
      // extensible and is refused below.
      if (tag == kFormatExtensible && wanted >= 26) tag = le16(body.data() + 24);  // the sub-format GUID's first bytes
      WavHeader s;
      s.channels = le16(body.data() + 2);
      s.sample_rate = le32(body.data() + 4);
      s.bits_per_sample = le16(body.data() + 14);
      if (tag == kFormatPcm) {
        s.format = WavSampleFormat::Int;
      } else if (tag == kFormatFloat) {
        s.format = WavSampleFormat::Float;
      } else {
        return std::unexpected(fmt::format("不支持的 WAV 编码格式: 0x{:04x}", tag));
      }
      if (s.bits_per_sample == 0) return std::unexpected(std::string("采样位数为 0"));
      format = s;
      // Chunks are padded to an even length, and the pad byte is not part of the stated size: for
      // 41 bytes, 40 are read, 1 + 1 skipped, and position moves on by 42.
      const uint64_t rest = static_cast<uint64_t>(size) - wanted + (size & 1);
      if (auto skipped = skip(fd.get(), rest); !skipped) return std::unexpected(skipped.error());
      position += static_cast<uint64_t>(size) + (size & 1);
      continue;
    }

    if (std::memcmp(chunk.data(), "data", 4) == 0) {
      if (!format) return std::unexpected(std::string("缺少 fmt 块"));
      // A skip may have gone past the end of the file; the unsigned subtraction would then wrap to
      // a huge length, so 0 is used.
      const uint64_t available = file_size > position ? file_size - position : 0;
      // Writers that stream leave the size at 0 or at its largest value; others get it wrong.
      const uint64_t data = (size == 0 || size == 0xFFFFFFFFu || size > available) ? available : size;
      reader->header_ = *format;
      reader->remaining_ = data;
      // Rounded up to whole bytes: 12 bits take 2, 20 bits take 3. As 0 bits were refused above,
      // this is at least 1 and next_bytes can divide by it.
      reader->sample_bytes_ = (static_cast<size_t>(format->bits_per_sample) + 7) / 8;
      return reader;
    }

    const uint64_t skipped_bytes = static_cast<uint64_t>(size) + (size & 1);
    if (auto skipped = skip(fd.get(), skipped_bytes); !skipped) return std::unexpected(skipped.error());
    position += skipped_bytes;
  }
}

std::expected<std::span<const uint8_t>, std::string> WavReader::next_bytes(size_t bytes) {
  // A data chunk may end within a sample: with 7 bytes remaining and 2-byte samples, at most 6 are
  // handed out.
  const uint64_t whole = remaining_ / sample_bytes_ * sample_bytes_;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(bytes, whole));
  buffer_.resize(wanted);
  size_t done = 0;
  // Unlike in read_exact, reaching the end early is no failure here: the bytes that did arrive are
  // kept.
  while (done < wanted) {
    const ssize_t n = ::read(fd_.get(), buffer_.data() + done, wanted - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_text(errno));
    }
    if (n == 0) break;  // the file is shorter than its data chunk
    done += static_cast<size_t>(n);
  }
  done = done / sample_bytes_ * sample_bytes_;
  // A short read means the file has ended, so the count drops to 0 and later calls return nothing
  // without reading. If 10 bytes are wanted and 7 arrive, 2-byte samples give 6 bytes now and none
  // afterwards.
  remaining_ = done < wanted ? 0 : remaining_ - done;
  // The span points into buffer_, so it holds only until the next call resizes and refills it.
  return std::span<const uint8_t>(buffer_.data(), done);
}

std::expected<size_t, std::string> WavReader::read_int(std::span<int32_t> out) {
  if (sample_bytes_ < 1 || sample_bytes_ > 4)
    return std::unexpected(fmt::format("{} 位整数采样无法读取", header_.bits_per_sample));
  auto bytes = next_bytes(out.size() * sample_bytes_);
  if (!bytes) return std::unexpected(bytes.error());
  const size_t count = bytes->size() / sample_bytes_;
  const uint8_t* p = bytes->data();
  for (size_t i = 0; i < count; ++i, p += sample_bytes_) {
    switch (sample_bytes_) {
      // Moves the unsigned range 0 to 255 to -128 to 127; a stored 128 becomes 0.
      case 1: out[i] = static_cast<int32_t>(p[0]) - 128; break;
      case 2: out[i] = static_cast<int16_t>(le16(p)); break;
      case 3:
        // The three bytes go into the top of the word so that the arithmetic shift back copies the
        // sign: FF FF FF becomes 0xFFFFFF00, which is -256, and then -1.
        out[i] = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                      static_cast<uint32_t>(p[2]) << 24) >>
                 8;
        break;
      default: out[i] = static_cast<int32_t>(le32(p)); break;
    }
  }
  return count;
}

std::expected<size_t, std::string> WavReader::read_float(std::span<float> out) {
  if (sample_bytes_ != 4) return std::unexpected(fmt::format("{} 位浮点采样无法读取", header_.bits_per_sample));
  auto bytes = next_bytes(out.size() * sample_bytes_);
  if (!bytes) return std::unexpected(bytes.error());
  const size_t count = bytes->size() / 4;
  // Assembling the bits with le32 first makes the result independent of the machine's byte order
  // and of the buffer's alignment.
  for (size_t i = 0; i < count; ++i) out[i] = std::bit_cast<float>(le32(bytes->data() + i * 4));
  return count;
}

}  // namespace quorin::platform::media
