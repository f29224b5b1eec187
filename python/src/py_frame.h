// The method frame of the Python classes: declaration tables, argument
// binding and conversion, borrow flags, and the registry that attaches every
// declared member to its class when the class is created.
//
// Declaring a member
// ------------------
// A family of methods lives in its own .cc file. Each member with
// parameters has one parameter table, a constexpr array declared once; the
// member's signature names that table through ArgsOf<>, and the member reads
// its arguments by name. A name that is not in the table, or a read as a
// type the parameter's converter does not produce, is a compile error:
//
//   constexpr Param kStatsParams[] = {{"namespace", conv::opt_str, kNone}};
//   nb::object stats(PyVexlorDB& self, ArgsOf<kStatsParams> a) {
//     std::optional<std::string> ns = a.opt_str<"namespace">();
//     ...
//   }
//   nb::object actor_id(PyVexlorDB& self) { ... }   // no parameters
//
//   const Registration kCore("VexlorDB", {
//       method<stats>({.name = "stats"}),
//       property<actor_id>({.name = "actor_id"}),
//   });
//
// method<stats>() takes the parameters from the table in stats's signature;
// a Decl never lists them. Readers: has<"x">(), get<T, "x">(), opt<T, "x">(),
// str<"x">(), opt_str<"x">(), flag<"x">(), i64<"x">(), u64<"x">(),
// f64<"x">() and object<"x">().
//
// Docstrings
// ----------
// The docstring of every public class, method, property and function is
// written once, in the type stub (python/vexlordb/__init__.pyi); the build
// compiles the stub's docstrings into a table (python/stub_docstrings.py),
// and a member takes the entry of its class's stub name and its own name
// ("VexlorDB.stats"), a module function the entry of its name. Decl::doc is
// for members the stub does not describe (the private test hooks); a member
// with a stub entry and a Decl::doc fails the import, so that no docstring
// has two sources.
//
// Every call of a declared member runs these steps, in order:
//   1. binding: positional and keyword arguments are matched to the declared
//      parameters (unknown keyword, duplicate value, too many positionals
//      and missing required arguments raise TypeError);
//   2. conversion: each parameter's converter reads its argument; a
//      TypeError, OverflowError or ValueError it raises is re-raised with
//      the prefix "argument '<name>': ";
//   3. the process check, for classes that carry a ProcessStamp: a member of
//      an object inherited from a parent process raises RuntimeError with
//      the class's kInheritedMessage, except members declared
//      inherited_ok, which run without a borrow (an inherited flag may
//      count borrows of threads that did not come along);
//   4. the borrow of the receiver (shared or exclusive), for classes that
//      carry a BorrowFlag;
//   5. the closed check, for members declared with needs_open and classes
//      that have closed();
//   6. the member's own code. Engine errors (VexlorDbError) become Python
//      exceptions through set_engine_error; nb::python_error restores the
//      Python exception it carries.
//
// The members are real CPython objects: methods are method descriptors
// (METH_FASTCALL | METH_KEYWORDS), static methods are staticmethod-wrapped
// builtins, properties are getset descriptors and module functions are
// builtins bound to the module. Each docstring starts with its text
// signature ("name($self, a, b=None)\n--\n\n"), so inspect.signature works.
// A class with a constructor gets it as __new__ and has no __init__.
//
// The interpreter lock and engine work
// ------------------------------------
// Steps 1 to 5 and the conversion of the result run with the interpreter
// lock held. A member hands its engine work to engine_call(), which releases
// the lock and runs the work inside an EngineWork stretch (so that fork()
// waits for it), then leaves the stretch and takes the lock back. The rules:
//  - No engine lock is ever held while Python code runs: arguments are read
//    (and a host embedder's encode() called) before engine_call(), results
//    are turned into Python objects after it.
//  - Nothing inside engine_call() touches a Python object: an Args value
//    that is an nb::object is read before.
//  - No engine thread ever calls into Python.
//  - A thread is never joined inside an EngineWork stretch (a fork waiting
//    for the stretch would wait for the joined thread's next pass, which
//    waits for the fork).
// Long engine work that can stop cleanly (a batch write) goes through
// interruptible_engine_call() instead, so that Ctrl-C ends it: see there.
// The borrow flags are only touched with the lock held.
#ifndef VEXLORDB_PY_FRAME_H_
#define VEXLORDB_PY_FRAME_H_

