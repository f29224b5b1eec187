/*
 * Checks the cipher, the data key's wrapping, the keyed lookup form and the helpers that accept a
 * null provider, all through their public functions. Keys and nonces are mostly random, so the
 * cases assert sizes, round trips, inequality and error texts, not fixed ciphertexts. Expected
 * failures go through error_text, which turns a thrown error into its message for the caller to
 * compare. Two cases need more than this process: one forks to compare nonces with a child's, and
 * one runs a Python script that imports the `cryptography` package.
 */
#include "base/encryption.h"
#include "base/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/compression.h"
#include "base/error.h"

namespace vexlordb {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes plain_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A predictable key: equal fills give equal keys, so a test can rebuild the same key or pick a
// different one by number.
SecretKey key_of(uint8_t fill) { return SecretKey::from_bytes(Bytes(32, fill)); }

// std::equal takes its length from `a` alone; that cannot overrun `b`, because both spans have the
// fixed extent 32.
bool same_key(const SecretKey& a, const SecretKey& b) {
  return std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

// Runs `f` and returns the display text of the VexlorDbError it throws.
template <typename F>
std::string error_text(F&& f) {
  // An exception of another type is not caught here; it leaves the helper and fails the running
  // test.
  try {
    f();
  } catch (const VexlorDbError& e) {
    // EXPECT, not ASSERT: a fatal gtest assertion returns void and would not compile in a function
    // that returns a string.
    EXPECT_EQ(e.kind(), ErrorKind::Encryption) << e.what();
    return e.what();
  }
  // A call that does not throw is not failed here; this marker then fails the caller's comparison
  // and shows up in its output.
  return "(no error)";
}

class EncryptionTest : public ::testing::Test {
 protected:
  EncryptionProvider provider_ = EncryptionProvider::from_dek(key_of(0x42));
};

TEST_F(EncryptionTest, ByteFormHasFreshNonceAndFixedOverhead) {
  // The sizes sit around the 16-byte AES block: GCM adds no padding, so 15, 16 and 17 bytes give
  // 43, 44 and 45 stored bytes.
  for (size_t n : {0, 1, 15, 16, 17, 1000}) {
    Bytes plain(n, 0x5a);
    Bytes a = provider_.encrypt_bytes(plain);
    Bytes b = provider_.encrypt_bytes(plain);
    EXPECT_EQ(a.size(), n + 28);
    EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12)) << n;
    EXPECT_EQ(provider_.decrypt_bytes(a), plain);
    EXPECT_EQ(provider_.decrypt_bytes(b), plain);
  }
}

