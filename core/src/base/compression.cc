#include "base/compression.h"

#include <zstd.h>

#include <bit>
#include <cstring>
#include <memory>

#include "base/error.h"

namespace vexlordb {

namespace {

constexpr int kZstdLevel = 3;
// Frames written at level 3 use windows far below this; a damaged header
// claiming a larger window is refused before zstd allocates it.
constexpr int kMaxWindowLog = 24;
constexpr uint8_t kZstdMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Contexts are reused per thread: creating one costs far more than
// compressing an embedding.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  return cctx.get();
}
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  return dctx.get();
}

[[noreturn]] void decompression_failed() {
  throw VexlorDbError::Database("zstd decompression failed");
}

uint32_t read_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

void write_le32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<uint8_t> serialize_f32(std::span<const float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    write_le32(out.data() + 4 * i, std::bit_cast<uint32_t>(values[i]));
  }
  return out;
}

std::vector<float> deserialize_f32(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = std::bit_cast<float>(read_le32(bytes.data() + 4 * i));
  }
  return out;
}

std::vector<uint8_t> compress_embedding(std::span<const float> values) {
  std::vector<uint8_t> raw = serialize_f32(values);
  ZSTD_CCtx* cctx = thread_cctx();
  if (cctx == nullptr) throw VexlorDbError::Database("zstd compression failed");
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  std::vector<uint8_t> out(ZSTD_compressBound(raw.size()));
  // The checksum lets a reader tell a damaged blob from a valid one.
  size_t n = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kZstdLevel);
  if (!ZSTD_isError(n)) n = ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  if (!ZSTD_isError(n)) n = ZSTD_compress2(cctx, out.data(), out.size(), raw.data(), raw.size());
  if (ZSTD_isError(n)) throw VexlorDbError::Database("zstd compression failed");
  out.resize(n);
  return out;
}

std::vector<float> decompress_embedding(std::span<const uint8_t> bytes) {
  if (bytes.empty()) decompression_failed();
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) decompression_failed();
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxWindowLog);

  // A first frame that records its content size lets the output be sized
  // once, or refused at once when it is too large. The bound is enforced
  // while decoding in any case: the recorded size may be absent or wrong.
  std::vector<uint8_t> raw;
  unsigned long long declared = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > kMaxDecompressedEmbeddingBytes) decompression_failed();
    raw.reserve(declared);
  }

  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  uint8_t chunk[16 * 1024];
  size_t pending = 0;  // nonzero while a frame is incomplete
  while (in.pos < in.size || pending != 0) {
    ZSTD_outBuffer out{chunk, sizeof chunk, 0};
    pending = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(pending)) decompression_failed();
    if (raw.size() + out.pos > kMaxDecompressedEmbeddingBytes) decompression_failed();
    raw.insert(raw.end(), chunk, chunk + out.pos);
    // All input consumed, nothing left to flush, yet the frame is unfinished:
    // the input ended mid-frame.
    if (pending != 0 && in.pos == in.size && out.pos < out.size) decompression_failed();
  }
  return deserialize_f32(raw);
}

bool is_zstd_frame(std::span<const uint8_t> bytes) {
  return bytes.size() > 3 && std::memcmp(bytes.data(), kZstdMagic, 4) == 0;
}

std::vector<float> decode_embedding(std::span<const uint8_t> bytes) {
  return is_zstd_frame(bytes) ? decompress_embedding(bytes) : deserialize_f32(bytes);
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vexlordb
