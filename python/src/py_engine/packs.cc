// The knowledge-pack members of the Python class VexlorDB: sealing,
// signing and reading packs, mounting and installing them, the trusted
// publishers, the pack context block, the embedder identity, and the four
// Ed25519 helpers for publishers. Six of them are static methods that need
// no open database.
//
// Secret keys: a secret key argument is kept as the caller's str object and
// read in place, never copied into a buffer of ours that would outlive the
// call unwiped (the engine decodes it into a buffer it wipes); the secret
// of a generated key pair is wiped once it is a Python str.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "engine/engine.h"
#include "packs/ed25519.h"
#include "packs/install.h"
#include "packs/mount.h"
#include "packs/pack_context.h"
#include "packs/pack_file.h"
#include "packs/seal.h"
#include "packs/trust.h"
#include "py_engine/py_vexlordb.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

using packs::PackManifest;

// ---------------------------------------------------------------------------
// Converters of this family

// bytes only (not bytearray, not a sequence): what gets signed is what the
// caller holds.
void exact_bytes_value(PyObject* obj, Value& out) {
  // PyBytes_Check also accepts subclasses of bytes. It has to come first, because the
  // PyBytes_AS_STRING and PyBytes_GET_SIZE macros below do not check the type themselves.
  if (!PyBytes_Check(obj)) {
    raise(PyExc_TypeError, str_cat("expected bytes, got ", type_name(obj)));
  }
  const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
  // The end of the range comes from the object's size, not from a terminator, so zero bytes inside
  // the data are kept: b"a\0b" gives three elements, and b"" an empty vector.
  out = std::vector<uint8_t>(data, data + PyBytes_GET_SIZE(obj));
}
// The type given to Converter::of has to match both what the function stores in the Value and what
// members ask for, here get<std::vector<uint8_t>, "data">.
constexpr Converter kExactBytes = Converter::of<std::vector<uint8_t>>(&exact_bytes_value);

// A str holding secret material, kept as the object itself.
void secret_str_value(PyObject* obj, Value& out) {
  // Only the type is checked here. A str that has no UTF-8 form, such as one holding a lone
  // surrogate, passes this converter and is refused later by secret_view.
  if (!PyUnicode_Check(obj)) {
    raise(PyExc_TypeError, str_cat("expected str, got ", type_name(obj)));
  }
  // Borrowing takes a new reference, so the str stays alive as long as the Value does. The views
  // handed out by secret_view depend on that.
  out = nb::borrow(obj);
}
constexpr Converter kSecretStr = Converter::of<nb::object>(&secret_str_value);

// The text of a secret str, read in place (the object's own UTF-8 form);
// valid while the object lives, which the call's arguments ensure.
std::string_view secret_view(const nb::object& text) {
  Py_ssize_t size = 0;
  // Needs the interpreter lock, so members call secret_view before they enter engine_call. The
  // size is in bytes, not characters, and Python keeps the UTF-8 form with the str object, which
  // is why the pointer outlives this function.
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  // A null result means Python has already set the exception, for example UnicodeEncodeError for a
  // lone surrogate, so no new message is made here.
  if (data == nullptr) raise_current();
  return {data, static_cast<size_t>(size)};
}

// ---------------------------------------------------------------------------
// Python shapes

nb::object manifest_to_dict(const PackManifest& m, const std::string& path) {
  // Shared by seal_pack and read_pack_manifest, so both return the same keys. `path` is the string
  // the caller passed, not something read from the manifest.
  nb::dict d;
  d["path"] = py_str(path);
  d["pack_id"] = py_str(m.pack_id());
  d["name"] = py_str(m.name);
  d["version"] = py_str(m.version);
  d["origin"] = py_str(m.origin);
  // Optional fields are assigned whether or not they hold a value, so the set of keys is the same
  // for every manifest and Python code can index them without testing for presence.
  d["description"] = py_opt_str(m.description);
  d["namespace"] = py_opt_str(m.namespace_);
  d["content_digest"] = py_opt_str(m.content_digest);
  d["corpus_rows"] = nb::int_(m.corpus_rows);
  d["constitution"] = py_str_list(m.constitution);
  d["coverage"] = py_str_list(m.coverage);
  d["publisher_pubkey"] = py_opt_str(m.publisher_pubkey);
  // Whether the manifest carries a signature, not whether it verifies:
  // reading a manifest checks nothing.
  d["signed"] = nb::bool_(m.signature.has_value());
  nb::dict embedder;
  embedder["name"] = py_opt_str(m.embedder.name);
  embedder["digest"] = py_opt_str(m.embedder.digest);
  embedder["dim"] = nb::int_(m.embedder.dim);
  d["embedder"] = embedder;
  return d;
}