TEST_F(EncryptionTest, ShortOrDamagedValuesAreRefused) {
  Bytes good = provider_.encrypt_bytes(plain_bytes("secret"));
  struct Case {
    Bytes stored;
    const char* text;
  };
  // Zero and 11 bytes cannot hold the nonce. From 12 bytes on the value reaches authentication: 12
  // has no tag, 27 is one byte below the 28-byte minimum, and the last case is a real 34-byte
  // value (6 + 28) without its final tag byte.
  const Case cases[] = {
      {{}, "encryption error: ciphertext too short"},
      {Bytes(11, 0), "encryption error: ciphertext too short"},
      {Bytes(12, 0), "encryption error: decrypt failed (wrong key?)"},
      {Bytes(27, 0), "encryption error: decrypt failed (wrong key?)"},
      {Bytes(good.begin(), good.end() - 1), "encryption error: decrypt failed (wrong key?)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { provider_.decrypt_bytes(c.stored); }), c.text) << c.stored.size();
  }
  // Flips each of the 272 bits in turn, so the nonce, the ciphertext and the tag are each shown to
  // be covered by authentication.
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    Bytes damaged = good;
    // Bit 13, for example, is byte 1 with mask 1 << 5 = 0x20. The cast is there because the shift
    // yields an int.
    damaged[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(error_text([&] { provider_.decrypt_bytes(damaged); }),
              "encryption error: decrypt failed (wrong key?)")
        << "bit " << bit;
  }
  auto other = EncryptionProvider::from_dek(key_of(0x43));
  EXPECT_EQ(error_text([&] { other.decrypt_bytes(good); }),
            "encryption error: decrypt failed (wrong key?)");
}

TEST_F(EncryptionTest, TextFormRoundTripsAndReportsBadInput) {
  // The last text mixes UTF-8 sequences of one to four bytes. Sizes count bytes, not characters:
  // its 14 bytes give a 42-byte form.
  for (std::string text : {"", "hello", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"}) {
    std::string stored = provider_.encrypt_string(text);
    EXPECT_EQ(base64_decode(stored)->size(), text.size() + 28);
    EXPECT_EQ(provider_.decrypt_string(stored), text);
  }
  EXPECT_TRUE(error_text([&] { provider_.decrypt_string("not base64!"); })
                  .starts_with("encryption error: base64 decode: "));
  // "AAAA" is valid base64 for three bytes, so it passes decoding and fails on the length.
  EXPECT_EQ(error_text([&] { provider_.decrypt_string("AAAA"); }),
            "encryption error: ciphertext too short");
  // The byte 0xff cannot occur in UTF-8. Sealing it through the byte interface gives a value that
  // authenticates, so the UTF-8 check is the step that refuses it.
  std::string not_utf8 = base64_encode(provider_.encrypt_bytes(Bytes{'o', 'k', 0xff}));
  EXPECT_TRUE(error_text([&] { provider_.decrypt_string(not_utf8); })
                  .starts_with("encryption error: invalid UTF-8: "));
  // A value stored in the clear before encryption was turned on.
  EXPECT_TRUE(error_text([&] { provider_.decrypt_string("plain text"); })
                  .starts_with("encryption error: "));
}

TEST(KeyTest, WrapAndUnwrapDataKey) {
  SecretKey master = generate_key();
  SecretKey dek = generate_key();
  EXPECT_FALSE(same_key(master, dek));
  Bytes wrapped = wrap_dek(master, dek);
  // 32 key bytes + 28 = 60, which base64 turns into 60 / 3 * 4 = 80 symbols without padding.
  EXPECT_EQ(wrapped.size(), 60u);
  EXPECT_EQ(base64_encode(wrapped).size(), 80u);
  EXPECT_TRUE(same_key(unwrap_dek(master, wrapped), dek));

  EXPECT_EQ(error_text([&] { unwrap_dek(key_of(1), wrapped); }),
            "encryption error: decrypt failed (wrong key?)");
  // Sealed under the right master key, so authentication passes and the length check is what
  // refuses the 31 bytes.
  Bytes short_dek = EncryptionProvider::from_dek(master).encrypt_bytes(Bytes(31, 7));
  EXPECT_EQ(error_text([&] { unwrap_dek(master, short_dek); }),
            "encryption error: DEK wrong length: expected 32, got 31");
  EXPECT_EQ(error_text([&] { SecretKey::from_bytes(Bytes(16, 0)); }),
            "encryption error: key must be 32 bytes, got 16");
}

TEST_F(EncryptionTest, EngineHelpersCopyWithoutProvider) {
  const std::string text = "caf\xc3\xa9";
  const Bytes blob = serialize_f32(std::vector<float>{1.0f, -2.0f});
  EXPECT_EQ(encrypt_text(nullptr, text), text);
  EXPECT_EQ(decrypt_text(nullptr, text), text);
  EXPECT_EQ(encrypt_embedding(nullptr, blob), blob);
  EXPECT_EQ(decrypt_embedding(nullptr, blob), blob);

  std::string stored_text = encrypt_text(&provider_, text);
  EXPECT_NE(stored_text, text);
  EXPECT_EQ(decrypt_text(&provider_, stored_text), text);
  // Embeddings stay in the byte form, without base64: the two floats take 8 bytes and are stored
  // as 36.
  Bytes stored_blob = encrypt_embedding(&provider_, blob);
  EXPECT_EQ(stored_blob.size(), blob.size() + 28);
  EXPECT_EQ(decrypt_embedding(&provider_, stored_blob), blob);
}

TEST_F(EncryptionTest, NoncesNeverRepeatAcrossThreadsAndFork) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  auto nonce_of = [this] {
    Bytes form = provider_.encrypt_bytes(Bytes{1});
    return std::string(form.begin(), form.begin() + 12);
  };
  // Sized before the threads start, and each thread appends to its own element, so no lock is
  // needed. The vectors are read after every join.
  std::vector<std::vector<std::string>> per_thread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) per_thread[t].push_back(nonce_of());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> nonces;
  for (const auto& v : per_thread) nonces.insert(v.begin(), v.end());
  // The set merges equal nonces, so its size reaches 4000 only if all of them differ.
  EXPECT_EQ(nonces.size(), static_cast<size_t>(kThreads * kPerThread));

  std::set<std::string> parent;
  // The first callable's string comes back as from_child, while the second fills `parent`. Nonces
  // are raw bytes of fixed width, so they are joined without a separator and cut apart again every
  // 12 bytes.
  std::optional<std::string> from_child = testing::run_forked(
      [&] {
        std::string out;
        for (int i = 0; i < 100; ++i) out += nonce_of();
        return out;
      },
      [&] {
        for (int i = 0; i < 100; ++i) parent.insert(nonce_of());
      });
  ASSERT_TRUE(from_child);
  const std::string& received = *from_child;
  // Fatal, because the substr calls below would throw on a shorter string.
  ASSERT_EQ(received.size(), 1200u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(parent.count(received.substr(12 * i, 12)), 0u) << "nonce repeated after fork";
  }
}

