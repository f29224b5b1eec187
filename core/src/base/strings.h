// Small text helpers shared by the engine: concatenation, joining and number
// rendering without iostreams, and ASCII case folding.

#ifndef VEXLORDB_BASE_STRINGS_H_
#define VEXLORDB_BASE_STRINGS_H_

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

namespace vexlordb {

namespace strings_internal {

inline void append(std::string& out, std::string_view piece) { out.append(piece); }
inline void append(std::string& out, const char* piece) { out.append(piece); }
inline void append(std::string& out, const std::string& piece) { out.append(piece); }
inline void append(std::string& out, char c) { out.push_back(c); }

template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append(std::string& out, T value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace strings_internal

// Concatenates texts, characters and integers (plain decimal).
template <typename... Args>
std::string str_cat(const Args&... args) {
  std::string out;
  (strings_internal::append(out, args), ...);
  return out;
}

// `pieces` with `separator` between each two.
inline std::string str_join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(pieces[i]);
  }
  return out;
}

// `text` with A-Z folded to a-z; every other byte unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vexlordb

#endif  // VEXLORDB_BASE_STRINGS_H_
