// The method frame of the Python classes: declaration tables, argument
// binding and conversion, borrow flags, and the registry that attaches every
// declared member to its class when the class is created.
//
// A family of methods lives in its own .cc file and declares its members in
// one table, registered at load time of the extension:
//
//   nb::object stats(PyVexlorDB& self, const Args& a) { ... a.opt_str(0) ... }
//   nb::object actor_id(PyVexlorDB& self) { ... }
//
//   const Registration kCore("VexlorDB", {
//       method<stats>({.name = "stats",
//                      .params = {{"namespace", conv::opt_str, kNone}},
//                      .doc = "Counts of the database as a dict."}),
//       property<actor_id>({.name = "actor_id", .doc = "..."}),
//   });
//
// Every call of a declared member runs these steps, in order:
//   1. binding: positional and keyword arguments are matched to the declared
//      parameters (unknown keyword, duplicate value, too many positionals
//      and missing required arguments raise TypeError);
//   2. conversion: each parameter's converter reads its argument; a
//      TypeError, OverflowError or ValueError it raises is re-raised with
//      the prefix "argument '<name>': ";
//   3. the borrow of the receiver (shared or exclusive), for classes that
//      carry a BorrowFlag;
//   4. the closed check, for members declared with needs_open and classes
//      that have closed();
//   5. the member's own code. Engine errors (VexlorDbError) become Python
//      exceptions through set_engine_error; nb::python_error restores the
//      Python exception it carries.
//
// The members are real CPython objects: methods are method descriptors
// (METH_FASTCALL | METH_KEYWORDS), static methods are staticmethod-wrapped
// builtins, properties are getset descriptors and module functions are
// builtins bound to the module. Each docstring starts with its text
// signature ("name($self, a, b=None)\n--\n\n"), so inspect.signature works.
//
// Every call runs with the interpreter lock held; nothing here releases it.
#ifndef VEXLORDB_PY_FRAME_H_
#define VEXLORDB_PY_FRAME_H_

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "py_errors.h"

namespace vexlordb::py {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Converted values and converters

// One converted argument. std::monostate stands for "no value": an optional
// parameter that was omitted or given None.
using Value = std::variant<std::monostate, nb::object, std::string, bool, int64_t, uint64_t,
                           double, std::vector<float>, std::vector<std::string>,
                           std::vector<uint8_t>, nlohmann::json>;

// Reads one Python argument into a Value. A converter reports a refused
// argument by setting a Python exception and throwing nb::python_error (use
// raise()); it is never called with None when `none_ok` is set.
struct Converter {
  void (*convert)(PyObject* obj, Value& out) = nullptr;
  // None is accepted and gives std::monostate.
  bool none_ok = false;

