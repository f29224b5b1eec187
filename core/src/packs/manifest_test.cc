/*
 * Checks the two encodings of a pack manifest: its JSON text, written and read back, and the byte
 * string a signature covers. The JSON tests compare whole texts or whole manifests through the
 * defaulted equality, and hold the refusals to their wording and position. The payload tests start
 * from one filled manifest, change a field on a copy and compare the bytes, which settles what is
 * signed and what stays editable. Both encodings keep one rule: an empty optional text and an
 * absent one count as the same.
 */
#include "packs/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace vexlordb::packs {
namespace {

// Gives each field a value other than its default, so a field lost in a round trip or left out of
// the payload shows as a difference. Both lists hold two different texts, so a change of order
// shows too.
PackManifest full_manifest() {
  PackManifest m;
  m.name = "faq";
  m.version = "1.0";
  m.origin = "team-notes";
  m.description = "Answers";
  m.embedder = {"model", "blake3:abc", 64};
  m.content_digest = "blake3-v2:00";
  m.corpus_rows = 7;
  m.namespace_ = "support";
  m.publisher_pubkey = "aa";
  m.signature = "bb";
  m.constitution = {"be brief", "cite"};
  m.coverage = {"billing", "refunds"};
  return m;
}

// Gives the refusal's text, or "<read>" when the manifest was accepted. That marker contains none
// of the expected errors, so a case that is wrongly accepted fails its search. An exception of
// another type passes through and fails the test.
std::string read_error(const std::string& json) {
  try {
    manifest_from_json(json);
  } catch (const ManifestJsonError& e) {
    return e.what();
  }
  return "<read>";
}

TEST(ManifestJson, WritesAllTwelveKeysInDeclarationOrder) {
  PackManifest m;
  m.name = "n";
  m.version = "1";
  m.origin = "o";
  m.embedder.dim = 64;
  // The whole text is compared, so a moved key, an added space or a null left out fails here.
  EXPECT_EQ(manifest_to_json(m),
            R"({"name":"n","version":"1","origin":"o","description":null,)"
            R"("embedder":{"name":null,"digest":null,"dim":64},"content_digest":null,)"
            R"("corpus_rows":0,"namespace":null,"publisher_pubkey":null,"signature":null,)"
            R"("constitution":[],"coverage":[]})");
  const PackManifest full = full_manifest();
  EXPECT_EQ(manifest_from_json(manifest_to_json(full)), full);
}

TEST(ManifestJson, ReadsTheShortestFormWithDefaultsAndIgnoresUnknownKeys) {
  // Left out here are the content digest, row count, namespace, key, signature and both lists.
  // Name, version, origin and the embedder's dim are the required part.
  const PackManifest m = manifest_from_json(
      R"({"name":"n","version":"1","origin":"o","embedder":{"dim":64},"extra":{"a":[1,2]},)"
      R"("description":null})");
  EXPECT_EQ(m.name, "n");
  EXPECT_EQ(m.embedder.dim, 64u);
  EXPECT_FALSE(m.embedder.digest);
  EXPECT_FALSE(m.description);
  EXPECT_EQ(m.corpus_rows, 0u);
  EXPECT_TRUE(m.coverage.empty());
  // An unknown key is dropped, not kept: reading and writing again loses it.
  EXPECT_EQ(manifest_to_json(m).find("extra"), std::string::npos);
  // The positional form: the first five positions, the rest defaulted.
  const PackManifest p = manifest_from_json(R"(["n","1","o",null,[null,"d",8],"blake3:x",3])");
  // The fifth position is itself an array of name, digest and dim, so "d" is the digest. The row
  // count 3 is the seventh and last value given.
  EXPECT_EQ(p.embedder.digest, "d");
  EXPECT_EQ(p.corpus_rows, 3u);
  EXPECT_EQ(p.content_digest, "blake3:x");
}

TEST(ManifestJson, TheStrictReaderRefusesWithPositions) {
  // These 37 characters fix the columns below. With the opening brace they end at column 38, so
  // the closing brace of the first case is column 39, where the missing embedder is noticed. A
  // second "name" key after a comma spans columns 40 to 45 and is reported at its end.
  const std::string head = R"("name":"n","version":"1","origin":"o")";
  // The length reported for a short array need not be the number of values in it: three values
  // give 4, because the description in fourth place may be missing while the embedder after it may
  // not.
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {"{" + head + "}", "missing field `embedder` at line 1 column 39"},
      {"{" + head + R"(,"embedder":{"name":"x"}})", "missing field `dim` at line 1 column 62"},
      {"{" + head + R"(,"name":"m","embedder":{"dim":1}})", "duplicate field `name` at line 1 column 45"},
      {"{" + head + R"(,"embedder":{"dim":1,"dim":2}})", "duplicate field `dim`"},
      {"{" + head + R"(,"embedder":{"dim":1},"constitution":null})",
       "invalid type: null, expected a sequence"},
      {"{" + head + R"(,"embedder":{"dim":1},"corpus_rows":-1})",
       "invalid value: integer `-1`, expected a non-negative integer"},
      {"{" + head + R"(,"embedder":{"dim":1.5}})",
       "invalid type: floating point `1.5`, expected a non-negative integer"},
      {"{" + head + R"(,"embedder":{"dim":1}} x)", "trailing characters at line 1 column 62"},
      {"{" + head + ",\n\"embedder\":{\"dim\":1}}\n\n}", "trailing characters at line 4 column 1"},
      {R"("a manifest")",
       R"(invalid type: string "a manifest", expected the pack manifest (an object))"},
      {"{" + head + R"(,"embedder":7})",
       "invalid type: integer `7`, expected the embedder (an object of name, digest and dim)"},
      {R"(["n","1","o"])", "invalid length 4, expected 12 values for the pack manifest"},
      {R"(["n","1"])", "invalid length 2, expected 12 values for the pack manifest"},
      {R"(["n","1","o",null,[null,64]])",
       "invalid length 2, expected 3 values for the embedder (name, digest, dim)"},
      {R"({"name":)", "at line 1 column 8"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const std::string error = read_error(c.json);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " -> " << error;
    // Several expected texts above leave the position out, so its presence is checked separately.
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  }
}

TEST(ManifestJson, AnEmptyOptionalTextReadsAsAbsent) {
  // The signing payload writes an empty optional text like an absent one,
  // so a signed manifest may carry either: both read alike.
  const PackManifest null_texts = manifest_from_json(
      R"({"name":"n","version":"1","origin":"o","description":null,)"
      R"("embedder":{"name":null,"digest":null,"dim":8},"content_digest":null,)"
      R"("namespace":null,"publisher_pubkey":null,"signature":null})");
  const PackManifest empty_texts = manifest_from_json(
      R"({"name":"n","version":"1","origin":"o","description":"",)"
      R"("embedder":{"name":"","digest":"","dim":8},"content_digest":"",)"
      R"("namespace":"","publisher_pubkey":"","signature":""})");
  EXPECT_EQ(empty_texts, null_texts);
  EXPECT_FALSE(empty_texts.namespace_);
  EXPECT_FALSE(empty_texts.embedder.name);
  // The array stops after the namespace; the key and signature it lacks come out absent, as the
  // empty ones before it do.
  EXPECT_EQ(manifest_from_json(R"(["n","1","o","",["","",8],"",0,""])"), null_texts);
  // The required texts keep an empty value.
  EXPECT_EQ(manifest_from_json(R"({"name":"","version":"","origin":"","embedder":{"dim":8}})")
                .pack_id(),
            "@");

  // Equality tells an empty optional from an absent one, so a manifest built in code would differ
  // from its own reread copy without this call. The filled fields must come through unchanged.
  PackManifest built = full_manifest();
  built.namespace_ = "";
  built.embedder.name = "";
  built.description = "";
  absent_when_empty(built);
  PackManifest expected = full_manifest();
  expected.namespace_.reset();
  expected.embedder.name.reset();
  expected.description.reset();
  EXPECT_EQ(built, expected);
}

TEST(SigningPayload, CoversEverythingButTheDescriptionKeyAndSignature) {
  const PackManifest base = full_manifest();
  const std::string payload = signing_payload(base);

  // These three fields can change after signing without a new signature: an edited description, a
  // removed key and another signature leave the bytes identical.
  PackManifest cosmetic = base;
  cosmetic.description = "edited";
  cosmetic.publisher_pubkey.reset();
  cosmetic.signature = "cc";
  EXPECT_EQ(signing_payload(cosmetic), payload);

  using Edit = void (*)(PackManifest&);
  // One edit for each signed field, as small as a count going from 7 to 8. Swapping two coverage
  // texts shows that the order of a list is signed as well as its members.
  const Edit edits[] = {
      [](PackManifest& m) { m.name += "x"; },
      [](PackManifest& m) { m.version += "x"; },
      [](PackManifest& m) { m.origin += "x"; },
      [](PackManifest& m) { m.namespace_ = "other"; },
      [](PackManifest& m) { m.content_digest = "blake3-v2:01"; },
      [](PackManifest& m) { m.embedder.name = "other"; },
      [](PackManifest& m) { m.embedder.digest = "other"; },
      [](PackManifest& m) { m.embedder.dim = 65; },
      [](PackManifest& m) { m.corpus_rows = 8; },
      [](PackManifest& m) { m.constitution[1] = "cité"; },
      [](PackManifest& m) { std::swap(m.coverage[0], m.coverage[1]); },
  };
  for (Edit edit : edits) {
    // A fresh copy for each edit, so a field missing from the payload cannot hide behind an
    // earlier change.
    PackManifest m = base;
    edit(m);
    EXPECT_NE(signing_payload(m), payload);
  }

  // Absent optional texts are written like empty ones.
  PackManifest absent = base;
  PackManifest empty = base;
  absent.namespace_.reset();
  absent.content_digest.reset();
  absent.embedder.name.reset();
  absent.embedder.digest.reset();
  empty.namespace_ = "";
  empty.content_digest = "";
  empty.embedder.name = "";
  empty.embedder.digest = "";
  EXPECT_EQ(signing_payload(absent), signing_payload(empty));
}

TEST(SigningPayload, EncodesFieldsLengthPrefixedLittleEndian) {
  PackManifest m;
  m.origin = "ab";
  m.embedder.dim = 64;
  m.constitution = {"a", "bc"};
  const std::string payload = signing_payload(m);
  using namespace std::string_literals;
  // A length is eight bytes, lowest first: 2, then "ab". The s suffix keeps the zero bytes, at
  // which a plain C string would end. A text starting with a digit from 0 to 7 could not follow \0
  // directly, since the digit would join the escape.
  const std::string origin = "\x02\0\0\0\0\0\0\0ab"s;
  // A number has a length prefix too: 8, then 64 (0x40) in eight bytes.
  const std::string dim = "\x08\0\0\0\0\0\0\0\x40\0\0\0\0\0\0\0"s;
  // A list is its count, written as a number, and then its texts: 8 and 2, then 1 and "a", then 2
  // and "bc". An empty list is the count 0 alone.
  const std::string constitution =
      "\x08\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0a\x02\0\0\0\0\0\0\0bc"s;
  const std::string empty_list = "\x08\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s;
  const size_t at_origin = payload.find(origin);
  ASSERT_NE(at_origin, std::string::npos);
  EXPECT_NE(payload.find(dim), std::string::npos);
  // The constitution and coverage close the payload in that order; coverage is empty here.
  EXPECT_TRUE(payload.ends_with(constitution + empty_list));
}

// Origin "me" with version "example@2" would give this same id, so the id serves for comparison as
// a whole and not for recovering its parts.
TEST(PackId, CopiesAnAtSignUnchanged) {
  PackManifest m;
  m.origin = "me@example";
  m.version = "2";
  EXPECT_EQ(m.pack_id(), "me@example@2");
}

}  // namespace
}  // namespace vexlordb::packs