#include <Python.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fork.h"
#include "base/interrupt.h"
#include "py_errors.h"
#include "py_log.h"

namespace vexlordb::py {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Converted values and converters

// One converted argument. std::monostate stands for "no value": an optional
// parameter that was omitted or given None.
using Value = std::variant<std::monostate, nb::object, std::string, bool, int64_t, uint64_t,
                           double, std::vector<float>, std::vector<std::string>,
                           std::vector<uint8_t>, nlohmann::json>;

namespace detail {
template <class T, class V>
struct AlternativeIndex;
template <class T, class... Ts>
struct AlternativeIndex<T, std::variant<Ts...>> {
  static constexpr size_t find() {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i) {
      if (same[i]) return i;
    }
    return sizeof...(Ts);
  }
  static constexpr size_t value = find();
  static_assert(value < sizeof...(Ts), "not a Value alternative");
};
}  // namespace detail

// The index of T among the alternatives of Value.
template <class T>
inline constexpr size_t kValueIndex = detail::AlternativeIndex<T, Value>::value;

// Reads one Python argument into a Value. A converter reports a refused
// argument by setting a Python exception and throwing nb::python_error (use
// raise()); it is never called with None when `none_ok` is set.
struct Converter {
  void (*convert)(PyObject* obj, Value& out) = nullptr;
  // The Value alternative the converter stores (kValueIndex<T>).
  size_t produces = 0;
  // None is accepted and gives std::monostate.
  bool none_ok = false;

  // A converter storing a T.
  template <class T>
  static constexpr Converter of(void (*convert)(PyObject*, Value&)) {
    return Converter{convert, kValueIndex<T>, false};
  }
  constexpr Converter or_none() const { return Converter{convert, produces, true}; }
};

// Thrown by a converter that refuses a NaN (conv::bound, conv::time_window):
// the frame raises the engine's invalid-scalar error (a RuntimeError, as
// record() raises for a NaN importance) naming the member and the
// parameter, with `part` after it ("[1]" for a window's end).
struct NanRefused {
  const char* part = "";
};

