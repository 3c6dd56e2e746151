/*
 * Creates Python exception classes on demand and turns engine errors into raised exceptions. An
 * Exc value indexes both the table of names and docs and the cache of created classes, so the
 * three have to stay in step. A CoreError is mapped to an Exc, and its message goes to the other
 * raise overload, which fetches the class and sets the error indicator. The diagnostics hook
 * enters the same path from Python by building a CoreError from a kind name. Callers must hold the
 * GIL.
 */
#include "python/errors.hpp"

#include <atomic>
#include <string>

namespace tdr::py {
namespace {

struct ExcInfo {
  const char* name;      // plain name, also the module attribute
  const char* qualname;  // "tandril.<name>"
  const char* doc;
};

// Rows are found by position, in the order of Exc: Exc::InvalidCurve has value 2 and selects the
// third row. A new enumerator needs its row at the same position, or one error would be raised
// under the name of another.
constexpr ExcInfo kInfo[] = {
    {"TandrilError", "tandril.TandrilError", "Base class for all errors raised by tandril."},
    {"IconNotFound", "tandril.IconNotFound",
     "Raised when a requested icon id is not present on the desktop."},
    {"InvalidCurve", "tandril.InvalidCurve",
     "Raised when a curve fails validation or a sampled Python callable returned an unusable "
     "value."},
    {"InvalidDuration", "tandril.InvalidDuration",
     "Raised when a Duration policy cannot be resolved."},
    {"UnsupportedPlatform", "tandril.UnsupportedPlatform",
     "Raised when no compiled backend supports the current OS."},
    {"BackendUnavailable", "tandril.BackendUnavailable",
     "Raised when the desktop backend could not be initialised or acquired."},
    {"AnimationBusy", "tandril.AnimationBusy",
     "Raised when a caller asks for exclusive animation access but another animation is already "
     "running."},
    {"WorkerCrashed", "tandril.WorkerCrashed",
     "Raised when the animation worker thread has stopped unexpectedly."},
    {"ComError", "tandril.ComError", "Raised when a COM / Win32 call returned a failure HRESULT."},
    {"InvalidEffect", "tandril.InvalidEffect", "Invalid shader source or effect configuration."},
    {"InvalidGrid", "tandril.InvalidGrid",
     "Unavailable grid geometry or no collision-free destination."},
};
constexpr int kCount = sizeof kInfo / sizeof kInfo[0];

// Process-wide and never released. Creation happens under the import lock
// (the module's execution step is the first use); readers only load.
std::atomic<PyObject*> g_classes[kCount];

}  // namespace

const char* exception_name(Exc which) { return kInfo[static_cast<int>(which)].name; }

// Looks in the cache first, then creates the class and publishes it. A subclass request recurses
// once to get its base; the TandrilError request skips that branch, which ends the recursion.
PyObject* exception_class(Exc which) {
  const int i = static_cast<int>(which);
  if (PyObject* c = g_classes[i].load(std::memory_order_acquire)) return c;
  PyObject* base = PyExc_Exception;
  if (which != Exc::TandrilError) {
    base = exception_class(Exc::TandrilError);
    if (!base) return nullptr;
  }
  // This new reference is handed to the cache on success, which is why callers only borrow the
  // class.
  PyObject* cls = PyErr_NewExceptionWithDoc(kInfo[i].qualname, kInfo[i].doc, base, nullptr);
  if (!cls) return nullptr;
  PyObject* expected = nullptr;
  // If another thread stored its class first, the exchange fails and writes that class into
  // expected. The local duplicate is dropped and the stored one returned, so there is one class
  // object per kind and except clauses match.
  if (!g_classes[i].compare_exchange_strong(expected, cls, std::memory_order_acq_rel)) {
    Py_DECREF(cls);
    return expected;
  }
  return cls;
}

PyObject* raise(Exc which, const std::string& message) {
  PyObject* cls = exception_class(which);
  if (!cls) return nullptr;
  // With "replace", bytes that are not valid UTF-8 become U+FFFD. A strict decode would raise
  // UnicodeDecodeError in place of the intended exception.
  Ref msg(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!msg) return nullptr;
  PyErr_SetObject(cls, msg.get());
  return nullptr;
}

PyObject* raise(const CoreError& err) {
  // Starting from the base class means a kind without a case still raises something callers can
  // catch as TandrilError.
  Exc which = Exc::TandrilError;
  switch (err.kind) {
    case ErrorKind::BackendUnavailable: which = Exc::BackendUnavailable; break;
    case ErrorKind::ComError: which = Exc::ComError; break;
    case ErrorKind::IconNotFound: which = Exc::IconNotFound; break;
    case ErrorKind::InvalidCurve: which = Exc::InvalidCurve; break;
    case ErrorKind::InvalidDuration: which = Exc::InvalidDuration; break;
    case ErrorKind::InvalidGrid: which = Exc::InvalidGrid; break;
    case ErrorKind::InvalidEffect: which = Exc::InvalidEffect; break;
    case ErrorKind::UnsupportedPlatform: which = Exc::UnsupportedPlatform; break;
    case ErrorKind::WorkerCrashed: which = Exc::WorkerCrashed; break;
    case ErrorKind::AnimationBusy: which = Exc::AnimationBusy; break;
    case ErrorKind::OverlayUnavailable:
    case ErrorKind::OverlayCancelled: which = Exc::TandrilError; break;
  }
  return raise(which, err.message());
}

namespace {

// The index of a name is cast to ErrorKind in raise_core_error, so this order must follow that
// enum: "ComError" at index 1 becomes static_cast<ErrorKind>(1).
constexpr const char* kKindNames[] = {
    "BackendUnavailable", "ComError",           "IconNotFound",  "InvalidCurve",
    "InvalidDuration",    "InvalidGrid",        "InvalidEffect", "UnsupportedPlatform",
    "WorkerCrashed",      "AnimationBusy",      "OverlayUnavailable", "OverlayCancelled",
};

}  // namespace

// Raises the exception an engine error of the named kind becomes, so that
// the conversion can be checked from Python.
PyObject* raise_core_error(PyObject*, PyObject* args) {
  const char* kind_name;
  const char* detail = "";
  unsigned int hresult = 0;
  // Arguments after the bar keep their initial values when omitted. The "I" format does no
  // overflow check, so a failure HRESULT such as 0x80004005 passes although it exceeds a signed
  // int.
  if (!PyArg_ParseTuple(args, "s|sI:_raise_core_error", &kind_name, &detail, &hresult)) return nullptr;
  for (size_t i = 0; i < sizeof kKindNames / sizeof kKindNames[0]; ++i) {
    if (std::string(kind_name) == kKindNames[i]) {
      CoreError err = CoreError::make(static_cast<ErrorKind>(i), detail);
      err.hresult = hresult;
      return raise(err);
    }
  }
  PyErr_Format(PyExc_ValueError, "unknown error kind %s", kind_name);
  return nullptr;
}

}  // namespace tdr::py