  constexpr Converter or_none() const { return Converter{convert, true}; }
};

namespace conv {
void any_object(PyObject* obj, Value& out);     // nb::object, None included
void str_value(PyObject* obj, Value& out);      // std::string; str and subclasses only
void bool_value(PyObject* obj, Value& out);     // bool; True or False only
void i64_value(PyObject* obj, Value& out);      // int64_t through __index__
void u64_value(PyObject* obj, Value& out);      // uint64_t through __index__
void u32_value(PyObject* obj, Value& out);      // uint64_t in [0, 2**32)
void f64_value(PyObject* obj, Value& out);      // double through __float__/__index__
void f32_vector(PyObject* obj, Value& out);     // std::vector<float>; see read_f32_vector
void byte_vector(PyObject* obj, Value& out);    // std::vector<uint8_t>; see read_byte_vector
void str_vector(PyObject* obj, Value& out);     // std::vector<std::string>; a str is refused
void dict_object(PyObject* obj, Value& out);    // nb::object of a dict or dict subclass
void tuple_object(PyObject* obj, Value& out);   // nb::object of a tuple or tuple subclass
void json_value(PyObject* obj, Value& out);     // nlohmann::json through py_to_json

inline constexpr Converter any{&any_object};
inline constexpr Converter opt_any = any.or_none();  // None gives no value
inline constexpr Converter str{&str_value};
inline constexpr Converter opt_str = str.or_none();
inline constexpr Converter boolean{&bool_value};
inline constexpr Converter opt_boolean = boolean.or_none();
inline constexpr Converter i64{&i64_value};
inline constexpr Converter opt_i64 = i64.or_none();
inline constexpr Converter u64{&u64_value};
inline constexpr Converter opt_u64 = u64.or_none();
inline constexpr Converter u32{&u32_value};
inline constexpr Converter opt_u32 = u32.or_none();
inline constexpr Converter f64{&f64_value};
inline constexpr Converter opt_f64 = f64.or_none();
inline constexpr Converter vector{&f32_vector};
inline constexpr Converter opt_vector = vector.or_none();
inline constexpr Converter bytes{&byte_vector};
inline constexpr Converter opt_bytes = bytes.or_none();
inline constexpr Converter strs{&str_vector};
inline constexpr Converter opt_strs = strs.or_none();
inline constexpr Converter dict{&dict_object};
inline constexpr Converter opt_dict = dict.or_none();
inline constexpr Converter tuple{&tuple_object};
inline constexpr Converter opt_tuple = tuple.or_none();
inline constexpr Converter json{&json_value};
}  // namespace conv

// ---------------------------------------------------------------------------
// Value readers shared by converters and members

// UTF-8 text of a str (or subclass); TypeError for any other object.
std::string read_str(PyObject* obj);

// A vector of 32-bit floats. A str is refused. An object exporting a
// one-dimensional buffer of a numeric format (numpy arrays, array.array,
// memoryview) is read from the buffer in one pass; any other sequence is
// read item by item, each item converted like float() and narrowed.
std::vector<float> read_f32_vector(PyObject* obj);

// read_f32_vector, and if that fails, the same reading of obj.tolist()
// (an exception raised by tolist() itself passes on).
std::vector<float> read_f32_vector_or_tolist(PyObject* obj);

// A sequence of byte values: a contiguous unsigned-byte buffer (bytes,
// bytearray) is copied; any other sequence is read item by item through
// __index__, each in [0, 255] (OverflowError otherwise). A str is refused.
std::vector<uint8_t> read_byte_vector(PyObject* obj);

// A number as JSON payloads and SQL parameters read one: an integer
// through __index__ that fits 64 signed bits, else a float through
// __float__. Nothing when neither applies; the failed attempts' errors are
// cleared.
std::optional<std::variant<int64_t, double>> read_number(PyObject* obj);

// A sequence of str; a str itself is refused.
std::vector<std::string> read_str_vector(PyObject* obj);

// Name of an object's type, as type(obj).__name__.
std::string type_name(PyObject* obj);

// str(obj) as UTF-8 for a message; a lone surrogate, which has no UTF-8
// form, is written as its \uXXXX escape.
std::string display_text(PyObject* obj);

// ---------------------------------------------------------------------------
// Parameters and defaults

struct NoneDefault {};
inline constexpr NoneDefault kNone{};

// A parameter's default value. Literal defaults become Python objects once,
// when the class is created; a factory default is called on every call that
// omits the argument. The text signature shows the repr of the default, or
// `repr` when given.
struct Default {
  enum class Kind : uint8_t { Required, None, Int, Float, Bool, Str, Factory };
  Kind kind = Kind::Required;
  int64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;
  const char* str_value = nullptr;
  nb::object (*factory)() = nullptr;
  const char* repr = nullptr;
};

struct Param {
  const char* name = nullptr;
  Converter conv;
  Default def;
  bool kw_only = false;