namespace conv {
void any_object(PyObject* obj, Value& out);     // nb::object, None included
void str_value(PyObject* obj, Value& out);      // std::string; str and subclasses only
void bool_value(PyObject* obj, Value& out);     // bool; True or False only
void i64_value(PyObject* obj, Value& out);      // int64_t through __index__
void u64_value(PyObject* obj, Value& out);      // uint64_t through __index__
void u32_value(PyObject* obj, Value& out);      // uint64_t in [0, 2**32)
void minimum_count_value(PyObject* obj, Value& out);  // int64_t; see conv::minimum_count
void f64_value(PyObject* obj, Value& out);      // double through __float__/__index__
void bound_value(PyObject* obj, Value& out);    // f64_value; NaN refused (NanRefused)
void f32_vector(PyObject* obj, Value& out);     // std::vector<float>; see read_f32_vector
void byte_vector(PyObject* obj, Value& out);    // std::vector<uint8_t>; see read_byte_vector
void str_vector(PyObject* obj, Value& out);     // std::vector<std::string>; a str is refused
void dict_object(PyObject* obj, Value& out);    // nb::object of a dict or dict subclass
void tuple_object(PyObject* obj, Value& out);   // nb::object of a tuple or tuple subclass
void json_value(PyObject* obj, Value& out);     // nlohmann::json through py_to_json
void path_value(PyObject* obj, Value& out);     // std::string; str without a NUL character
void window_value(PyObject* obj, Value& out);   // nb::object of a tuple of two numbers

inline constexpr Converter any = Converter::of<nb::object>(&any_object);
inline constexpr Converter opt_any = any.or_none();  // None gives no value
inline constexpr Converter str = Converter::of<std::string>(&str_value);
inline constexpr Converter opt_str = str.or_none();
inline constexpr Converter boolean = Converter::of<bool>(&bool_value);
inline constexpr Converter opt_boolean = boolean.or_none();
inline constexpr Converter i64 = Converter::of<int64_t>(&i64_value);
inline constexpr Converter opt_i64 = i64.or_none();
inline constexpr Converter u64 = Converter::of<uint64_t>(&u64_value);
inline constexpr Converter opt_u64 = u64.or_none();
inline constexpr Converter u32 = Converter::of<uint64_t>(&u32_value);
inline constexpr Converter opt_u32 = u32.or_none();
// A minimum a count is compared with: an int from -2**63 up to 2**64-1
// (counts are unsigned 64-bit), read as int64_t where anything past
// 2**63-1 reads as 2**63-1, which no count reaches.
inline constexpr Converter minimum_count = Converter::of<int64_t>(&minimum_count_value);
inline constexpr Converter f64 = Converter::of<double>(&f64_value);
inline constexpr Converter opt_f64 = f64.or_none();
// A number that bounds a read or sets a threshold: NaN, which no value
// passes or fails, is refused; an infinity is an open end.
inline constexpr Converter bound = Converter::of<double>(&bound_value);
inline constexpr Converter opt_bound = bound.or_none();
inline constexpr Converter vector = Converter::of<std::vector<float>>(&f32_vector);
inline constexpr Converter opt_vector = vector.or_none();
inline constexpr Converter bytes = Converter::of<std::vector<uint8_t>>(&byte_vector);
inline constexpr Converter opt_bytes = bytes.or_none();
inline constexpr Converter strs = Converter::of<std::vector<std::string>>(&str_vector);
inline constexpr Converter opt_strs = strs.or_none();
inline constexpr Converter dict = Converter::of<nb::object>(&dict_object);
inline constexpr Converter opt_dict = dict.or_none();
inline constexpr Converter tuple = Converter::of<nb::object>(&tuple_object);
inline constexpr Converter opt_tuple = tuple.or_none();
inline constexpr Converter json = Converter::of<nlohmann::json>(&json_value);
// A file path: a str that holds no NUL character (ValueError otherwise),
// which the operating system would silently cut the path at.
inline constexpr Converter path = Converter::of<std::string>(&path_value);
// A time window: a tuple (start, end) of exactly two numbers, neither NaN;
// a list or a tuple of another length is refused. Read with
// time_window_of().
inline constexpr Converter time_window = Converter::of<nb::object>(&window_value);
inline constexpr Converter opt_time_window = time_window.or_none();
}  // namespace conv

// The (start, end) of a value accepted by conv::time_window.
std::pair<double, double> time_window_of(const nb::object& window);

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
// __float__. An integer outside 64 signed bits raises OverflowError with
// `wide_int_message` when one is given, and is otherwise read as a float.
// Nothing when neither applies; the failed attempts' ordinary errors are
// cleared (see drop_ordinary_error), any other exception passes on.
std::optional<std::variant<int64_t, double>> read_number(PyObject* obj,
                                                         const char* wide_int_message = nullptr);

// A sequence of str; a str itself is refused.
std::vector<std::string> read_str_vector(PyObject* obj);

// Name of an object's type, as type(obj).__name__.
std::string type_name(PyObject* obj);

// The name among `names` nearest `key`, when one is close enough to be what
// was meant (a misspelling): at most one edit (an insertion, a deletion, a
// substitution or a swap of two neighbouring letters) in every third of its
// letters, one for the shortest, and fewer edits than `key` has letters.
// Empty when none is.
std::string_view nearest_name(std::string_view key, std::span<const std::string_view> names);

// Raises the TypeError refusing `key` of a dict whose keys are `names`
// (options, not data): "<where> has an unexpected key <repr of key>", then
// " (did you mean '<nearest>'?)" when a name is near (nearest_name), else
// ": <takes> (<names>)", `takes` saying what the dict takes.
[[noreturn]] void refuse_unknown_key(PyObject* key, std::string_view where,
                                     std::span<const std::string_view> names,
                                     std::string_view takes);

