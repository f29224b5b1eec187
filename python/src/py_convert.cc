// Argument converters and the value readers of the frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

namespace {

[[noreturn]] void expected(const char* what, PyObject* obj) {
  raise(PyExc_TypeError, str_cat("expected ", what, ", got ", type_name(obj)));
}

// Releases a buffer view on every path.
class BufferView {
 public:
  // False when obj exports no buffer with these flags (an ordinary error
  // of the export is cleared; any other passes on).
  bool acquire(PyObject* obj, int flags) {
    if (!PyObject_CheckBuffer(obj)) return false;
    if (PyObject_GetBuffer(obj, &view_, flags) != 0) {
      drop_ordinary_error();
      return false;
    }
    // Set only after a successful export, so the destructor does not release a view that was never
    // filled.
    held_ = true;
    return true;
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Reads one element of a native-order numeric buffer as a double.
using ElementReader = double (*)(const char*);

template <class T>
double read_element(const char* p) {
  // Copied byte by byte because a buffer's stride can leave elements unaligned for T. Integers of
  // 64 bits beyond 2**53 are rounded to a nearby double.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return static_cast<double>(v);
}

// The second argument selects little-endian byte order.
double read_half(const char* p) { return PyFloat_Unpack2(p, 1); }

double read_bool(const char* p) { return *p != 0 ? 1.0 : 0.0; }

// The reader of an integer element of `itemsize` bytes: I8 ... I64 are the
// signed or the unsigned types of 1, 2, 4 and 8 bytes.
template <class I8, class I16, class I32, class I64>
ElementReader integer_reader(Py_ssize_t itemsize) {
  // The item size decides the width, not the format letter, because a letter such as 'l' stands
  // for 4 bytes on some platforms and 8 on others.
  switch (itemsize) {
    case 1: return &read_element<I8>;
    case 2: return &read_element<I16>;
    case 4: return &read_element<I32>;
    case 8: return &read_element<I64>;
    default: return nullptr;
  }
}

// The reader of a buffer's elements by struct format code and item size;
// null for a format this reader does not handle.
ElementReader element_reader(char code, Py_ssize_t itemsize) {
  switch (code) {
    case 'f':
      return itemsize == 4 ? &read_element<float> : nullptr;
    case 'd':
      return itemsize == 8 ? &read_element<double> : nullptr;
    case 'e':
      return itemsize == 2 ? &read_half : nullptr;
    case '?':
      return itemsize == 1 ? &read_bool : nullptr;
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
      return integer_reader<int8_t, int16_t, int32_t, int64_t>(itemsize);
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
      return integer_reader<uint8_t, uint16_t, uint32_t, uint64_t>(itemsize);
    default:
      return nullptr;
  }
}

// The buffer path of read_f32_vector: true when obj was read from its
// buffer, false when it must be read as a sequence instead.
bool read_f32_buffer(PyObject* obj, std::vector<float>& out) {
  BufferView buffer;
  // These flags ask for format and strides and accept read-only memory, so slices with gaps can be
  // read without a copy.
  if (!buffer.acquire(obj, PyBUF_RECORDS_RO)) return false;
  const Py_buffer& v = buffer.view();
  // By the buffer protocol, a null format means unsigned bytes.
  const char* format = v.format != nullptr ? v.format : "B";
  if (*format == '@' || *format == '=' || *format == '<') ++format;  // native on x86-64
  if (format[0] == '\0' || format[1] != '\0') return false;          // byte-swapped or compound
  const ElementReader read = element_reader(format[0], v.itemsize);
  if (read == nullptr) return false;
  // Reached only for a format that can be read, so an array with another number of dimensions
  // raises here instead of falling back to the sequence path.
  if (v.ndim != 1) {
    raise(PyExc_TypeError, str_cat("expected a one-dimensional array of numbers, got ", v.ndim,
                                   " dimensions"));
  }
  const Py_ssize_t n = v.shape != nullptr ? v.shape[0] : v.len / v.itemsize;
  // A reversed view has a negative stride and its buf points at the first logical element, so base
  // + i * stride still visits the elements in order.
  const Py_ssize_t stride = v.strides != nullptr ? v.strides[0] : v.itemsize;
  out.resize(static_cast<size_t>(n));
  const char* base = static_cast<const char*>(v.buf);
  // Adjacent 4-byte floats already have the layout of the result and are copied in one go;
  // everything else is converted element by element.
  if (format[0] == 'f' && stride == 4) {
    std::memcpy(out.data(), base, static_cast<size_t>(n) * sizeof(float));
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = static_cast<float>(read(base + i * stride));
  }
  return true;
}

// A private list copy of a sequence, so item conversions that run Python
// code cannot change what is being read. A str and non-sequences are
// refused with TypeError.
nb::object sequence_copy(PyObject* obj, const char* what) {
  // A str passes PySequence_Check, so it needs a test of its own.
  if (PyUnicode_Check(obj)) {
    raise(PyExc_TypeError, str_cat("expected ", what, ", got str"));
  }
  if (!PySequence_Check(obj)) expected(what, obj);
  return checked(PySequence_List(obj));
}

}  // namespace

std::string type_name(PyObject* obj) {
  // The attribute gives the bare class name, whereas tp_name of a type defined in C can include
  // its module. The latter serves when the lookup fails or yields something other than a str.
  nb::object name = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)),
                                                     "__name__"));
  if (!name.is_valid() || !PyUnicode_Check(name.ptr())) {
    drop_ordinary_error();
    return Py_TYPE(obj)->tp_name;
  }
  return read_str(name.ptr());
}

