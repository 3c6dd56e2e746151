#pragma once
// Argument binding and conversion shared by every function of the module.
//
// Parameters bind to the published signature (positional-or-keyword, then
// keyword-only); binding errors use the interpreter's usual texts. A typed
// parameter that fails to convert keeps its own exception and gains the note
// "while processing '<name>'".

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "motion/geometry.hpp"
#include "python/py.hpp"

namespace tdr::py {

struct Param {
  const char* name;
  bool required = false;
  bool kw_only = false;
};

constexpr Param required(const char* n) { return Param{n, true, false}; }
constexpr Param optional(const char* n) { return Param{n, false, false}; }
constexpr Param kw_only(const char* n) { return Param{n, false, true}; }

// Binds a vectorcall-style argument list. `out` receives one borrowed
// reference per parameter, or nullptr when it was not given. Returns false
// with an exception set.
bool bind_args(const char* fname, std::initializer_list<Param> params, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Plain conversions; false with the conversion's own exception set.
bool to_f64(PyObject* o, double& out);
bool to_f32(PyObject* o, float& out);
bool to_u32(PyObject* o, std::uint32_t& out);
bool to_i32(PyObject* o, std::int32_t& out);
bool to_bool(PyObject* o, bool& out);
bool to_str(PyObject* o, std::string& out);
// Exactly an instance of `type`, else TypeError
// "'<type name>' object is not an instance of '<Class>'".
bool check_instance(PyObject* o, PyTypeObject* type, const char* class_name);

// The same, with the note "while processing '<name>'" on failure.
template <class Fn>
bool convert_arg(const char* name, Fn&& fn) {
  if (fn()) return true;
  add_note_to_current((std::string("while processing '") + name + "'").c_str());
  return false;
}

// An (x, y) point: a 2-tuple or 2-list of integers, or any other sequence of
// two integers.
bool to_point(PyObject* o, motion::Point& out);

// An optional str argument (None or absent leaves `out` empty), with the
// "while processing '<name>'" note on failure.
bool optional_text(PyObject* o, const char* name, std::optional<std::string>& out);

// Shader text: a str as to_str converts it, but one holding a surrogate
// (which UTF-8 cannot encode) raises InvalidEffect naming `name` and where.
bool to_shader_text(PyObject* o, const char* name, std::string& out);
bool optional_shader_text(PyObject* o, const char* name, std::optional<std::string>& out);

// Python objects from C++ values.
PyObject* point_tuple(motion::Point p);
PyObject* text_or_none(const std::optional<std::string>& s);

}  // namespace tdr::py