  Param(const char* n, Converter c) : name(n), conv(c) {}
  Param(const char* n, Converter c, NoneDefault) : name(n), conv(c) {
    def.kind = Default::Kind::None;
  }
  Param(const char* n, Converter c, int v) : Param(n, c, static_cast<int64_t>(v)) {}
  Param(const char* n, Converter c, int64_t v) : name(n), conv(c) {
    def.kind = Default::Kind::Int;
    def.int_value = v;
  }
  Param(const char* n, Converter c, double v) : name(n), conv(c) {
    def.kind = Default::Kind::Float;
    def.float_value = v;
  }
  Param(const char* n, Converter c, bool v) : name(n), conv(c) {
    def.kind = Default::Kind::Bool;
    def.bool_value = v;
  }
  Param(const char* n, Converter c, const char* v) : name(n), conv(c) {
    def.kind = Default::Kind::Str;
    def.str_value = v;
  }
  // A default built by `factory` on each call, shown as `repr`.
  static Param computed(const char* n, Converter c, const char* repr, nb::object (*factory)()) {
    Param p(n, c);
    p.def.kind = Default::Kind::Factory;
    p.def.factory = factory;
    p.def.repr = repr;
    return p;
  }
  // The same parameter, keyword-only.
  Param keyword_only() const {
    Param p = *this;
    p.kw_only = true;
    return p;
  }
};

// ---------------------------------------------------------------------------
// Converted arguments

class Args {
 public:
  explicit Args(size_t n) : values_(n) {}

  size_t size() const { return values_.size(); }
  // True when parameter i has a value (not omitted-optional, not None).
  bool has(size_t i) const { return !std::holds_alternative<std::monostate>(values_.at(i)); }

  template <class T>
  const T& get(size_t i) const {
    const T* v = std::get_if<T>(&values_.at(i));
    if (v == nullptr) wrong_type(i);
    return *v;
  }
  template <class T>
  std::optional<T> opt(size_t i) const {
    if (!has(i)) return std::nullopt;
    return get<T>(i);
  }

  const std::string& str(size_t i) const { return get<std::string>(i); }
  std::optional<std::string> opt_str(size_t i) const { return opt<std::string>(i); }
  bool flag(size_t i) const { return get<bool>(i); }
  int64_t i64(size_t i) const { return get<int64_t>(i); }
  uint64_t u64(size_t i) const { return get<uint64_t>(i); }
  double f64(size_t i) const { return get<double>(i); }
  // The object of an `any`, `dict` or `tuple` parameter; None when absent.
  nb::object object(size_t i) const {
    return has(i) ? get<nb::object>(i) : nb::none();
  }

  Value& slot(size_t i) { return values_.at(i); }

 private:
  [[noreturn]] static void wrong_type(size_t i);
  std::vector<Value> values_;
};

// ---------------------------------------------------------------------------
// Borrow flags

enum class Borrow : uint8_t { Shared, Exclusive };

// Per-object borrow state. Shared borrows nest; an exclusive borrow excludes
// every other. A conflicting request fails at once with RuntimeError, it
// never waits (a conflict can only come from a re-entrant call into the same
// object, since every call holds the interpreter lock).
class BorrowFlag {
 public:
  void acquire(Borrow kind);  // raises RuntimeError on conflict
  void release(Borrow kind);

 private:
  int64_t state_ = 0;  // > 0: shared borrows held; -1: exclusively borrowed
};

// A class takes part in borrow checking by exposing its flag, and in the
// closed check by exposing closed() and kClosedMessage.
template <class T>
concept HasBorrowFlag = requires(T& t) {
  { t.borrow_flag() } -> std::same_as<BorrowFlag&>;
};
template <class T>
concept Closable = requires(const T& t) {
  { t.closed() } -> std::convertible_to<bool>;
  { T::kClosedMessage } -> std::convertible_to<const char*>;
};

// ---------------------------------------------------------------------------
// Declarations and the registry

struct Decl {
  const char* name = nullptr;
  std::vector<Param> params = {};
  const char* doc = "";
  Borrow borrow = Borrow::Shared;
  // The member raises the class's closed message when the object is closed.
  bool needs_open = true;
};

enum class MemberKind : uint8_t { Method, StaticMethod, Property, Constructor, Function };

// One registered member; lives for the whole process.
struct Member {
  MemberKind kind = MemberKind::Method;
  std::string owner;  // class key, or the module key of a function
  Decl decl;
  void* trampoline = nullptr;  // the CPython entry point, by kind