namespace {

// The optimal string alignment distance of a and b: the fewest insertions,
// deletions, substitutions and swaps of two neighbouring bytes that turn
// one into the other.
size_t edit_distance(std::string_view a, std::string_view b) {
  const size_t m = b.size();
  // Three rows of the distance table are enough: row is being filled for i, last belongs to i - 1,
  // and before to i - 2, which only the swap case needs.
  std::vector<size_t> before(m + 1), last(m + 1), row(m + 1);
  for (size_t j = 0; j <= m; ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      const size_t substitute = last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, substitute});
      // The last two bytes are the same pair in reverse order, so one swap extends the distance
      // from two rows and two columns back. For "tpye" and "type" this applies at i = 3, j = 3:
      // before[1] + 1 = 1, which is also the final result.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows: last becomes the row just filled, before the one ahead of it, and the
    // oldest storage is reused for the next pass.
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[m];
}

}  // namespace

// Returns a view into names, empty when no name is close enough. On equal distances the earlier
// name wins.
std::string_view nearest_name(std::string_view key, std::span<const std::string_view> names) {
  std::string_view best;
  size_t best_distance = SIZE_MAX;
  for (const std::string_view name : names) {
    const size_t distance = edit_distance(key, name);
    // Allows one edit per three bytes of the name, but at least one: "limt" is 1 away from
    // "limit", whose allowance is max(1, 5 / 3) = 1, so it matches. The distance must also stay
    // below the key's length, or a one-letter key would match any other one-letter name; an empty
    // key matches nothing.
    if (distance <= std::max<size_t>(1, name.size() / 3) && distance < key.size() &&
        distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

void refuse_unknown_key(PyObject* key, std::string_view where,
                        std::span<const std::string_view> names, std::string_view takes) {
  nb::object held = nb::borrow(key);  // the repr may run Python code
  const std::string refusal =
      str_cat(where, " has an unexpected key ", display_text(checked(PyObject_Repr(key)).ptr()));
  if (PyUnicode_Check(key)) {
    // The key text is a temporary that ends with this statement; nearest stays valid because it
    // points into names.
    const std::string_view nearest = nearest_name(display_text(key), names);
    if (!nearest.empty()) {
      raise(PyExc_TypeError, str_cat(refusal, " (did you mean '", nearest, "'?)"));
    }
  }
  std::string listed;
  for (const std::string_view name : names) {
    if (!listed.empty()) listed += ", ";
    listed += name;
  }
  raise(PyExc_TypeError, str_cat(refusal, ": ", takes, " (", listed, ")"));
}

void check_keys(PyObject* dict, std::string_view where, std::span<const std::string_view> names,
                std::string_view takes) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // PyDict_Next lends its references and needs a dict that does not change size meanwhile. Known
  // keys are compared without running Python code, and the first unknown key ends the walk with an
  // error.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (PyUnicode_Check(key)) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) PyErr_Clear();  // a lone surrogate, which no name holds
      const std::string_view name(text == nullptr ? "" : text, static_cast<size_t>(size));
      if (text != nullptr && std::find(names.begin(), names.end(), name) != names.end()) continue;
    }
    refuse_unknown_key(key, where, names, takes);
  }
}

