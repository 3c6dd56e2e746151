/*
 * Wraps Python C API calls whose reference rules or spelling vary: building final classes, setting
 * attributes on them, filling modules and parking a pending exception. SavedError owns one
 * normalized exception: fetch takes it off the thread, restore gives it back and empties the
 * holder, and the destructor drops one never restored. add_note_to_current needs that pair because
 * Python code should not be called while an exception is pending.
 */
#include "python/py.hpp"

namespace tdr::py {

PyTypeObject* make_type(PyType_Spec* spec) {
  // No BASETYPE (final), no dict or weakref offsets, immutable class.
  spec->flags |= Py_TPFLAGS_IMMUTABLETYPE;
  spec->flags &= ~static_cast<unsigned>(Py_TPFLAGS_BASETYPE);
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
}

bool set_class_attr(PyTypeObject* type, const char* name, PyObject* value) {
#if PY_VERSION_HEX >= 0x030C0000
  Ref dict(PyType_GetDict(type));
  if (!dict) return false;
  int rc = PyDict_SetItemString(dict.get(), name, value);
#else
  int rc = PyDict_SetItemString(type->tp_dict, name, value);
#endif
  // Writing to the dict directly bypasses the type's own setter, so cached lookups must be
  // invalidated here.
  PyType_Modified(type);
  return rc == 0;
}

bool add_to_module(PyObject* module, const char* name, PyObject* ob) {
  // PyModule_AddObject takes over a reference only on success, so the failure path gives this one
  // back.
  Py_INCREF(ob);
  if (PyModule_AddObject(module, name, ob) < 0) {
    Py_DECREF(ob);
    return false;
  }
  return true;
}

SavedError::~SavedError() { Py_XDECREF(value_); }

void SavedError::fetch() {
  Py_XDECREF(value_);
#if PY_VERSION_HEX >= 0x030C0000
  value_ = PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  value_ = value;
#endif
}

void SavedError::restore() {
  if (!value_) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(std::exchange(value_, nullptr));
#else
  PyObject* value = std::exchange(value_, nullptr);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

void add_note_to_current(const char* note) {
  SavedError err;
  err.fetch();
  if (!err.has()) return;
  Ref r(PyObject_CallMethod(err.value(), "add_note", "s", note));
  if (!r) PyErr_Clear();  // keep the original error rather than the note's
  err.restore();
}

}  // namespace tdr::py