  // Built when the member is attached (the Python objects are never released).
  std::string qualified_name;  // "VexlorDB.stats", for messages
  std::string full_doc;        // text signature line and docstring
  std::vector<PyObject*> defaults;  // per parameter; nullptr when required/None/factory
  PyMethodDef method_def{};
  PyGetSetDef getset_def{};
};

// What method<>() and friends hand to a Registration.
struct MemberDef {
  MemberKind kind;
  Decl decl;
  void* trampoline;
  Member** slot;  // where the trampoline finds its Member
};

// Registers a table of members for one class (or module) key at load time.
class Registration {
 public:
  Registration(const char* owner, std::initializer_list<MemberDef> members);
};

// Creates the class `Self` under `name` in `scope` with every member
// registered under `key`. When a Constructor is registered, it becomes the
// type's __new__, and the class docstring starts with its text signature.
// `extra_slots` are added to the type (for example GC traversal).
template <class Self>
nb::class_<Self> define_class(nb::handle scope, const char* name, const char* key,
                              const char* doc, std::vector<PyType_Slot> extra_slots = {});

// Adds the functions registered under `key` to module `m`, in registration
// order.
void add_functions(nb::module_& m, const char* key);

// A new Python instance of the bound class Self, constructed in place.
template <class Self, class... A>
nb::object new_instance(A&&... args);

// ---------------------------------------------------------------------------
// Implementation details

namespace detail {

template <auto Impl>
Member*& member_slot() {
  static Member* member = nullptr;
  return member;
}

// Binding and conversion for one call.
Args bind_fastcall(const Member& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Args bind_tuple(const Member& m, PyObject* args, PyObject* kwargs);

// Converts a C++ exception in flight into the Python error indicator.
void translate_exception() noexcept;

template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    nb::object result = body();
    if (!result.is_valid()) {
      PyErr_SetString(PyExc_SystemError, "member returned no object");
      return nullptr;
    }
    return result.release().ptr();
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

// The C++ object behind a bound instance; TypeError when it was never
// constructed (a subclass that bypassed __new__).
template <class Self>
Self& self_ref(PyObject* self) {
  if (self == nullptr || !nb::inst_ready(self)) {
    raise(PyExc_TypeError, "object is not initialised");
  }
  return *nb::inst_ptr<Self>(self);
}

// Steps 3 and 4 of a call: borrow, then the closed check.
template <class Self>
class CallGuard {
 public:
  CallGuard(Self& self, const Decl& decl) : self_(self), kind_(decl.borrow) {
    if constexpr (HasBorrowFlag<Self>) {
      self_.borrow_flag().acquire(kind_);
      held_ = true;
    }
    if constexpr (Closable<Self>) {
      if (decl.needs_open && self_.closed()) {
        release();
        raise(PyExc_RuntimeError, Self::kClosedMessage);
      }
    }
  }
  ~CallGuard() { release(); }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  void release() {
    if constexpr (HasBorrowFlag<Self>) {
      if (held_) self_.borrow_flag().release(kind_);
    }
    held_ = false;
  }
  Self& self_;
  Borrow kind_;
  bool held_ = false;
};

template <class F>
struct Signature;
template <class S>
struct Signature<nb::object (*)(S&, const Args&)> {
  using Self = S;
};
template <class S>
struct Signature<nb::object (*)(S&)> {
  using Self = S;
};
template <class S>
struct Signature<S (*)(const Args&)> {
  using Self = S;
};

template <auto Impl>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
  using Self = typename Signature<decltype(Impl)>::Self;
  return guarded([&]() -> nb::object {
    const Member& m = *member_slot<Impl>();
    Args a = bind_fastcall(m, args, PyVectorcall_NARGS(nargsf), kwnames);
    Self& s = self_ref<Self>(self);
    CallGuard<Self> guard(s, m.decl);
    return Impl(s, a);
  });
}

template <auto Impl>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  return guarded([&]() -> nb::object {
    const Member& m = *member_slot<Impl>();
    Args a = bind_fastcall(m, args, PyVectorcall_NARGS(nargsf), kwnames);
    return Impl(a);
  });
}

template <auto Impl>
PyObject* property_entry(PyObject* self, void*) {
  using Self = typename Signature<decltype(Impl)>::Self;
  return guarded([&]() -> nb::object {
    const Member& m = *member_slot<Impl>();
    Self& s = self_ref<Self>(self);
    CallGuard<Self> guard(s, m.decl);
    return Impl(s);
  });
}

template <auto Impl>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  using Self = typename Signature<decltype(Impl)>::Self;
  return guarded([&]() -> nb::object {
    const Member& m = *member_slot<Impl>();
    Args a = bind_tuple(m, args, kwargs);
    nb::object obj = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(type)));
    new (nb::inst_ptr<Self>(obj)) Self(Impl(a));
    nb::inst_mark_ready(obj);
    return obj;
  });
}