std::string display_text(PyObject* obj) {
  nb::object text = checked(PyObject_Str(obj));
  // Lone surrogates have no UTF-8 form; backslashreplace writes them as escapes, so that building
  // an error message does not itself fail on them. Compare read_str, which refuses such text.
  nb::object utf8 = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
}

std::string read_str(PyObject* obj) {
  if (!PyUnicode_Check(obj)) expected("str", obj);
  Py_ssize_t size = 0;
  // The bytes belong to the str object, so they are copied out. Taking the length from size keeps
  // embedded null characters.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) raise_current();
  return std::string(data, static_cast<size_t>(size));
}

std::vector<float> read_f32_vector(PyObject* obj) {
  std::vector<float> out;
  // Objects that export a buffer of a known format skip the item conversions below. This includes
  // bytes, which are read as numbers from 0 to 255.
  if (!PyUnicode_Check(obj) && read_f32_buffer(obj, out)) return out;
  nb::object list = sequence_copy(obj, "a sequence of numbers");
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double d = PyFloat_AsDouble(PyList_GET_ITEM(list.ptr(), i));
    // -1.0 is also a legitimate value, so only the pending exception tells a failure from a
    // number. The integer converters below test their own -1 in the same way.
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    out[i] = static_cast<float>(d);
  }
  return out;
}

std::vector<float> read_f32_vector_or_tolist(PyObject* obj) {
  try {
    return read_f32_vector(obj);
  } catch (nb::python_error& e) {
    rethrow_unless_ordinary(e);  // an ordinary error is dropped: tolist() decides
  }
  nb::object listed = checked(PyObject_CallMethod(obj, "tolist", nullptr));
  // This second attempt is not guarded, so its error reaches the caller.
  return read_f32_vector(listed.ptr());
}

std::vector<uint8_t> read_byte_vector(PyObject* obj) {
  std::vector<uint8_t> out;
  if (!PyUnicode_Check(obj)) {
    BufferView buffer;
    // Asking for contiguous memory lets the bytes be copied as one block; a view with gaps is read
    // item by item below.
    if (buffer.acquire(obj, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS)) {
      const Py_buffer& v = buffer.view();
      const char* format = v.format != nullptr ? v.format : "B";
      // Signed bytes are left to the sequence path, where a negative value is refused instead of
      // being reinterpreted.
      if (v.itemsize == 1 && (std::strcmp(format, "B") == 0 || std::strcmp(format, "c") == 0)) {
        const auto* p = static_cast<const uint8_t*>(v.buf);
        out.assign(p, p + v.len);
        return out;
      }
    }
  }
  nb::object list = sequence_copy(obj, "a sequence of byte values");
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PyNumber_Index accepts integers and objects with __index__ but not floats, so 1.0 is refused
    // rather than truncated.
    nb::object index = checked(PyNumber_Index(PyList_GET_ITEM(list.ptr(), i)));
    const long v = PyLong_AsLong(index.ptr());
    if (v == -1 && PyErr_Occurred()) raise_current();
    if (v < 0 || v > 255) {
      raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return out;
}

std::optional<std::variant<int64_t, double>> read_number(PyObject* obj,
                                                         const char* wide_int_message) {
  // Tries the integer reading first, so an int stays exact and a bool counts as 0 or 1. An object
  // without an integer form is tried as a float next, and nullopt means that it is neither.
  if (nb::object index = nb::steal(PyNumber_Index(obj)); index.is_valid()) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) raise_current();
    if (overflow == 0) return static_cast<int64_t>(v);
    // With a message, an int outside the int64 range is refused; without one it falls through and
    // becomes a double, so 2**63 is returned as 9223372036854775808.0.
    if (wide_int_message != nullptr) raise(PyExc_OverflowError, wide_int_message);
  } else {
    drop_ordinary_error();
  }
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    drop_ordinary_error();
    return std::nullopt;
  }
  return d;
}

std::vector<std::string> read_str_vector(PyObject* obj) {
  nb::object list = sequence_copy(obj, "a sequence of str");
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(read_str(PyList_GET_ITEM(list.ptr(), i)));
  return out;
}