// Lowers ASCII letters by hand, so the result does not depend on the process locale as tolower's
// would. 'T' is 84, and 84 - 65 + 97 = 116, which is 't'; characters outside A to Z pass through
// unchanged.
std::string lower_trust_name(packs::PackTrust trust) {
  std::string name = packs::trust_name(trust);
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

nb::object pack_info_to_dict(const packs::PackInfo& p) {
  nb::dict d;
  d["pack_id"] = py_str(p.pack_id);
  d["name"] = py_str(p.name);
  d["version"] = py_str(p.version);
  d["origin"] = py_str(p.origin);
  d["description"] = py_opt_str(p.description);
  d["path"] = py_str(p.path);
  d["trust"] = py_str(lower_trust_name(p.trust));
  d["rows"] = nb::int_(p.rows);
  d["tier_multiplier"] = nb::float_(p.tier_multiplier);
  return d;
}

// Name, version and digest are optional here, while pack_info_to_dict treats name and version of a
// mounted pack as present. Code that handles both lists has to allow for None in this one.
nb::object installed_pack_to_dict(const packs::InstalledPack& p) {
  nb::dict d;
  d["pack_id"] = py_str(p.pack_id);
  d["file_name"] = py_str(p.file_name);
  d["name"] = py_opt_str(p.name);
  d["version"] = py_opt_str(p.version);
  d["content_digest"] = py_opt_str(p.content_digest);
  d["installed_at"] = nb::float_(p.installed_at);
  return d;
}

// `mounted` and `reason` are copied independently; nothing here ties a reason to a failed mount.
nb::object remount_outcome_to_dict(const packs::RemountOutcome& o) {
  nb::dict d;
  d["pack_id"] = py_str(o.pack_id);
  d["mounted"] = nb::bool_(o.mounted);
  d["reason"] = py_opt_str(o.reason);
  return d;
}

// Keeps the order of the vector, and an empty vector gives an empty list, not None. The items may
// be a temporary, as in the calls below, because it lives until the whole call expression ends.
template <class T, class Fn>
nb::list list_of(const std::vector<T>& items, Fn to_dict) {
  nb::list out;
  for (const T& item : items) out.append(to_dict(item));
  return out;
}

// ---------------------------------------------------------------------------
// Members

constexpr Param kSealParams[] = {
    {"dest_path", conv::path},           {"name", conv::str},
    {"version", conv::str},              {"origin", conv::str},
    {"namespace", conv::opt_str, kNone}, {"description", conv::opt_str, kNone},
    {"embedder_name", conv::opt_str, kNone}, {"embedder_digest", conv::opt_str, kNone},
    {"embedder_dim", conv::opt_u64, kNone},  {"constitution", conv::opt_strs, kNone},
    {"coverage", conv::opt_strs, kNone},
};

// Turns all arguments into C++ values first, since the engine_call body runs with the interpreter
// lock released and must not touch Python objects. The namespace goes to packs::seal_pack as its
// own argument and is not set on the manifest here. The returned dict is built from the manifest
// the seal gives back, not from the one filled in below.
nb::object seal_pack(PyVexlorDB& self, ArgsOf<kSealParams> a) {
  const std::string& dest = a.str<"dest_path">();
  PackManifest manifest;
  manifest.name = a.str<"name">();
  manifest.version = a.str<"version">();
  manifest.origin = a.str<"origin">();
  manifest.description = a.opt_str<"description">();
  // An omitted constitution, None and an empty list all end up as an empty vector, so the seal
  // cannot tell them apart. Coverage below works the same way.
  manifest.constitution =
      a.opt<std::vector<std::string>, "constitution">().value_or(std::vector<std::string>{});
  manifest.coverage =
      a.opt<std::vector<std::string>, "coverage">().value_or(std::vector<std::string>{});
  const std::optional<std::string> ns = a.opt_str<"namespace">();
  const std::optional<std::string> embedder_name = a.opt_str<"embedder_name">();
  const std::optional<std::string> embedder_digest = a.opt_str<"embedder_digest">();
  const std::optional<uint64_t> embedder_dim = a.opt<uint64_t, "embedder_dim">();
  VexlorDB& engine = self.engine();
  const PackManifest sealed = engine_call([&] {
    // Each embedder field falls back on its own: the argument, else the
    // recorded identity, else (the dimension only) the database's.
    const std::optional<EmbedderIdentity> identity = engine.embedder_identity();
    // Presence is tested, not content, so an empty string counts as given. With embedder_name "a",
    // no other embedder argument and a recorded identity of digest "d" and dimension 384, the
    // manifest gets "a", "d" and 384. With no recorded identity it gets "a", no digest and the
    // database's dimension.
    manifest.embedder.name = embedder_name ? embedder_name : identity ? identity->name : std::nullopt;
    // The explicit optional is needed because the identity's digest is a plain string, which has
    // no common type with nullopt in a conditional expression; the name is already optional.
    manifest.embedder.digest =
        embedder_digest ? embedder_digest
                        : identity ? std::optional<std::string>(identity->digest) : std::nullopt;
    // An explicit 0 is also taken as given and does not fall back to the identity or the database.
    manifest.embedder.dim = embedder_dim  ? *embedder_dim
                            : identity    ? identity->dim
                                          : engine.embedding_dim();
    return packs::seal_pack(engine, dest, manifest, ns);
  });
  return manifest_to_dict(sealed, dest);
}

// Both switches default to false, so a caller has to ask for either relaxation by name or
// position.
constexpr Param kMountParams[] = {{"path", conv::path},
                                  {"allow_unverified_embedder", conv::boolean, false},
                                  {"skip_content_digest", conv::boolean, false}};

nb::object mount_pack(PyVexlorDB& self, ArgsOf<kMountParams> a) {
  const std::string& path = a.str<"path">();
  // Initialised by position. Both values are bools, so swapping them, or reordering the fields of
  // MountOptions, would still compile and would exchange their meaning.
  const packs::MountOptions options{a.flag<"allow_unverified_embedder">(),
                                    a.flag<"skip_content_digest">()};
  VexlorDB& engine = self.engine();
  return py_str(engine_call([&] { return packs::mount_pack_opts(engine, path, options); }));
}

// Shared by unmount_pack and uninstall_pack; a change to the table changes the Python signature of
// both.
constexpr Param kPackIdParams[] = {{"pack_id", conv::str}};

nb::object unmount_pack(PyVexlorDB& self, ArgsOf<kPackIdParams> a) {
  const std::string& pack_id = a.str<"pack_id">();
  VexlorDB& engine = self.engine();
  return nb::bool_(engine_call([&] { return packs::unmount_pack(engine, pack_id); }));
}

nb::object unmount_all_packs(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return nb::int_(engine_call([&] { return packs::unmount_all_packs(engine); }));
}

nb::object mounted_packs(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  // The dicts are built only after engine_call has returned, because creating Python objects needs
  // the interpreter lock. The other list members follow the same order.
  return list_of(engine_call([&] { return packs::mounted_packs(engine); }), pack_info_to_dict);
}

// Shared by install_pack and the static read_pack_manifest.
constexpr Param kPathParams[] = {{"path", conv::path}};

nb::object install_pack(PyVexlorDB& self, ArgsOf<kPathParams> a) {
  const std::string& path = a.str<"path">();
  VexlorDB& engine = self.engine();
  return py_str(engine_call([&] { return packs::install_pack(engine, path); }));
}

nb::object uninstall_pack(PyVexlorDB& self, ArgsOf<kPackIdParams> a) {
  const std::string& pack_id = a.str<"pack_id">();
  VexlorDB& engine = self.engine();
  return nb::bool_(engine_call([&] { return packs::uninstall_pack(engine, pack_id); }));
}

nb::object installed_packs(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return list_of(engine_call([&] { return packs::installed_packs(engine); }),
                 installed_pack_to_dict);
}

nb::object pack_dir(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  const std::optional<std::filesystem::path> dir =
      engine_call([&] { return packs::pack_dir(engine); });
  if (!dir) return nb::none();
  const std::string text = dir->string();
  // With "replace", a directory name that is not valid UTF-8 gives a str with U+FFFD in place of
  // the bad bytes instead of raising. Such a str no longer matches the directory's name byte for
  // byte.
  return checked(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

nb::object remount_installed(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  // Each outcome becomes one dict, so a pack that was not mounted can be reported beside those
  // that were.
  return list_of(engine_call([&] { return packs::remount_installed(engine); }),
                 remount_outcome_to_dict);
}

// Takes no `self` and reads only the file at the path, which is why it can be called on the class
// without a database.
nb::object read_pack_manifest(ArgsOf<kPathParams> a) {
  const std::string& path = a.str<"path">();
  const PackManifest manifest = engine_call([&] { return packs::read_manifest(path); });
  return manifest_to_dict(manifest, path);
}

// The tuple is (secret, public). Callers unpack it by position, so reversing the order would make
// them hand out the secret as the public key.
nb::object generate_pack_keypair() {
  const packs::KeyPair pair = engine_call([] { return packs::generate_pack_keypair(); });
  // The str is built straight from the wiped buffer, which goes away with
  // `pair`.
  return nb::make_tuple(py_str(pair.secret_hex.view()), py_str(pair.public_hex));
}

// kSecretStr instead of conv::str is what keeps the key out of a std::string; pubkey_of and
// sign_bytes depend on the same choice.
constexpr Param kSignPackParams[] = {{"path", conv::path}, {"secret_key_hex", kSecretStr}};

nb::object sign_pack(ArgsOf<kSignPackParams> a) {
  const std::string& path = a.str<"path">();
  // The view points into the str that `a` holds, and `a` outlives the engine call. A str is
  // immutable, so the text can be read there without the interpreter lock.
  const std::string_view secret = secret_view(a.object<"secret_key_hex">());
  return py_str(engine_call([&] { return packs::sign_pack(path, secret); }));
}

constexpr Param kSignBytesParams[] = {{"secret_key_hex", kSecretStr}, {"data", kExactBytes}};

nb::object sign_bytes(ArgsOf<kSignBytesParams> a) {
  const std::string_view secret = secret_view(a.object<"secret_key_hex">());
  const std::vector<uint8_t>& data = a.get<std::vector<uint8_t>, "data">();
  return py_str(engine_call([&] { return packs::sign_bytes(secret, data); }));
}

constexpr Param kVerifyBytesParams[] = {
    {"pubkey_hex", conv::str}, {"data", kExactBytes}, {"signature_hex", conv::str}};

// The public key and signature are not secret, so they use the ordinary string converter. The data
// uses the same converter as sign_bytes, so both sides work on identical bytes.
nb::object verify_bytes(ArgsOf<kVerifyBytesParams> a) {
  const std::string& key = a.str<"pubkey_hex">();
  const std::vector<uint8_t>& data = a.get<std::vector<uint8_t>, "data">();
  const std::string& signature = a.str<"signature_hex">();
  return nb::bool_(engine_call([&] { return packs::verify_bytes(key, data, signature); }));
}

constexpr Param kPubkeyOfParams[] = {{"secret_key_hex", kSecretStr}};

nb::object pubkey_of(ArgsOf<kPubkeyOfParams> a) {
  const std::string_view secret = secret_view(a.object<"secret_key_hex">());
  return py_str(engine_call([&] { return packs::pubkey_of(secret); }));
}

constexpr Param kTrustParams[] = {{"pubkey_hex", conv::str}, {"label", conv::opt_str, kNone}};

nb::object trust_publisher(PyVexlorDB& self, ArgsOf<kTrustParams> a) {
  const std::string& key = a.str<"pubkey_hex">();
  const std::optional<std::string> label = a.opt_str<"label">();
  VexlorDB& engine = self.engine();
  engine_call([&] { packs::trust_publisher(engine, key, label); });
  return nb::none();
}

constexpr Param kUntrustParams[] = {{"pubkey_hex", conv::str}};

nb::object untrust_publisher(PyVexlorDB& self, ArgsOf<kUntrustParams> a) {
  const std::string& key = a.str<"pubkey_hex">();
  VexlorDB& engine = self.engine();
  return nb::bool_(engine_call([&] { return packs::untrust_publisher(engine, key); }));
}

nb::object trusted_publishers(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  // The lambda, like the named converters, runs on the finished result, after the engine call.
  return list_of(engine_call([&] { return packs::trusted_publishers(engine); }),
                 [](const packs::TrustedPublisher& p) {
                   nb::dict d;
                   d["pubkey"] = py_str(p.pubkey);
                   d["label"] = py_opt_str(p.label);
                   return d;
                 });
}

nb::object pack_context(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  // When the engine has no context block the result is None, which callers can tell from an empty
  // str.
  return py_opt_str(engine_call([&] { return packs::pack_context(engine); }));
}

nb::object adopt_embedder_identity(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  return py_str(engine_call([&] { return engine.adopt_embedder_identity(); }));
}

// Reads the same recorded identity that seal_pack falls back on, so it shows what a seal would use
// for omitted embedder arguments. When it returns None, a seal still takes its dimension from the
// database.
nb::object embedder_identity(PyVexlorDB& self) {
  VexlorDB& engine = self.engine();
  const std::optional<EmbedderIdentity> identity =
      engine_call([&] { return engine.embedder_identity(); });
  if (!identity) return nb::none();
  nb::dict d;
  d["name"] = py_opt_str(identity->name);
  d["digest"] = py_str(identity->digest);
  d["dim"] = nb::int_(identity->dim);
  return d;
}

// Registered during static initialisation, under the class name that mod.cc also uses. The
// position of each member comes from kMemberOrder there, so a new or renamed member needs its name
// in that table too. None of these asks for the exclusive borrow, so calls from several threads
// may overlap on one object; the bodies keep their state in locals.
const Registration kPackMembers(
    "VexlorDB",
    {
        method<seal_pack>({.name = "seal_pack"}),
        method<mount_pack>({.name = "mount_pack"}),
        method<unmount_pack>({.name = "unmount_pack"}),
        method<unmount_all_packs>({.name = "unmount_all_packs"}),
        method<mounted_packs>({.name = "mounted_packs"}),
        method<install_pack>({.name = "install_pack"}),
        method<uninstall_pack>({.name = "uninstall_pack"}),
        method<installed_packs>({.name = "installed_packs"}),
        method<pack_dir>({.name = "pack_dir"}),
        method<remount_installed>({.name = "remount_installed"}),
        static_method<read_pack_manifest>({.name = "read_pack_manifest"}),
        static_method<generate_pack_keypair>({.name = "generate_pack_keypair"}),
        static_method<sign_pack>({.name = "sign_pack"}),
        static_method<sign_bytes>({.name = "sign_bytes"}),
        static_method<verify_bytes>({.name = "verify_bytes"}),
        static_method<pubkey_of>({.name = "pubkey_of"}),
        method<trust_publisher>({.name = "trust_publisher"}),
        method<untrust_publisher>({.name = "untrust_publisher"}),
        method<trusted_publishers>({.name = "trusted_publishers"}),
        method<pack_context>({.name = "pack_context"}),
        method<adopt_embedder_identity>({.name = "adopt_embedder_identity"}),
        method<embedder_identity>({.name = "embedder_identity"}),
    });

}  // namespace

}  // namespace vexlordb::py