// Accepts and ignores the arguments: construction happens in __new__.
int noop_init(PyObject*, PyObject*, PyObject*);

// The registered constructor of `key`, if any.
Member* find_constructor(const char* key);
// Builds the class docstring (with the constructor's text signature).
const char* class_doc(const char* name, const char* key, const char* doc);
// Attaches the members of `key` other than the constructor to `type`.
void attach_members(PyObject* type, const char* key);

}  // namespace detail

// Member declarations. Impl signatures:
//   method:          nb::object (Self&, const Args&)
//   property:        nb::object (Self&)
//   static_method:   nb::object (const Args&)
//   function:        nb::object (const Args&)
//   constructor:     Self (const Args&)
template <auto Impl>
MemberDef method(Decl decl) {
  return {MemberKind::Method, std::move(decl),
          reinterpret_cast<void*>(&detail::method_entry<Impl>), &detail::member_slot<Impl>()};
}
template <auto Impl>
MemberDef property(Decl decl) {
  return {MemberKind::Property, std::move(decl),
          reinterpret_cast<void*>(&detail::property_entry<Impl>), &detail::member_slot<Impl>()};
}
template <auto Impl>
MemberDef static_method(Decl decl) {
  return {MemberKind::StaticMethod, std::move(decl),
          reinterpret_cast<void*>(&detail::function_entry<Impl>), &detail::member_slot<Impl>()};
}
template <auto Impl>
MemberDef function(Decl decl) {
  return {MemberKind::Function, std::move(decl),
          reinterpret_cast<void*>(&detail::function_entry<Impl>), &detail::member_slot<Impl>()};
}
template <auto Impl>
MemberDef constructor(Decl decl) {
  return {MemberKind::Constructor, std::move(decl),
          reinterpret_cast<void*>(&detail::constructor_entry<Impl>),
          &detail::member_slot<Impl>()};
}

template <class Self>
nb::class_<Self> define_class(nb::handle scope, const char* name, const char* key,
                              const char* doc, std::vector<PyType_Slot> extra_slots) {
  std::vector<PyType_Slot> slots = std::move(extra_slots);
  if (const Member* ctor = detail::find_constructor(key)) {
    slots.push_back({Py_tp_new, ctor->trampoline});
    slots.push_back({Py_tp_init, reinterpret_cast<void*>(&detail::noop_init)});
  }
  slots.push_back({0, nullptr});
  nb::class_<Self> cls(scope, name, detail::class_doc(name, key, doc),
                       nb::type_slots(slots.data()));
  detail::attach_members(cls.ptr(), key);
  return cls;
}

template <class Self, class... A>
nb::object new_instance(A&&... args) {
  nb::object obj = nb::inst_alloc(nb::type<Self>());
  new (nb::inst_ptr<Self>(obj)) Self(std::forward<A>(args)...);
  nb::inst_mark_ready(obj);
  return obj;
}

}  // namespace vexlordb::py

#endif  // VEXLORDB_PY_FRAME_H_
