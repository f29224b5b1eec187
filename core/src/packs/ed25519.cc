/*
 * Derives Ed25519 public keys, signs and verifies through OpenSSL, with hex text at the outer edge
 * and fixed-size byte arrays inside. The functions at the end decode their hex arguments, refuse
 * malformed ones with InvalidInput, and pass the bytes to public_key_of, sign or verify.
 * verify_bytes also runs point_decoding_fault first, so a key that is no curve point raises an
 * error while a signature that does not match returns false. Failures inside OpenSSL's set-up,
 * signing and arithmetic calls go to crypto_failure, which throws.
 */
#include "packs/ed25519.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "base/compression.h"
#include "base/error.h"
#include "base/random.h"
#include "base/strings.h"

namespace vexlordb::packs {

namespace {

// These deleters let the unique_ptr aliases below release OpenSSL objects when crypto_failure
// throws halfway through a function.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// OpenSSL fails these calls only when it cannot allocate.
[[noreturn]] void crypto_failure(const char* what) {
  throw VexlorDbError::Encryption(str_cat("Ed25519 ", what, " failed"));
}

Pkey private_key(const SecretSeed& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.bytes().data(),
                                        seed.bytes().size()));
  if (!key) crypto_failure("key set-up");
  return key;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly out.size() bytes into `out` without any other copy of the
// text; false (and `out` wiped) for anything else.
bool decode_hex_into(std::string_view hex, std::span<uint8_t> out) {
  // Rejects odd and wrong lengths before anything is written; a 32-byte target needs exactly 64
  // digits.
  if (hex.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The bytes decoded before the bad digit may be part of a secret key. OPENSSL_cleanse is
      // used because a compiler may drop a plain memset of memory that is not read again.
      OPENSSL_cleanse(out.data(), out.size());
      return false;
    }
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

constexpr std::string_view kBadSecretKey = "secret key must be 64 hex chars (32 bytes)";

SecretSeed seed_or_refuse(std::string_view secret_key_hex) {
  std::optional<SecretSeed> seed = SecretSeed::from_hex(secret_key_hex);
  if (!seed) throw VexlorDbError::InvalidInput(kBadSecretKey);
  // Returns a copy; the one inside the optional is wiped by its own destructor on return.
  return *seed;
}

}  // namespace

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  OPENSSL_cleanse(other.text_.data(), other.text_.size());
  other.text_.clear();
}

SecretText::~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }

std::optional<SecretSeed> SecretSeed::from_hex(std::string_view hex) {
  SecretSeed seed;
  if (!decode_hex_into(hex, seed.bytes_)) return std::nullopt;
  return seed;
}

SecretSeed SecretSeed::random() {
  SecretSeed seed;
  fill_random(seed.bytes_);
  return seed;
}

// Seeds can be copied, and this runs for each copy, so a secret stays in memory until the last
// copy is gone.
SecretSeed::~SecretSeed() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

template <size_t N>
std::optional<std::array<uint8_t, N>> fixed_hex(std::string_view hex) {
  std::array<uint8_t, N> out{};
  if (!decode_hex_into(hex, out)) return std::nullopt;
  return out;
}
// The template body is visible only in this source file, so a size other than these two would fail
// to link elsewhere.
template std::optional<std::array<uint8_t, 32>> fixed_hex<32>(std::string_view);
template std::optional<std::array<uint8_t, 64>> fixed_hex<64>(std::string_view);

PublicKey public_key_of(const SecretSeed& seed) {
  Pkey key = private_key(seed);
  PublicKey out{};
  // Passed in as the buffer's capacity and set by OpenSSL to the number of bytes written, which
  // must again be 32.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    crypto_failure("public key derivation");
  }
  return out;
}

Signature sign(const SecretSeed& seed, std::span<const uint8_t> data) {
  Pkey key = private_key(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  Signature out{};
  size_t len = out.size();
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL offers it
  // only through the one-shot EVP_DigestSign, not through update calls.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &len, data.data(), data.size()) != 1 ||
      len != out.size()) {
    crypto_failure("signing");
  }
  return out;
}