// Refuses (refuse_unknown_key) the first key of `dict`, in its order, that
// is none of `names`; reads the dict's own entries only.
void check_keys(PyObject* dict, std::string_view where, std::span<const std::string_view> names,
                std::string_view takes);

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

  constexpr Param(const char* n, Converter c) : name(n), conv(c) {}
  constexpr Param(const char* n, Converter c, NoneDefault) : name(n), conv(c) {
    def.kind = Default::Kind::None;
  }
  constexpr Param(const char* n, Converter c, int v) : Param(n, c, static_cast<int64_t>(v)) {}
  constexpr Param(const char* n, Converter c, int64_t v) : name(n), conv(c) {
    def.kind = Default::Kind::Int;
    def.int_value = v;
  }
  constexpr Param(const char* n, Converter c, double v) : name(n), conv(c) {
    def.kind = Default::Kind::Float;
    def.float_value = v;
  }
  constexpr Param(const char* n, Converter c, bool v) : name(n), conv(c) {
    def.kind = Default::Kind::Bool;
    def.bool_value = v;
  }
  constexpr Param(const char* n, Converter c, const char* v) : name(n), conv(c) {
    def.kind = Default::Kind::Str;
    def.str_value = v;
  }
  // A default built by `factory` on each call, shown as `repr`.
  static constexpr Param computed(const char* n, Converter c, const char* repr,
                                  nb::object (*factory)()) {
    Param p(n, c);
    p.def.kind = Default::Kind::Factory;
    p.def.factory = factory;
    p.def.repr = repr;
    return p;
  }
  // The same parameter, keyword-only.
  constexpr Param keyword_only() const {
    Param p = *this;
    p.kw_only = true;
    return p;
  }
};

// ---------------------------------------------------------------------------
// Converted arguments

// The converted arguments of one call, by position in the parameter table.
// Members read them through ArgsOf, by name.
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

  Value& slot(size_t i) { return values_.at(i); }

 private:
  [[noreturn]] static void wrong_type(size_t i);
  std::vector<Value> values_;
};