namespace conv {

void any_object(PyObject* obj, Value& out) { out = nb::borrow(obj); }

void str_value(PyObject* obj, Value& out) { out = read_str(obj); }

void bool_value(PyObject* obj, Value& out) {
  // Requires a real bool: truthy values such as 1 or a non-empty str are refused.
  if (!PyBool_Check(obj)) expected("bool", obj);
  out = obj == Py_True;
}

void i64_value(PyObject* obj, Value& out) {
  nb::object index = checked(PyNumber_Index(obj));
  // Raises OverflowError for a value outside the int64 range.
  const long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) raise_current();
  out = static_cast<int64_t>(v);
}

void u64_value(PyObject* obj, Value& out) {
  nb::object index = checked(PyNumber_Index(obj));
  // Negative ints raise OverflowError here. The error value equals 2**64 - 1, a valid argument,
  // hence the extra look at the pending exception.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_current();
  out = static_cast<uint64_t>(v);
}

void u32_value(PyObject* obj, Value& out) {
  u64_value(obj, out);
  // Narrows the accepted range only: the value stays stored as uint64_t, and that is the
  // alternative to read it back with.
  if (std::get<uint64_t>(out) > UINT32_MAX) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
}

// Accepts what fits int64 or uint64 but stores an int64_t, capping large values: -5 stays -5,
// 2**63 becomes 2**63 - 1, and 2**64 raises.
void minimum_count_value(PyObject* obj, Value& out) {
  nb::object index = checked(PyNumber_Index(obj));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) raise_current();
  if (overflow == 0) {
    out = static_cast<int64_t>(v);
  } else if (overflow > 0) {
    // Called for its range check; the uint64_t it stores is replaced on the next line.
    u64_value(index.ptr(), out);  // OverflowError past 2**64-1
    out = std::numeric_limits<int64_t>::max();
  } else {
    raise(PyExc_OverflowError, "int too small to convert");
  }
}

void f64_value(PyObject* obj, Value& out) {
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) raise_current();
  out = d;
}

void bound_value(PyObject* obj, Value& out) {
  f64_value(obj, out);
  // Comparisons with NaN are false, so a NaN limit would quietly change what a filter lets
  // through. Infinities are accepted.
  if (std::isnan(std::get<double>(out))) throw NanRefused{};
}

void f32_vector(PyObject* obj, Value& out) { out = read_f32_vector(obj); }

void byte_vector(PyObject* obj, Value& out) { out = read_byte_vector(obj); }

void str_vector(PyObject* obj, Value& out) { out = read_str_vector(obj); }

void dict_object(PyObject* obj, Value& out) {
  if (!PyDict_Check(obj)) expected("dict", obj);
  // Takes a reference to the caller's own dict, not a copy, so later changes to it remain visible.
  out = nb::borrow(obj);
}

void tuple_object(PyObject* obj, Value& out) {
  if (!PyTuple_Check(obj)) expected("tuple", obj);
  out = nb::borrow(obj);
}

// Validates both ends but stores the original tuple; time_window_of converts it to numbers later.
// The order of start and end is not checked.
void window_value(PyObject* obj, Value& out) {
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2) {
    expected("a tuple of two numbers (start, end)", obj);
  }
  constexpr const char* kParts[] = {"[0]", "[1]"};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    Value bound;
    f64_value(PyTuple_GET_ITEM(obj, i), bound);
    // The exception carries the position, "[0]" or "[1]", of the end that was NaN.
    if (std::isnan(std::get<double>(bound))) throw NanRefused{kParts[i]};
  }
  out = nb::borrow(obj);
}

void json_value(PyObject* obj, Value& out) { out = py_to_json(obj); }

void path_value(PyObject* obj, Value& out) {
  std::string text = read_str(obj);
  // C file functions stop at the first null character, so such a path would name a different file
  // from the one given.
  if (text.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null character");
  out = std::move(text);
}

}  // namespace conv

// The window must already have passed window_value: PyTuple_GET_ITEM checks neither the type nor
// the length.
std::pair<double, double> time_window_of(const nb::object& window) {
  Value start;
  Value end;
  conv::f64_value(PyTuple_GET_ITEM(window.ptr(), 0), start);
  conv::f64_value(PyTuple_GET_ITEM(window.ptr(), 1), end);
  return {std::get<double>(start), std::get<double>(end)};
}

}  // namespace vexlordb::py
