#pragma once
// The exception hierarchy and the conversion of CoreError values into
// exceptions. The classes are created once per process and shared by every
// import of the module.

#include "common/error.hpp"
#include "python/py.hpp"

namespace tdr::py {

enum class Exc {
  TandrilError,
  IconNotFound,
  InvalidCurve,
  InvalidDuration,
  UnsupportedPlatform,
  BackendUnavailable,
  AnimationBusy,
  WorkerCrashed,
  ComError,
  InvalidEffect,
  InvalidGrid,
};

// The class (borrowed), created on first use with TandrilError before any
// subclass. Null with an exception set if the interpreter refused it.
PyObject* exception_class(Exc which);
const char* exception_name(Exc which);

// Sets the error indicator from a CoreError; always returns nullptr so that
// callers can `return raise(err);`.
PyObject* raise(const CoreError& err);
// Raises `which` with one message argument; returns nullptr.
PyObject* raise(Exc which, const std::string& message);

// _raise_core_error(kind, detail="", hresult=0): diagnostics hook.
PyObject* raise_core_error(PyObject* module, PyObject* args);

}  // namespace tdr::py
