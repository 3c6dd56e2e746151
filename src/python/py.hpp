#pragma once
// Shared pieces of the binding: owned references, boxed C++ values, and the
// spelling differences between the Python versions we build for.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "engine/interrupt.hpp"

// A METH_FASTCALL | METH_KEYWORDS function as a PyMethodDef entry.
#define TDR_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

namespace tdr::py {

inline constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

// An owned (strong) reference, released on destruction.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A Python object holding one C++ value. The value is constructed in place
// after allocation and destroyed in tp_dealloc.
template <class T>
struct Box {
  PyObject ob_base;
  T value;
};

template <class T>
PyObject* box_new(PyTypeObject* type, T value) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  new (&reinterpret_cast<Box<T>*>(o)->value) T(std::move(value));
  return o;
}

template <class T>
T& unbox(PyObject* o) {
  return reinterpret_cast<Box<T>*>(o)->value;
}

template <class T>
void box_dealloc(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  reinterpret_cast<Box<T>*>(o)->value.~T();
  tp->tp_free(o);
  Py_DECREF(tp);  // heap types are referenced by their instances
}

// Creates one of our classes from its spec. Every class is final, has no
// instance dict and no weak references; `extra_flags` adds, e.g., no
// instantiation.
PyTypeObject* make_type(PyType_Spec* spec);

// The `__init__` of a class whose constructor does all its work in
// `__new__`: accepts what it is given and does nothing, as object's own does.
// Listed in the class's methods it carries the constructor's docstring.
inline PyObject* init_does_nothing(PyObject*, PyObject*, PyObject*) { Py_RETURN_NONE; }
#define TDR_INIT_DOC(signature, doc) \
  {"__init__", TDR_FASTCALL(::tdr::py::init_does_nothing), METH_VARARGS | METH_KEYWORDS, \
   "__init__(" signature ")\n--\n\n" doc}

// Adds a class attribute to a type created immutable.
bool set_class_attr(PyTypeObject* type, const char* name, PyObject* value);

// Adds `ob` to the module under `name` (a new reference is taken).
bool add_to_module(PyObject* module, const char* name, PyObject* ob);

// The pending exception, taken off the thread and put back later.
class SavedError {
 public:
  SavedError() = default;
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;
  ~SavedError();
  // Takes the current exception (which must be set).
  void fetch();
  // Makes it current again; the holder becomes empty.
  void restore();
  bool has() const { return value_ != nullptr; }
  PyObject* value() const { return value_; }  // the normalized exception

 private:
  PyObject* value_ = nullptr;
};

// Adds a note ("while processing 'flags'") to the current exception.
void add_note_to_current(const char* note);

// Runs `fn` (a blocking call) with the interpreter lock released, so that
// other Python threads, and the worker's Python callbacks, run meanwhile.
template <class Fn>
auto without_gil(Fn&& fn) {
  std::optional<decltype(fn())> result;
  Py_BEGIN_ALLOW_THREADS
  result.emplace(fn());
  Py_END_ALLOW_THREADS
  return std::move(*result);
}

// UTF-8 text as a str (invalid sequences replaced).
inline PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// A new list of make(item) for every item, or null on the first failure.
template <class T, class Fn>
PyObject* list_of(std::vector<T>&& v, Fn&& make) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* item = make(std::move(v[i]));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Whether the interpreter can still run code on a newly attached thread.
inline bool interpreter_alive() {
  if (!Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsFinalizing();
#else
  return !_Py_IsFinalizing();
#endif
}

// Runs `fn` (a wait for the worker) with the interpreter lock released, as
// without_gil does, and runs the interpreter's signal handlers at least every
// 50 ms meanwhile, as the interpreter's own blocking calls do. When a
// handler raises (Ctrl-C's KeyboardInterrupt) the wait is given up: the
// result is empty, with that exception set, and whatever was asked of the
// worker goes on.
// The interpreter lock given up by this thread until the object goes. Its
// destructor is not noexcept: a finalizing interpreter ends a daemon thread
// that asks for the lock back (the C library unwinds the thread, as it does
// the interpreter's own blocking calls), and that unwinding must be able to
// leave this frame, or the whole process aborts.
class ReleasedLock {
 public:
  ReleasedLock() : thread_(PyEval_SaveThread()) {}
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;
  ~ReleasedLock() noexcept(false) { PyEval_RestoreThread(thread_); }

  // Runs `fn` with the lock held again for a moment.
  template <class Fn>
  void with_lock(Fn&& fn) {
    PyEval_RestoreThread(thread_);
    fn();
    thread_ = PyEval_SaveThread();
  }

 private:
  PyThreadState* thread_;
};

class SignalCheck final : public engine::InterruptCheck {
 public:
  explicit SignalCheck(ReleasedLock& released) : released_(released) {}

  bool interrupted() override {
    if (raised_) return true;
    // A finalizing interpreter does not take threads back; the wait then
    // goes on as an uninterruptible one.
    if (!interpreter_alive()) return false;
    released_.with_lock([&] { raised_ = PyErr_CheckSignals() < 0; });
    return raised_;
  }
  bool raised() const { return raised_; }

 private:
  ReleasedLock& released_;
  bool raised_ = false;
};

template <class Fn>
auto interruptible(Fn&& fn) -> std::optional<decltype(fn())> {
  std::optional<decltype(fn())> result;
  bool raised = false;
  {
    ReleasedLock released;
    SignalCheck check(released);
    engine::ScopedInterruptCheck scope(check);
    result.emplace(fn());
    raised = check.raised();
  }
  // The answer of a wait given up, if any came, is dropped with the
  // interpreter lock held again.
  if (raised) return std::nullopt;
  return result;
}

}  // namespace tdr::py
