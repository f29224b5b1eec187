// Reading the memory arguments that the record methods share.
#ifndef VEXLORDB_PY_ENGINE_RECORD_ARGS_H_
#define VEXLORDB_PY_ENGINE_RECORD_ARGS_H_

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "memories/admission.h"
#include "py_errors.h"
#include "py_frame.h"
#include "py_types.h"

namespace vexlordb::py {

// The metadata of record(), record_text(), the link methods and
// session_start(): None gives the empty object.
inline nlohmann::json metadata_of(nb::handle metadata) {
  return metadata.is_none() ? nlohmann::json::object() : py_to_json(metadata.ptr(), "metadata");
}

// The fields every record method shares, read from its arguments (the text
// and the nine scalar and text fields; not metadata, embedding or key).
template <const auto& Table>
memories::RecordInput input_of(const ArgsOf<Table>& a) {
  memories::RecordInput in;
  in.text = a.template str<"text">();
  in.memory_type = a.template str<"memory_type">();
  in.importance = a.template f64<"importance">();
  in.valence = a.template f64<"valence">();
  in.half_life = a.template f64<"half_life">();
  in.namespace_ = a.template str<"namespace">();
  in.certainty = a.template f64<"certainty">();
  in.domain = a.template str<"domain">();
  in.source = a.template str<"source">();
  in.emotional_state = a.template opt_str<"emotional_state">();
  return in;
}

// A sequence of dicts, as a private list (so reading the items cannot change
// what is read). A str, a non-sequence or an item that is not a dict is a
// TypeError.
inline void dict_sequence(PyObject* obj, Value& out) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    raise(PyExc_TypeError, str_cat("expected a sequence of dicts, got ", type_name(obj)));
  }
  nb::object list = checked(PySequence_List(obj));
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list.ptr(), i);
    if (!PyDict_Check(item)) {
      raise(PyExc_TypeError,
            str_cat("expected a sequence of dicts, item ", i, " is ", type_name(item)));
    }
  }
  out = std::move(list);
}
inline constexpr Converter kDictSequence = Converter::of<nb::object>(&dict_sequence);

}  // namespace vexlordb::py

#endif  // VEXLORDB_PY_ENGINE_RECORD_ARGS_H_
