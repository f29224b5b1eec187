// Private hooks for the download tests, in `_vexlordb_native._testing`:
// where downloadable models come from (a local server, its CA file, and
// the digest and dimension of a test archive).
#include <string>

#include "embedder/downloaded_embedder.h"
#include "py_errors.h"
#include "py_frame.h"

namespace vexlordb::py {

namespace {

constexpr Param kModelSourceParams[] = {{"base_url", conv::opt_str, kNone},
                                        {"ca_file", conv::opt_str, kNone},
                                        {"pins", conv::opt_dict, kNone}};

// pins: {model name: (sha256 hex, dimension or None)}. Called with no
// argument, restores the built-in source.
nb::object set_model_source(ArgsOf<kModelSourceParams> a) {
  ModelDownloadOverrides overrides;
  overrides.release_base = a.opt_str<"base_url">();
  overrides.ca_file = a.opt_str<"ca_file">();
  if (a.has<"pins">()) {
    for (auto [name, pin] : nb::borrow<nb::dict>(a.object<"pins">())) {
      if (!nb::isinstance<nb::tuple>(pin) || nb::len(pin) != 2) {
        raise(PyExc_TypeError, "a pin is a tuple (sha256, dim or None)");
      }
      ModelDownloadOverrides::Pin p;
      p.sha256 = read_str(nb::object(pin[0]).ptr());
      if (!pin[1].is_none()) {
        Value dim;
        conv::u64_value(nb::object(pin[1]).ptr(), dim);
        p.dim = std::get<uint64_t>(dim);
      }
      overrides.pins.emplace(read_str(name.ptr()), std::move(p));
    }
  }
  set_model_download_overrides_for_testing(std::move(overrides));
  return nb::none();
}

const Registration kModelSourceHooks(
    "_testing",
    {
        function<set_model_source>(
            {.name = "set_model_source",
             .doc = "Fetch downloadable models from base_url, trusting ca_file, with the "
                    "pinned digests and dimensions of `pins`; no argument restores the "
                    "built-in source."}),
    });

}  // namespace

}  // namespace vexlordb::py
