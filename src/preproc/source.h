// The byte layer under both file readers: open a path, read it in batches of whole lines,
// close. A name ending in ".gz" (any case) is read as multi-member gzip: block-gzip
// members go whole through one libdeflate call straight into the line buffer, any other
// member (and one whose stated size does not hold) streams through zlib. Python-free; one
// reader belongs to one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/alloc.h"

struct libdeflate_decompressor;
struct z_stream_s;

namespace preproc {

// No byte of p[0, n) is 0x80 or above.
inline bool all_ascii(const char* p, std::size_t n) {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    acc |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & 0x8080808080808080ull) == 0;
}

// The whole of a text is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);
// The path as text, each maximal invalid UTF-8 sequence shown as U+FFFD.
std::string display_path(std::string_view path);
// True when the path's file-name extension is "gz" in any ASCII case.
bool has_gz_extension(std::string_view path);

// Raw bytes of a file: the file itself, or the gzip members in it decoded as one stream.
// Every decoding fault (bad header, data or trailer, truncation, trailing bytes that are
// no gzip member) is a failure, never a short read.
class ByteSource {
 public:
  // Opens read-only; RuntimeError "failed to open {}" when that fails.
  explicit ByteSource(std::string_view path);
  ~ByteSource();
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Fills out[0, n) with n >= 1 bytes, or returns 0 at the end of the data; returns
  // kFailed when the file cannot be read or decoded.
  static constexpr std::size_t kFailed = static_cast<std::size_t>(-1);
  std::size_t read(char* out, std::size_t cap);

 private:
  std::size_t read_file(unsigned char* out, std::size_t cap);
  std::size_t read_gzip(char* out, std::size_t cap);
  std::size_t fail(std::size_t produced);
  // At least n unread compressed bytes buffered, unless the file ends first (false).
  bool want_input(std::size_t n);
  // Block-gzip total member size, or 0 when the member at in_pos_ is not block-gzip.
  std::size_t block_member_size();

  int fd_ = -1;
  bool gzip_ = false;
  bool failed_ = false;
  bool file_end_ = false;
  core::Vec<unsigned char> in_;
  std::size_t in_pos_ = 0, in_len_ = 0;
  libdeflate_decompressor* whole_ = nullptr;
  z_stream_s* stream_ = nullptr;
  bool in_member_ = false;  // a zlib-streamed member is part way through
};

// Whole lines from a ByteSource, a large buffer at a time. At least kPadding readable
// bytes follow end(), so a parser may load a whole vector there and mask what it read.
class LineSource {
 public:
  static constexpr std::size_t kPadding = 64;
  explicit LineSource(std::string_view path) : bytes_(path), buf_(kInitial + kPadding) {}

  // Replaces the current batch with the next run of whole lines, each ending in "\n"
  // except the file's last line, which may lack it. False at the end of the file.
  // `line` is the number of the first line not yet complete, for the failure
  // "read line {}" (RuntimeError).
  bool next(std::uint64_t line);
  const char* begin() const { return buf_.data() + start_; }
  const char* end() const { return buf_.data() + stop_; }

 private:
  static constexpr std::size_t kInitial = std::size_t{1} << 20;
  ByteSource bytes_;
  core::Vec<char> buf_;
  std::size_t start_ = 0, stop_ = 0, filled_ = 0;  // batch [start_, stop_); bytes up to filled_
  bool at_end_ = false;
};

}  // namespace preproc
