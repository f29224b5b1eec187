// Little-endian byte strings for the files kept beside a database: a writer
// that appends values and a reader that refuses to read past the end.

#ifndef VEXLORDB_BASE_BYTE_IO_H_
#define VEXLORDB_BASE_BYTE_IO_H_

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace vexlordb {

// A file's bytes that cannot be used, with the reason.
class BytesRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends little-endian values to a byte string.
class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) { raw(&v, sizeof v); }
  void u64(uint64_t v) { raw(&v, sizeof v); }
  void f64(double v) { raw(&v, sizeof v); }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  void raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }

 private:
  std::string& out_;
};

// Reads little-endian values; reading past the end throws BytesRejected.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}
  size_t left() const { return in_.size() - pos_; }
  std::span<const uint8_t> take(size_t n) {
    if (n > left()) throw BytesRejected("the file ends early");
    std::span<const uint8_t> out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // n items of `width` bytes, the product checked before it is formed.
  std::span<const uint8_t> take_items(uint64_t n, size_t width) {
    if (n > left() / width) throw BytesRejected("the file ends early");
    return take(static_cast<size_t>(n) * width);
  }
  uint8_t u8() { return take(1)[0]; }
  uint32_t u32() { return load<uint32_t>(take(4).data()); }
  uint64_t u64() { return load<uint64_t>(take(8).data()); }
  double f64() { return load<double>(take(8).data()); }
  std::string_view view() {
    const uint32_t n = u32();
    std::span<const uint8_t> s = take(n);
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }
  std::string str() { return std::string(view()); }
  template <typename T>
  static T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// The start every file kept beside a database has: eight bytes of magic, a
// u32 format version and u32 flags.
inline void write_file_start(ByteWriter& w, const char (&magic)[8], uint32_t version,
                             uint32_t flags) {
  w.raw(magic, sizeof magic);
  w.u32(version);
  w.u32(flags);
}

// Reads the start write_file_start wrote from `header`, refuses
// another magic ("not <what>"), another version or a flag outside
// `known_flags`, and returns the flags.
inline uint32_t read_file_start(ByteReader& header, const char (&magic)[8], uint32_t version,
                                uint32_t known_flags, std::string_view what) {
  if (std::memcmp(header.take(sizeof magic).data(), magic, sizeof magic) != 0) {
    throw BytesRejected(str_cat("not ", what));
  }
  const uint32_t stored = header.u32();
  if (stored != version) {
    throw BytesRejected(str_cat("format version ", stored, ", this build reads ", version));
  }
  const uint32_t flags = header.u32();
  if ((flags & ~known_flags) != 0) throw BytesRejected("unknown flags");
  return flags;
}

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_BYTE_IO_H_