// The byte form is plain AES-256-GCM: another implementation (the Python
// `cryptography` package) decrypts ours and we decrypt its.
TEST(EncryptionInteropTest, PythonCryptographyAgrees) {
  SecretKey key = generate_key();
  auto provider = EncryptionProvider::from_dek(key);
  const std::vector<Bytes> plaintexts = {Bytes{}, plain_bytes("hello, world"), Bytes(1000, 0xa5)};

  // The key, then "d:<hex>" for each value to decrypt and "e:<hex>" for each
  // to encrypt, one per line; the script answers one hex line each.
  std::string input = hex_lower(key.bytes()) + "\n";
  // The "d" lines go first, so answer i is a decryption and answer 3 + i an encryption of the same
  // plaintext.
  for (const Bytes& p : plaintexts) input += "d:" + hex_lower(provider.encrypt_bytes(p)) + "\n";
  for (const Bytes& p : plaintexts) input += "e:" + hex_lower(p) + "\n";
  std::istringstream output(testing::run_python(R"(import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
lines = sys.stdin.read().split()
aead = AESGCM(bytes.fromhex(lines[0]))
for arg in lines[1:]:
    op, value = arg.split(":")
    data = bytes.fromhex(value)
    if op == "d":
        print(aead.decrypt(data[:12], data[12:], None).hex())
    else:
        nonce = os.urandom(12)
        print((nonce + aead.encrypt(nonce, data, None)).hex())
)",
                                                input));
  std::vector<std::string> lines;
  // Reading by line keeps the empty answer for the empty plaintext; splitting on whitespace would
  // lose it and shift the later answers.
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2 * plaintexts.size());

  for (size_t i = 0; i < plaintexts.size(); ++i) {
    EXPECT_EQ(lines[i], hex_lower(plaintexts[i])) << "Python decrypting ours, case " << i;
    std::optional<Bytes> theirs = hex_decode(lines[plaintexts.size() + i]);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(theirs->size(), plaintexts[i].size() + 28);
    EXPECT_EQ(provider.decrypt_bytes(*theirs), plaintexts[i]) << "ours decrypting Python's";
  }
}

TEST(KeyedFormTest, DeterministicPerKeyAndNeverTheText) {
  const EncryptionProvider a = EncryptionProvider::from_dek(key_of(1));
  // A separate provider over the same key must give the same form, or lookups would miss after the
  // database is reopened.
  const EncryptionProvider a_again = EncryptionProvider::from_dek(key_of(1));
  const EncryptionProvider b = EncryptionProvider::from_dek(key_of(2));
  const std::string form = a.keyed_form("retry-key 42");
  EXPECT_EQ(form, a_again.keyed_form("retry-key 42"));
  EXPECT_NE(form, a.keyed_form("retry-key 43"));
  EXPECT_NE(form, b.keyed_form("retry-key 42"));
  ASSERT_EQ(form.size(), 3u + 64u);
  EXPECT_EQ(form.substr(0, 3), "k1:");
  EXPECT_EQ(form.find("retry"), std::string::npos);
  EXPECT_EQ(keyed_text(nullptr, "retry-key 42"), "retry-key 42");
  EXPECT_EQ(keyed_text(&a, "retry-key 42"), form);
}

TEST(KeyedFormTest, PlainValuesReadAsStoredWhereSealedOnesOpenOrFail) {
  const EncryptionProvider p = EncryptionProvider::from_dek(key_of(1));
  // Short, not base64, 36 base64 symbols, "=" inside, 41 symbols.
  for (const std::string plain :
       {"", "user", "a value of forty characters, no base64!",
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=", "QUJDREVGR0hJSktMTU5P=FFSU1RVVldYWVphYmNk",
        "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZ"}) {
    EXPECT_FALSE(has_text_form_shape(plain)) << plain;
    EXPECT_EQ(decrypt_sealed_or_plain(&p, plain), plain);
  }
  // An empty plaintext seals to 28 bytes, hence 40 symbols ending in "==", the shortest accepted
  // shape. "calm" gives 32 bytes and 44 symbols.
  EXPECT_EQ(decrypt_sealed_or_plain(&p, p.encrypt_string("")), "");
  EXPECT_EQ(decrypt_sealed_or_plain(&p, p.encrypt_string("calm")), "calm");
  EXPECT_EQ(decrypt_sealed_or_plain(&p, std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(encrypt_opt_text(&p, std::nullopt), std::nullopt);

  // A sealed value with one symbol changed is damaged, not plain; so is a
  // plain value of the sealed shape (the form has no marker). Without a
  // key every value reads as stored.
  std::string damaged = p.encrypt_string("calm");
  // The swap keeps the length and the alphabet, so the shape still matches. It changes the first
  // six bits of the nonce, so authentication fails.
  damaged[0] = damaged[0] == 'A' ? 'B' : 'A';
  // 40 symbols without padding decode to 30 bytes, enough to pass the length check and fail at
  // authentication.
  const std::string shaped = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";
  for (const std::string& sealed_shape : {damaged, shaped}) {
    EXPECT_TRUE(has_text_form_shape(sealed_shape));
    EXPECT_THROW(decrypt_sealed_or_plain(&p, sealed_shape), VexlorDbError);
    EXPECT_EQ(decrypt_sealed_or_plain(nullptr, sealed_shape), sealed_shape);
  }
}

}  // namespace
}  // namespace vexlordb
