#include "python/args.hpp"

#include "python/errors.hpp"

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace tdr::py {
namespace {

const char* plural(Py_ssize_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

bool bind_args(const char* fname, std::initializer_list<Param> params, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const Param* ps = params.begin();
  const Py_ssize_t n = static_cast<Py_ssize_t>(params.size());
  Py_ssize_t npos = 0;
  while (npos < n && !ps[npos].kw_only) ++npos;
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = nullptr;

  if (nargs > npos) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional %s but %zd %s given", fname, npos,
                 plural(npos, "argument", "arguments"), nargs, plural(nargs, "was", "were"));
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* name = PyUnicode_AsUTF8(key);
    if (!name) return false;
    Py_ssize_t idx = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (std::strcmp(ps[i].name, name) == 0) {
        idx = i;
        break;
      }
    }
    if (idx < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, name);
      return false;
    }
    if (out[idx]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, name);
      return false;
    }
    out[idx] = args[nargs + k];
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (ps[i].required && !out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required %s argument: '%s'", fname,
                   ps[i].kw_only ? "keyword-only" : "positional", ps[i].name);
      return false;
    }
  }
  return true;
}

bool to_f64(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_f32(PyObject* o, float& out) {
  double d;
  if (!to_f64(o, d)) return false;
  out = static_cast<float>(d);
  return true;
}

namespace {

bool to_long_long(PyObject* o, long long& out, bool& too_big) {
  Ref idx(PyNumber_Index(o));
  if (!idx) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (out == -1 && PyErr_Occurred()) return false;
  // Beyond 64 bits the value is pinned to the end of the range it left, so
  // that its sign still decides which refusal follows.
  too_big = overflow != 0;
  if (overflow < 0) out = std::numeric_limits<long long>::min();
  if (overflow > 0) out = std::numeric_limits<long long>::max();
  return true;
}

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

}  // namespace

bool to_u32(PyObject* o, std::uint32_t& out) {
  long long v;
  bool too_big = false;
  if (!to_long_long(o, v, too_big)) return false;
  if (v < 0) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    return false;
  }
  if (too_big || v > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool to_i32(PyObject* o, std::int32_t& out) {
  long long v;
  bool too_big = false;
  if (!to_long_long(o, v, too_big)) return false;
  if (too_big || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool to_bool(PyObject* o, bool& out) {
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  const char* tn = Py_TYPE(o)->tp_name;
  if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "expected bool, got %s", tn);
  return false;
}

bool to_str(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &size);
  if (!s) return false;
  out.assign(s, static_cast<size_t>(size));
  return true;
}

bool check_instance(PyObject* o, PyTypeObject* type, const char* class_name) {
  if (Py_TYPE(o) == type) return true;
  if (o == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", class_name);
  } else {
    Ref name(PyType_GetName(Py_TYPE(o)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), class_name);
  }
  return false;
}

bool to_point(PyObject* o, motion::Point& out) {
  static const char* kGeneric = "expected a 2-element (x, y) tuple of integers for a Point";
  if ((PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 2) || (PyList_Check(o) && PyList_GET_SIZE(o) == 2)) {
    Ref x(PySequence_GetItem(o, 0));
    if (!x || !to_i32(x.get(), out.x)) return false;
    Ref y(PySequence_GetItem(o, 1));
    return y && to_i32(y.get(), out.y);
  }
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    PyErr_SetString(PyExc_TypeError, kGeneric);
    return false;
  }
  Ref it(PyObject_GetIter(o));
  if (!it) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, kGeneric);
    return false;
  }
  std::vector<std::int32_t> items;
  while (Ref item{PyIter_Next(it.get())}) {
    std::int32_t v;
    if (!to_i32(item.get(), v)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, kGeneric);
      return false;
    }
    items.push_back(v);
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, kGeneric);
    return false;
  }
  if (items.size() != 2) {
    PyErr_Format(PyExc_TypeError, "expected a 2-element (x, y) tuple for a Point, got %zu elements",
                 items.size());
    return false;
  }
  out = {items[0], items[1]};
  return true;
}

PyObject* point_tuple(motion::Point p) { return Py_BuildValue("(ii)", p.x, p.y); }

bool optional_text(PyObject* o, const char* name, std::optional<std::string>& out) {
  if (!o || o == Py_None) return true;
  return convert_arg(name, [&] {
    std::string s;
    if (!to_str(o, s)) return false;
    out = std::move(s);
    return true;
  });
}

bool to_shader_text(PyObject* o, const char* name, std::string& out) {
  if (!PyUnicode_Check(o)) return to_str(o, out);
  // A str may hold surrogates, which no UTF-8 text can: name the first.
  const Py_ssize_t n = PyUnicode_GetLength(o);
  if (PyUnicode_MAX_CHAR_VALUE(o) >= 0xD800) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = PyUnicode_READ_CHAR(o, i);
      if (c < 0xD800 || c > 0xDFFF) continue;
      char where[64];
      std::snprintf(where, sizeof where, " (lone surrogate U+%04X at index %zd)", static_cast<unsigned>(c), i);
      raise(CoreError::make(ErrorKind::InvalidEffect, std::string(name) + " text is not valid Unicode" + where));
      return false;
    }
  }
  return to_str(o, out);
}

bool optional_shader_text(PyObject* o, const char* name, std::optional<std::string>& out) {
  if (!o || o == Py_None) return true;
  return convert_arg(name, [&] {
    std::string s;
    if (!to_shader_text(o, name, s)) return false;
    out = std::move(s);
    return true;
  });
}

PyObject* text_or_none(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(s->data(), static_cast<Py_ssize_t>(s->size()));
}

}  // namespace tdr::py