bool verify(const PublicKey& key, std::span<const uint8_t> data, const Signature& signature) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    crypto_failure("verification set-up");
  }
  // OpenSSL can return 0 or a negative value here; anything but 1 counts as not verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                          data.size()) == 1;
}

// Point decoding as RFC 8032 (section 5.1.3) defines it: y below the prime
// p = 2^255 - 19; x^2 = (y^2 - 1) / (d y^2 + 1) must have a square root;
// x = 0 with the sign bit set is refused. OpenSSL does not report this
// separately (its verification simply fails), so it is done here with its
// big-number arithmetic.
std::optional<std::string> point_decoding_fault(const PublicKey& key) {
  BnCtx ctx(BN_CTX_new());
  if (!ctx) crypto_failure("point check");
  // Opens the frame that BN_CTX_end closes. The numbers from fresh() belong to the context, so
  // they are not freed one by one, and a throw releases them with it.
  BN_CTX_start(ctx.get());
  auto fresh = [&] {
    // BN_CTX_get hands out numbers set to zero, which BN_set_bit(p, 255) below relies on to build
    // exactly 2^255.
    BIGNUM* n = BN_CTX_get(ctx.get());
    if (n == nullptr) crypto_failure("point check");
    return n;
  };
  BIGNUM* p = fresh();
  BIGNUM* d = fresh();
  BIGNUM* y = fresh();
  BIGNUM* y2 = fresh();
  BIGNUM* u = fresh();
  BIGNUM* v = fresh();
  BIGNUM* t = fresh();
  BIGNUM* x = fresh();
  BIGNUM* e = fresh();
  BIGNUM* one = fresh();
  std::optional<std::string> fault;
  auto ok = [](int rc) {
    if (rc != 1) crypto_failure("point check");
  };

  std::array<uint8_t, 32> y_bytes = key;
  // The top bit of the last byte is the sign of x, and the other 255 bits are y. It must be
  // cleared before the conversion, or it would add 2^255 to y.
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  ok(BN_one(one));
  ok(BN_set_bit(p, 255) == 1 && BN_sub_word(p, 19) == 1);
  if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) == nullptr) {
    crypto_failure("point check");
  }
  // d = -121665 / 121666 (mod p)
  ok(BN_set_word(t, 121666));
  if (BN_mod_inverse(d, t, p, ctx.get()) == nullptr) crypto_failure("point check");
  ok(BN_set_word(t, 121665));
  ok(BN_mod_mul(d, d, t, p, ctx.get()));
  ok(BN_mod_sub(d, p, d, p, ctx.get()));

  // Refuses the 19 values from p to 2^255 - 1, which fit in 255 bits but would repeat the field
  // elements 0 to 18.
  if (BN_cmp(y, p) >= 0) {
    fault = "the y coordinate is not below the field prime";
  } else {
    ok(BN_mod_sqr(y2, y, p, ctx.get()));
    ok(BN_mod_sub(u, y2, one, p, ctx.get()));          // u = y^2 - 1
    ok(BN_mod_mul(v, d, y2, p, ctx.get()));
    ok(BN_mod_add(v, v, one, p, ctx.get()));           // v = d y^2 + 1
    // x = u v^3 (u v^7)^((p - 5) / 8)
    ok(BN_copy(e, p) != nullptr ? 1 : 0);
    // The division is exact: (p - 5) / 8 = (2^255 - 24) / 8 = 2^252 - 3, so the shift drops no set
    // bits.
    ok(BN_sub_word(e, 5));
    ok(BN_rshift(e, e, 3));
    ok(BN_mod_sqr(t, v, p, ctx.get()));
    ok(BN_mod_mul(t, t, v, p, ctx.get()));             // v^3
    BIGNUM* uv3 = fresh();
    ok(BN_mod_mul(uv3, u, t, p, ctx.get()));           // u v^3
    // t holds v^3, so squaring it gives v^6 and one more factor v gives v^7. The product u v^3 was
    // kept in uv3 because t is overwritten here.
    ok(BN_mod_sqr(t, t, p, ctx.get()));
    ok(BN_mod_mul(t, t, v, p, ctx.get()));             // v^7
    ok(BN_mod_mul(t, t, u, p, ctx.get()));             // u v^7
    ok(BN_mod_exp(t, t, e, p, ctx.get()));
    ok(BN_mod_mul(x, uv3, t, p, ctx.get()));
    // v x^2 against u and -u
    ok(BN_mod_sqr(t, x, p, ctx.get()));
    ok(BN_mod_mul(t, t, v, p, ctx.get()));
    BIGNUM* neg_u = fresh();
    ok(BN_mod_sub(neg_u, p, u, p, ctx.get()));
    // The modular results are reduced to the range below p, so a plain comparison decides
    // equality. A match with u means v x^2 = u, so x is a root; a match with -u means x is off by
    // a factor sqrt(-1); otherwise the quotient has no root.
    if (BN_cmp(t, u) == 0) {
      // x is a root
    } else if (BN_cmp(t, neg_u) == 0) {
      ok(BN_copy(e, p) != nullptr ? 1 : 0);
      ok(BN_sub_word(e, 1));
      // (p - 1) / 4, again exact. 2 is not a square modulo p, so 2^((p - 1) / 2) is -1 and this
      // power of 2 is a square root of -1.
      ok(BN_rshift(e, e, 2));
      ok(BN_set_word(t, 2));
      ok(BN_mod_exp(t, t, e, p, ctx.get()));           // sqrt(-1)
      ok(BN_mod_mul(x, x, t, p, ctx.get()));
    } else {
      fault = "no point of the curve has this y coordinate";
    }
    // For y = 1, u is 0 and so is x: the encoding 01 00 ... 00 passes, and the same bytes ending
    // in 80 are refused, since zero has no negative.
    if (!fault && BN_is_zero(x) && x_sign) {
      fault = "the x coordinate is zero but its sign bit is set";
    }
  }
  BN_CTX_end(ctx.get());
  return fault;
}

