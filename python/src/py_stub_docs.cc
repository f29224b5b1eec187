// The table is written at build time by python/stub_docstrings.py from
// python/vexlordb/__init__.pyi.
#include "py_stub_docs.h"

#include <string_view>

namespace vexlordb::py {

namespace {

struct StubDocstring {
  const char* key;
  const char* text;
};

constexpr StubDocstring kStubDocstrings[] = {
#include "stub_docstrings.inc"
};

}  // namespace

const char* stub_docstring(std::string_view key) {
  for (const StubDocstring& entry : kStubDocstrings) {
    if (key == entry.key) return entry.text;
  }
  return nullptr;
}

}  // namespace vexlordb::py
