// Compile-time checks of the frame's argument lookup. Built as is, it must
// compile; with NAME_NOT_IN_TABLE or WRONG_TYPE defined, it must not (the
// ctest cases py_frame_rejects_* build it that way).
#include <cstdint>
#include <optional>
#include <string>

#include "py_frame.h"

namespace vexlordb::py {

constexpr Param kLookupParams[] = {{"namespace", conv::opt_str, kNone},
                                   {"limit", conv::u64, 10}};

static_assert(ArgsOf<kLookupParams>::index_of<"namespace">() == 0);
static_assert(ArgsOf<kLookupParams>::index_of<"limit">() == 1);

#if defined(NAME_NOT_IN_TABLE)
[[maybe_unused]] uint64_t read_limit(const ArgsOf<kLookupParams>& a) { return a.u64<"limits">(); }
#elif defined(WRONG_TYPE)
[[maybe_unused]] uint64_t read_limit(const ArgsOf<kLookupParams>& a) { return a.get<int64_t, "limit">(); }
#else
[[maybe_unused]] uint64_t read_limit(const ArgsOf<kLookupParams>& a) { return a.u64<"limit">(); }
#endif

}  // namespace vexlordb::py