KeyPair generate_pack_keypair() {
  const SecretSeed seed = SecretSeed::random();
  const PublicKey pub = public_key_of(seed);
  // Written in place, so no other buffer ever holds the secret's digits.
  static constexpr char kDigits[] = "0123456789abcdef";
  // Sized in full at the start, so the string does not reallocate and leave digits behind in a
  // freed buffer.
  std::string secret(2 * SecretSeed::kSize, '0');
  for (size_t i = 0; i < SecretSeed::kSize; ++i) {
    secret[2 * i] = kDigits[seed.bytes()[i] >> 4];
    secret[2 * i + 1] = kDigits[seed.bytes()[i] & 0x0f];
  }
  return KeyPair{SecretText(std::move(secret)), hex_lower(pub)};
}

std::string pubkey_of(std::string_view secret_key_hex) {
  const SecretSeed seed = seed_or_refuse(secret_key_hex);
  return hex_lower(public_key_of(seed));
}

std::string sign_bytes(std::string_view secret_key_hex, std::span<const uint8_t> data) {
  const SecretSeed seed = seed_or_refuse(secret_key_hex);
  return hex_lower(sign(seed, data));
}

bool verify_bytes(std::string_view pubkey_hex, std::span<const uint8_t> data,
                  std::string_view signature_hex) {
  // Both lengths and digits are checked before any curve arithmetic, so false is returned only for
  // well-formed input whose signature does not verify.
  const std::optional<PublicKey> key = fixed_hex<32>(pubkey_hex);
  if (!key) throw VexlorDbError::InvalidInput("public key must be 64 hex chars (32 bytes)");
  const std::optional<Signature> signature = fixed_hex<64>(signature_hex);
  if (!signature) throw VexlorDbError::InvalidInput("signature must be 128 hex chars (64 bytes)");
  if (std::optional<std::string> fault = point_decoding_fault(*key)) {
    throw VexlorDbError::InvalidInput(str_cat("invalid Ed25519 key: ", *fault));
  }
  return verify(*key, data, *signature);
}

}  // namespace vexlordb::packs
