// The byte layer of the readers. A block-gzip member (one carrying its compressed size in
// a "BC" extra field) is decoded whole by libdeflate, which also checks its CRC and length;
// every other member, a block member too big for the room left, and one whose stated size
// does not hold streams through zlib.
#include "preproc/source.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/checked.h"
#include "core/error.h"
#include "core/format.h"

namespace preproc {

namespace {

constexpr std::size_t kInputChunk = std::size_t{1} << 20;

// Length of the longest prefix of s[i..] that is a well-formed sequence or the start of
// one (at least 1), and whether it is complete: the "maximal subpart" of Unicode's
// substitution rule.
std::size_t utf8_step(const unsigned char* s, std::size_t n, std::size_t i, bool* ok) {
  const unsigned char b = s[i];
  *ok = false;
  if (b < 0x80) {
    *ok = true;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < len && i + k < n; ++k) {
    const unsigned char c = s[i + k];
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return k;
  }
  *ok = k == len;
  return k;
}

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint32_t le16(const unsigned char* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }

}  // namespace

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (all_ascii(text.data(), n)) return true;
  for (std::size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    bool ok;
    i += utf8_step(s, n, i, &ok);
    if (!ok) return false;
  }
  return true;
}

std::string display_path(std::string_view path) {
  const auto* s = reinterpret_cast<const unsigned char*>(path.data());
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    bool ok;
    const std::size_t k = utf8_step(s, path.size(), i, &ok);
    if (ok) {
      out.append(path.substr(i, k));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

bool has_gz_extension(std::string_view path) {
  // The final component, ignoring trailing "/" and "." components; "..", a root or a lone
  // "." have no file name.
  std::string_view name;
  std::size_t end = path.size();
  while (true) {
    while (end > 0 && path[end - 1] == '/') --end;
    const std::size_t slash = path.substr(0, end).rfind('/');
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    name = path.substr(begin, end - begin);
    if (name == "." && begin > 0) {
      end = begin;
      continue;
    }
    break;
  }
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() == 2 && (ext[0] | 0x20) == 'g' && (ext[1] | 0x20) == 'z';
}

// ---- ByteSource ------------------------------------------------------------------------

ByteSource::ByteSource(std::string_view path) {
  // A NUL would cut the path short at the system call: refuse it rather than open another file.
  if (path.find('\0') == std::string_view::npos) {
    const std::string p(path);
    do {
      fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
  }
  if (fd_ < 0) core::raise_runtime(core::cat("failed to open ", display_path(path)));
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (!has_gz_extension(path)) return;
  gzip_ = true;
  try {
    in_.resize(kInputChunk);
    whole_ = libdeflate_alloc_decompressor();
    if (whole_ == nullptr) core::raise_out_of_memory(sizeof(void*) * 4096);
    stream_ = new z_stream{};
    if (inflateInit2(stream_, 15 + 16) != Z_OK) {
      delete stream_;
      stream_ = nullptr;
      core::raise_out_of_memory(sizeof(z_stream));
    }
  } catch (...) {
    if (whole_ != nullptr) libdeflate_free_decompressor(whole_);
    ::close(fd_);
    throw;
  }
}

ByteSource::~ByteSource() {
  if (stream_ != nullptr) {
    inflateEnd(stream_);
    delete stream_;
  }
  if (whole_ != nullptr) libdeflate_free_decompressor(whole_);
  if (fd_ >= 0) ::close(fd_);
}

std::size_t ByteSource::read_file(unsigned char* out, std::size_t cap) {
  while (true) {
    const ssize_t n = ::read(fd_, out, cap);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return kFailed;
  }
}

std::size_t ByteSource::read(char* out, std::size_t cap) {
  if (failed_) return kFailed;
  const std::size_t n = gzip_ ? read_gzip(out, cap) : read_file(reinterpret_cast<unsigned char*>(out), cap);
  if (n == kFailed) failed_ = true;
  return n;
}

bool ByteSource::want_input(std::size_t n) {
  if (in_len_ - in_pos_ >= n) return true;
  if (file_end_) return false;
  if (in_pos_ > 0) {
    std::memmove(in_.data(), in_.data() + in_pos_, in_len_ - in_pos_);
    in_len_ -= in_pos_;
    in_pos_ = 0;
  }
  if (in_.size() < n) in_.resize(n);
  while (in_len_ < n) {
    const std::size_t got = read_file(in_.data() + in_len_, in_.size() - in_len_);
    if (got == kFailed) {
      failed_ = true;
      return false;
    }
    if (got == 0) {
      file_end_ = true;
      return false;
    }
    in_len_ += got;
  }
  return true;
}

std::size_t ByteSource::block_member_size() {
  // ID1 ID2 CM FLG MTIME(4) XFL OS, then with FEXTRA: XLEN(2) and XLEN bytes of subfields.
  const unsigned char* h = in_.data() + in_pos_;
  if ((h[3] & 0x04) == 0 || !want_input(12)) return 0;
  h = in_.data() + in_pos_;
  const std::size_t xlen = le16(h + 10);
  if (!want_input(12 + xlen)) return 0;
  h = in_.data() + in_pos_;
  for (std::size_t i = 12; i + 4 <= 12 + xlen;) {
    const std::size_t slen = le16(h + i + 2);
    if (h[i] == 'B' && h[i + 1] == 'C' && slen == 2 && i + 6 <= 12 + xlen) {
      const std::size_t total = std::size_t{le16(h + i + 4)} + 1;
      return total >= 12 + xlen + 8 ? total : 0;
    }
    i += 4 + slen;
  }
  return 0;
}

// Bytes decoded before a fault are handed out first, so the lines before it are read (and
// their own failures reported) as a stream would have them; the fault comes next call.
std::size_t ByteSource::fail(std::size_t produced) {
  failed_ = true;
  return produced > 0 ? produced : kFailed;
}

std::size_t ByteSource::read_gzip(char* out, std::size_t cap) {
  std::size_t produced = 0;
  while (produced < cap) {
    if (in_member_) {
      if (in_pos_ == in_len_ && !want_input(1)) return fail(produced);  // truncated inside a member
      z_stream& z = *stream_;
      z.next_in = in_.data() + in_pos_;
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_len_ - in_pos_, 1u << 30));
      z.next_out = reinterpret_cast<Bytef*>(out + produced);
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(cap - produced, 1u << 30));
      const int ret = inflate(&z, Z_NO_FLUSH);
      in_pos_ = static_cast<std::size_t>(z.next_in - in_.data());
      produced = static_cast<std::size_t>(reinterpret_cast<char*>(z.next_out) - out);
      if (ret == Z_STREAM_END) {
        in_member_ = false;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return fail(produced);
      }
      continue;
    }
    // A member boundary: the clean end of the data, or the next member's header.
    if (!want_input(1)) return failed_ ? fail(produced) : produced;
    if (!want_input(10)) return fail(produced);
    const unsigned char* h = in_.data() + in_pos_;
    if (h[0] != 0x1f || h[1] != 0x8b) return fail(produced);  // bytes after the last member
    // The BC field is only a claim: when it runs past the file, or the member does not
    // decode to exactly the claimed bytes, the member streams like any other, and zlib
    // either decodes what it really holds or finds the fault.
    const std::size_t total = block_member_size();
    if (total != 0 && want_input(total)) {
      h = in_.data() + in_pos_;
      const std::size_t isize = le32(h + total - 4);
      if (isize <= cap - produced) {
        std::size_t used_in = 0, made = 0;
        const libdeflate_result r =
            libdeflate_gzip_decompress_ex(whole_, h, total, out + produced, isize, &used_in, &made);
        if (r == LIBDEFLATE_SUCCESS && used_in == total && made == isize) {
          produced += isize;
          in_pos_ += total;
          continue;
        }
      } else if (produced > 0) {
        break;  // decode it whole on the next call
      }
    }
    if (failed_) return fail(produced);
    if (inflateReset(stream_) != Z_OK) return fail(produced);
    in_member_ = true;
  }
  return produced;
}

// ---- LineSource ------------------------------------------------------------------------

bool LineSource::next(std::uint64_t line) {
  const std::size_t tail = filled_ - stop_;
  if (stop_ > 0) std::memmove(buf_.data(), buf_.data() + stop_, tail);
  filled_ = tail;
  start_ = stop_ = 0;
  while (!at_end_) {
    std::size_t cap = buf_.size() - kPadding;
    if (filled_ == cap) {  // one line longer than the buffer
      cap *= 2;
      buf_.resize(core::add_size(cap, kPadding));
    }
    const std::size_t n = bytes_.read(buf_.data() + filled_, cap - filled_);
    if (n == ByteSource::kFailed) core::raise_runtime(core::cat("read line ", line));
    if (n == 0) {
      at_end_ = true;
      break;
    }
    const void* nl = memrchr(buf_.data() + filled_, '\n', n);
    filled_ += n;
    if (nl != nullptr) {
      stop_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      return true;
    }
  }
  stop_ = filled_;  // the last line, without its "\n"
  return stop_ > 0;
}

}  // namespace preproc
