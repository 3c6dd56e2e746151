// init_logging and the sink that hands events to tandril._logging.emit.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "common/log.hpp"
#include "common/per_thread.hpp"
#include "python/args.hpp"
#include "python/types.hpp"

namespace tdr::py {
namespace {

bool valid_utf8(const char* s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    int extra;
    std::uint32_t cp;
    if (*p < 0x80) {
      ++p;
      continue;
    } else if ((*p & 0xE0) == 0xC0) {
      extra = 1;
      cp = *p & 0x1F;
    } else if ((*p & 0xF0) == 0xE0) {
      extra = 2;
      cp = *p & 0x0F;
    } else if ((*p & 0xF8) == 0xF0) {
      extra = 3;
      cp = *p & 0x07;
    } else {
      return false;
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

PyObject* str_or_none(const char* s) {
  if (!s) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), "replace");
}

PyObject* str_of(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

bool set_item(PyObject* dict, const char* key, PyObject* owned) {
  Ref v(owned);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// Builds the keyword arguments of one event and calls emit(**kwargs).
bool call_emit(const log::Event& e) {
  Ref module(PyImport_ImportModule("tandril._logging"));
  if (!module) return false;
  Ref emit(PyObject_GetAttrString(module.get(), "emit"));
  if (!emit) return false;
  Ref kwargs(PyDict_New());
  if (!kwargs) return false;
  std::string scope;
  for (const auto& s : e.spans) {
    if (!scope.empty()) scope += '>';
    scope += s;
  }
  Ref extras(PyDict_New());
  if (!extras) return false;
  for (const auto& f : e.fields)
    if (!set_item(extras.get(), f.name.c_str(), str_of(f.value))) return false;
  if (!set_item(kwargs.get(), "level", PyUnicode_FromString(log::level_name(e.level))) ||
      !set_item(kwargs.get(), "target", str_of(e.target)) ||
      !set_item(kwargs.get(), "message", str_of(e.message)) ||
      !set_item(kwargs.get(), "scope", str_of(scope)) ||
      !set_item(kwargs.get(), "file", str_or_none(e.file)) ||
      !set_item(kwargs.get(), "line", e.line ? PyLong_FromUnsignedLongLong(e.line) : Py_NewRef(Py_None)) ||
      PyDict_SetItemString(kwargs.get(), "extras", extras.get()) < 0)
    return false;
  Ref empty(PyTuple_New(0));
  if (!empty) return false;
  Ref r(PyObject_Call(emit.get(), empty.get(), kwargs.get()));
  return static_cast<bool>(r);
}

// Events come from any thread, often the animation worker. Each one attaches
// to the interpreter for the call; a failure is reported as unraisable and
// never reaches the code that logged.
class PythonSink final : public log::Sink {
 public:
  void write(const log::Event& e) override {
    // Attaching to an interpreter that is shutting down can hang or kill the
    // thread: such events are dropped.
    if (!interpreter_alive()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    {
      SavedError pending;  // an exception the logging thread was already carrying
      if (PyErr_Occurred()) pending.fetch();
      if (!call_emit(e)) PyErr_WriteUnraisable(nullptr);
      pending.restore();
    }
    PyGILState_Release(gil);
  }
};

std::mutex g_install_mutex;
bool g_ours = false;  // this module installed the process's dispatcher

}  // namespace

PyObject* init_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("init_logging", {optional("level"), optional("target")}, args, nargs, kwnames, a)) return nullptr;
  std::string level, target = "loguru";
  bool has_level = false;
  if (a[0] && a[0] != Py_None) {
    if (!convert_arg("level", [&] { return to_str(a[0], level); })) return nullptr;
    has_level = true;
  }
  if (a[1] && !convert_arg("target", [&] { return to_str(a[1], target); })) return nullptr;

  const bool to_python = target == "loguru" || target == "python";
  if (target == "stdout") {
    PyErr_SetString(PyExc_ValueError,
                    "logging to stdout is not supported: stdout carries the JSON-RPC stream for stdio MCP "
                    "servers. Use 'stderr' or 'loguru'.");
    return nullptr;
  }
  if (!to_python && target != "stderr") {
    std::string msg = "unknown log target " + fmt_quoted(target) + "; expected 'loguru' or 'stderr'";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return nullptr;
  }
  if (!has_level) {
    const char* env = std::getenv("TDR_LOG");
    level = env && valid_utf8(env) ? env : "warn";
  }
  log::Filter filter = log::Filter::parse(level);

  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_ours) {
    log::set_filter(std::move(filter));  // the sink stays as first installed
    Py_RETURN_FALSE;
  }
  std::shared_ptr<log::Sink> sink;
  if (to_python) {
    sink = std::make_shared<PythonSink>();
  } else {
    const char* no_color = std::getenv("NO_COLOR");
    sink = log::make_stderr_sink(!(no_color && *no_color));
  }
  if (!log::install(std::move(sink), std::move(filter))) Py_RETURN_FALSE;
  g_ours = true;
  Py_RETURN_TRUE;
}

namespace {

bool parse_level(const std::string& name, log::Level& out) {
  static constexpr log::Level kLevels[] = {log::Level::Trace, log::Level::Debug, log::Level::Info,
                                           log::Level::Warn, log::Level::Error};
  for (log::Level l : kLevels) {
    if (name == log::level_name(l)) {
      out = l;
      return true;
    }
  }
  PyErr_Format(PyExc_ValueError, "unknown log level %s", fmt_quoted(name).c_str());
  return false;
}

}  // namespace

// Sends one event through the native pipeline exactly as engine code would,
// optionally from a thread the interpreter has never seen. The GIL is let go
// while that thread runs, so its event can attach.
PyObject* emit_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[6];
  if (!bind_args("_emit_event",
                 {required("level"), required("target"), required("message"), optional("fields"),
                  optional("spans"), optional("native_thread")},
                 args, nargs, kwnames, a))
    return nullptr;
  std::string level_text, target, message;
  log::Level level;
  if (!convert_arg("level", [&] { return to_str(a[0], level_text) && parse_level(level_text, level); }) ||
      !convert_arg("target", [&] { return to_str(a[1], target); }) ||
      !convert_arg("message", [&] { return to_str(a[2], message); }))
    return nullptr;
  std::vector<log::Field> fields;
  if (a[3] && a[3] != Py_None &&
      !convert_arg("fields", [&] {
        if (!PyDict_Check(a[3])) {
          PyErr_SetString(PyExc_TypeError, "fields must be a dict of str to str");
          return false;
        }
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(a[3], &pos, &k, &v)) {
          std::string key, value;
          if (!to_str(k, key) || !to_str(v, value)) return false;
          fields.emplace_back(key, value);
        }
        return true;
      }))
    return nullptr;
  std::vector<std::string> spans;
  if (a[4] && a[4] != Py_None &&
      !convert_arg("spans", [&] {
        Ref seq(PySequence_Fast(a[4], "spans must be a sequence of str"));
        if (!seq) return false;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
          std::string name;
          if (!to_str(PySequence_Fast_GET_ITEM(seq.get(), i), name)) return false;
          spans.push_back(std::move(name));
        }
        return true;
      }))
    return nullptr;
  bool native_thread = false;
  if (a[5] && !convert_arg("native_thread", [&] { return to_bool(a[5], native_thread); })) return nullptr;

  auto run = [&] {
    std::vector<std::unique_ptr<log::Span>> open;
    for (const auto& name : spans) open.push_back(std::make_unique<log::Span>(level, target, name));
    log::emit_at(level, target.c_str(), __FILE__, __LINE__, message, std::move(fields));
    while (!open.empty()) open.pop_back();  // innermost first
  };
  if (native_thread) {
    Py_BEGIN_ALLOW_THREADS
    std::thread worker([&] {
      run();
      release_thread_state();
    });
    worker.join();
    Py_END_ALLOW_THREADS
  } else {
    run();
  }
  Py_RETURN_NONE;
}

}  // namespace tdr::py