// A parameter name given as a template argument: a["namespace"] is spelled
// a.str<"namespace">().
template <size_t N>
struct ParamName {
  char text[N]{};
  consteval ParamName(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

namespace detail {
constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
// Never defined: a consteval lookup that reaches it fails to compile, with
// this name in the diagnostic.
void no_parameter_of_this_name_in_the_table();
void parameter_read_as_a_type_its_converter_does_not_produce();
}  // namespace detail

// The arguments of a member whose parameters are the constexpr array
// `Table`, read by name. Every name is looked up at compile time.
template <const auto& Table>
class ArgsOf {
 public:
  static constexpr std::span<const Param> kParams{Table};

  explicit ArgsOf(Args args) : args_(std::move(args)) {}

  // The position of parameter `Name` in the table.
  template <ParamName Name>
  static consteval size_t index_of() {
    for (size_t i = 0; i < std::size(Table); ++i) {
      if (detail::same_text(Table[i].name, Name.text)) return i;
    }
    detail::no_parameter_of_this_name_in_the_table();
    return 0;
  }

  // True when the parameter has a value (not omitted-optional, not None).
  template <ParamName Name>
  bool has() const {
    return args_.has(index_of<Name>());
  }
  template <class T, ParamName Name>
  const T& get() const {
    return args_.get<T>(checked_index<T, Name>());
  }
  template <class T, ParamName Name>
  std::optional<T> opt() const {
    constexpr size_t i = checked_index<T, Name>();
    if (!args_.has(i)) return std::nullopt;
    return args_.get<T>(i);
  }

  template <ParamName Name>
  const std::string& str() const {
    return get<std::string, Name>();
  }
  template <ParamName Name>
  std::optional<std::string> opt_str() const {
    return opt<std::string, Name>();
  }
  template <ParamName Name>
  bool flag() const {
    return get<bool, Name>();
  }
  template <ParamName Name>
  int64_t i64() const {
    return get<int64_t, Name>();
  }
  template <ParamName Name>
  uint64_t u64() const {
    return get<uint64_t, Name>();
  }
  template <ParamName Name>
  double f64() const {
    return get<double, Name>();
  }
  // The object of an `any`, `dict` or `tuple` parameter; None when absent.
  template <ParamName Name>
  nb::object object() const {
    constexpr size_t i = checked_index<nb::object, Name>();
    return args_.has(i) ? args_.get<nb::object>(i) : nb::none();
  }

 private:
  // index_of<Name>(), once the parameter's converter is known to store a T.
  template <class T, ParamName Name>
  static consteval size_t checked_index() {
    constexpr size_t i = index_of<Name>();
    if (Table[i].conv.produces != kValueIndex<T>) {
      detail::parameter_read_as_a_type_its_converter_does_not_produce();
    }
    return i;
  }

  static consteval bool names_are_unique() {
    for (size_t i = 0; i < std::size(Table); ++i) {
      for (size_t j = i + 1; j < std::size(Table); ++j) {
        if (detail::same_text(Table[i].name, Table[j].name)) return false;
      }
    }
    return true;
  }
  static_assert(names_are_unique(), "a parameter table names a parameter twice");

  Args args_;
};

// ---------------------------------------------------------------------------
// Borrow flags

enum class Borrow : uint8_t { Shared, Exclusive };

// Per-object borrow state, read and changed only with the interpreter lock
// held. Shared borrows nest; an exclusive borrow excludes every other.
//
// A request that conflicts with a borrow of another thread waits for it,
// with the interpreter lock released: calls in flight on other threads
// (their engine work runs without the interpreter lock) finish first, and
// while an exclusive request waits, other threads' new shared requests wait
// behind it, so close() and set_embedder() are not starved. A request that
// conflicts with a borrow the calling thread holds itself (a re-entrant
// call, for example from a host embedder's encode()) can never be granted
// and fails at once with RuntimeError ("Already borrowed" for an exclusive
// request, "Already mutably borrowed" for a shared one); a shared request
// of a thread that already holds a shared borrow is granted at once, even
// behind a waiting exclusive request. A wait can be interrupted by a
// signal handler that raises (KeyboardInterrupt).
class BorrowFlag {
 public:
  void acquire(Borrow kind);  // raises RuntimeError on a re-entrant conflict
  void release(Borrow kind);
  // Trades the one shared borrow the calling thread holds for the exclusive
  // one, waiting like acquire(); other threads' calls may run (and close
  // the object) while it waits. A thread that holds nested shared borrows
  // gets "Already borrowed" at once. On any failure the thread keeps a
  // shared borrow unless another thread now holds the exclusive one.
  void upgrade();
  // Trades the calling thread's exclusive borrow for a shared one, without
  // waiting.
  void downgrade();

 private:
  struct SharedHolder {
    unsigned long thread;
    int64_t count;
  };
  SharedHolder* shared_holder(unsigned long thread);
  // Waits, interpreter lock released, until some borrow of any object is
  // released; raises what a signal handler raised meanwhile.
  static void wait_for_release();

  std::vector<SharedHolder> shared_;  // the threads holding shared borrows
  bool exclusive_ = false;
  unsigned long exclusive_owner_ = 0;
  uint32_t exclusive_waiting_ = 0;  // threads waiting for an exclusive borrow
};

// A class takes part in borrow checking by exposing its flag, in the closed
// check by exposing closed() and kClosedMessage, and in the process check
// by exposing inherited() and kInheritedMessage.
template <class T>
concept HasBorrowFlag = requires(T& t) {
  { t.borrow_flag() } -> std::same_as<BorrowFlag&>;
};
template <class T>
concept Closable = requires(const T& t) {
  { t.closed() } -> std::convertible_to<bool>;
  { T::kClosedMessage } -> std::convertible_to<const char*>;
};
template <class T>
concept ProcessBound = requires(const T& t) {
  { t.inherited() } -> std::convertible_to<bool>;
  { T::kInheritedMessage } -> std::convertible_to<const char*>;
};

// ---------------------------------------------------------------------------
// Engine work

// Takes the interpreter lock back for a thread that released it, first
// having the thread's allocator merge the blocks its engine work freed (so
// that no Python allocation does so holding the lock). A thread
// that comes back while the interpreter is finalizing (a daemon thread at
// exit) is ended by CPython with an unwind forced out of the lock's
// acquisition; such a thread is parked here for good instead: letting the
// unwind through would run destructors of Python objects without the lock,
// and a noexcept frame on its way would end the process. The parked thread
// holds no engine lock and no EngineWork stretch, and dies with the process.
void relock_or_park(PyThreadState* state) noexcept;

// The interpreter lock released for the object's lifetime and taken back,
// or the thread parked, by relock_or_park().
//
// A thread coming back through relock_or_park() is counted while it waits
// for the lock, so that a thread holding the lock through a long stretch of
// C++ work (a batch's conversion) can let it go first: see
// yield_interpreter().
class InterpreterUnlocked {
 public:
  InterpreterUnlocked() : state_(PyEval_SaveThread()) {}
  ~InterpreterUnlocked() { relock_or_park(state_); }
  InterpreterUnlocked(const InterpreterUnlocked&) = delete;
  InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;

 private:
  PyThreadState* state_;
};

// Called with the interpreter lock held, between two pieces of a long
// stretch of C++ work that holds it: lets the lock go and takes it back, so
// a thread that asked the interpreter for a switch gets it. When a thread is
// waiting to take the lock back after its engine call (a recall that has its
// results), the lock stays let go until one such thread has taken it, for at
// most about a millisecond: else the holder takes the lock back before the
// woken waiter runs, and the waiter waits for the interpreter's switch
// interval and then the next piece. Touches no Python object while the lock
// is let go.
void yield_interpreter();

// Runs `work` with the interpreter lock released, inside an EngineWork
// stretch, and returns its result. The lock is released before the stretch
// is entered and taken back after it is left, so a fork() waiting for the
// stretch never waits for a thread that waits for the interpreter lock held
// by the forking thread. `work` must not touch any Python object.
template <class F>
auto engine_call(F&& work) {
  InterpreterUnlocked unlocked;
  EngineWork stretch;
  return std::forward<F>(work)();
}

namespace detail {
// Runs `work` on a thread of its own, inside an EngineWork stretch there,
// while the calling thread, its interpreter lock released, waits for it and
// every kInterruptCheckEvery takes the lock back for a moment to run the
// signal handlers (PyErr_CheckSignals; only the main thread runs them, on
// other threads it does nothing). The calling thread holds no engine lock
// while a handler runs, so a handler may call the engine (it then waits
// for the work like any other caller). When a handler raises, `interrupt`
// is requested and the work is waited for; returns true then, with the
// handler's exception set. Called and returns with the interpreter lock
// held. When no thread can be started, runs `work` on the calling thread,
// as engine_call() does. `work` must not throw.
bool run_interruptible(const std::function<void()>& work, Interrupt& interrupt);
}  // namespace detail

// engine_call() for long engine work that polls an Interrupt (it is handed
// one, `work(const Interrupt&)`): a signal handler that raises while it
// runs (KeyboardInterrupt on Ctrl-C) requests the interrupt, and the
// handler's exception is raised once the work has ended, whatever it
// returned: work interrupted before its point of no return has undone
// itself; work already past it has finished (its result is lost to the
// caller, as when the signal arrives just after the call returns). Without
// a signal, returns the work's result or rethrows its error. The rules of
// engine_call() apply to `work`.
template <class F>
auto interruptible_engine_call(F&& work) {
  using Result = std::invoke_result_t<F&, const Interrupt&>;
  Interrupt interrupt;
  std::optional<Result> result;
  std::exception_ptr failure;
  const bool raised = detail::run_interruptible(
      [&] {
        try {
          result.emplace(work(static_cast<const Interrupt&>(interrupt)));
        } catch (...) {
          failure = std::current_exception();
        }
      },
      interrupt);
  if (raised) throw nb::python_error();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// ---------------------------------------------------------------------------
// Declarations and the registry

struct Decl {
  const char* name = nullptr;
  // Only for members the stub does not document (see "Docstrings" above).
  const char* doc = "";
  Borrow borrow = Borrow::Shared;
  // The member raises the class's closed message when the object is closed.
  bool needs_open = true;
  // The member also runs on an object inherited from a parent process.
  bool inherited_ok = false;
};

enum class MemberKind : uint8_t { Method, StaticMethod, Property, Constructor, Function };

// One registered member; lives for the whole process.
struct Member {
  MemberKind kind = MemberKind::Method;
  std::string owner;  // class key, or the module key of a function
  Decl decl;
  std::span<const Param> params;  // the member's parameter table (static storage)
  void* trampoline = nullptr;     // the CPython entry point, by kind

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
  std::span<const Param> params;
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
// type's __new__ (the class has no __init__ of its own), and the class
// docstring starts with its text signature. The docstrings of the class
// and its members are the stub's entries under `stub_name` (the class's
// name in the stub; `name` when null).
// `extra_slots` are added to the type (for example GC traversal).
// `member_order` lists member names in the order the class shows them (its
// method blocks, one after the other); the members it does not name follow
// in registration order. The order of static initialisation across files
// is unspecified, so a class whose members are registered from several
// files states its order here.
template <class Self>
nb::class_<Self> define_class(nb::handle scope, const char* name, const char* key,
                              std::vector<PyType_Slot> extra_slots = {},
                              std::span<const std::string_view> member_order = {},
                              const char* stub_name = nullptr);

// Adds the functions registered under `key` to module `m`, in registration
// order. Their docstrings are the stub's module-level entries when
// `documented_in_stub`, else their Decl::doc.
void add_functions(nb::module_& m, const char* key, bool documented_in_stub = true);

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

// Runs a member's body: the engine's log level follows Python's logging
// first, and the engine's waiting log events are delivered after.
template <class F>
PyObject* guarded(F&& body) noexcept {
  follow_logging_level();
  PyObject* out = nullptr;
  try {
    nb::object result = body();
    if (result.is_valid()) {
      out = result.release().ptr();
    } else {
      PyErr_SetString(PyExc_SystemError, "member returned no object");
    }
  } catch (...) {
    translate_exception();
  }
  return deliver_log_events(out);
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

// Steps 3 to 5 of a call: the process check, the borrow, then the closed
// check.
template <class Self>
class CallGuard {
 public:
  CallGuard(Self& self, const Decl& decl) : self_(self), kind_(decl.borrow) {
    if constexpr (ProcessBound<Self>) {
      if (self_.inherited()) {
        if (!decl.inherited_ok) raise(PyExc_RuntimeError, Self::kInheritedMessage);
        return;  // no borrow: the inherited flag may count borrows of lost threads
      }
    }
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

// The parts of an implementation's signature: Self is the receiver (or the
// constructed class), A the ArgsOf<> parameter, void when it has none.
template <class F>
struct Signature;
template <class S>
struct Signature<nb::object (*)(S&)> {
  using Self = S;
  using A = void;
};
template <class S, const auto& T>
struct Signature<nb::object (*)(S&, ArgsOf<T>)> {
  using Self = S;
  using A = ArgsOf<T>;
};
template <class R>
struct Signature<R (*)()> {
  using Self = R;
  using A = void;
};
template <class R, const auto& T>
struct Signature<R (*)(ArgsOf<T>)> {
  using Self = R;
  using A = ArgsOf<T>;
};

// The parameter table of implementation Impl; empty when it takes none.
template <auto Impl>
constexpr std::span<const Param> params_of() {
  using A = typename Signature<decltype(Impl)>::A;
  if constexpr (std::is_void_v<A>) {
    return {};
  } else {
    return A::kParams;
  }
}

// Calls Impl with the receiver (when there is one) and the bound arguments.
template <auto Impl, class... S>
auto invoke(Args&& bound, S&... self) {
  using A = typename Signature<decltype(Impl)>::A;
  if constexpr (std::is_void_v<A>) {
    return Impl(self...);
  } else {
    return Impl(self..., A(std::move(bound)));
  }
}

template <auto Impl>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
  using Self = typename Signature<decltype(Impl)>::Self;
  return guarded([&]() -> nb::object {
    const Member& m = *member_slot<Impl>();
    Args a = bind_fastcall(m, args, PyVectorcall_NARGS(nargsf), kwnames);
    Self& s = self_ref<Self>(self);
    CallGuard<Self> guard(s, m.decl);
    return invoke<Impl>(std::move(a), s);
  });
}

template <auto Impl>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  return guarded([&]() -> nb::object {
    const Member& m = *member_slot<Impl>();
    Args a = bind_fastcall(m, args, PyVectorcall_NARGS(nargsf), kwnames);
    return invoke<Impl>(std::move(a));
  });
}

template <auto Impl>
PyObject* property_entry(PyObject* self, void*) {
  using Self = typename Signature<decltype(Impl)>::Self;
  static_assert(std::is_void_v<typename Signature<decltype(Impl)>::A>,
                "a property takes no arguments");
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
    new (nb::inst_ptr<Self>(obj)) Self(invoke<Impl>(std::move(a)));
    nb::inst_mark_ready(obj);
    return obj;
  });
}

// The registered constructor of `key`, if any.
Member* find_constructor(const char* key);
// Removes the __init__ wrapper that type creation put in the class dict for
// the tp_init slot, so that the class has no __init__ of its own.
void drop_init_wrapper(PyObject* type);
// Builds the class docstring: the stub's entry of `stub_name`, after the
// constructor's text signature when there is one.
const char* class_doc(const char* name, const char* key, const char* stub_name);
// Attaches the members of `key` other than the constructor to `type`, in
// `order` (see define_class), documented by the stub's entries of
// `stub_name`.
void attach_members(PyObject* type, const char* key, std::span<const std::string_view> order,
                    const char* stub_name);

template <auto Impl>
MemberDef member_def(MemberKind kind, Decl decl, void* trampoline) {
  return {kind, decl, params_of<Impl>(), trampoline, &member_slot<Impl>()};
}

}  // namespace detail

// Member declarations. Impl signatures, where ArgsOf<kTable> is left out
// for a member without parameters:
//   method:          nb::object (Self&, ArgsOf<kTable>)
//   property:        nb::object (Self&)
//   static_method:   nb::object (ArgsOf<kTable>)
//   function:        nb::object (ArgsOf<kTable>)
//   constructor:     Self (ArgsOf<kTable>)
template <auto Impl>
MemberDef method(Decl decl) {
  return detail::member_def<Impl>(MemberKind::Method, decl,
                                  reinterpret_cast<void*>(&detail::method_entry<Impl>));
}
template <auto Impl>
MemberDef property(Decl decl) {
  return detail::member_def<Impl>(MemberKind::Property, decl,
                                  reinterpret_cast<void*>(&detail::property_entry<Impl>));
}
template <auto Impl>
MemberDef static_method(Decl decl) {
  return detail::member_def<Impl>(MemberKind::StaticMethod, decl,
                                  reinterpret_cast<void*>(&detail::function_entry<Impl>));
}
template <auto Impl>
MemberDef function(Decl decl) {
  return detail::member_def<Impl>(MemberKind::Function, decl,
                                  reinterpret_cast<void*>(&detail::function_entry<Impl>));
}
template <auto Impl>
MemberDef constructor(Decl decl) {
  return detail::member_def<Impl>(MemberKind::Constructor, decl,
                                  reinterpret_cast<void*>(&detail::constructor_entry<Impl>));
}

template <class Self>
nb::class_<Self> define_class(nb::handle scope, const char* name, const char* key,
                              std::vector<PyType_Slot> extra_slots,
                              std::span<const std::string_view> member_order,
                              const char* stub_name) {
  if (stub_name == nullptr) stub_name = name;
  std::vector<PyType_Slot> slots = std::move(extra_slots);
  const Member* ctor = detail::find_constructor(key);
  if (ctor != nullptr) {
    // object.__init__ accepts the constructor's arguments when __new__ is
    // overridden and __init__ is not.
    slots.push_back({Py_tp_new, ctor->trampoline});
    slots.push_back({Py_tp_init, reinterpret_cast<void*>(PyBaseObject_Type.tp_init)});
  }
  slots.push_back({0, nullptr});
  nb::class_<Self> cls(scope, name, detail::class_doc(name, key, stub_name),
                       nb::type_slots(slots.data()));
  if (ctor != nullptr) detail::drop_init_wrapper(cls.ptr());
  detail::attach_members(cls.ptr(), key, member_order, stub_name);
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
