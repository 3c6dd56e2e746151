// AnimationHandle: a counted reference to one animation's shared state, and
// the Python callbacks the worker thread runs for it.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/format.hpp"
#include "python/errors.hpp"
#include "common/timespan.hpp"
#include "engine/handle.hpp"
#include "python/args.hpp"
#include "python/enums.hpp"
#include "python/types.hpp"

namespace tdr::py {

PyTypeObject* g_animation_handle_type = nullptr;

using engine::HandleState;
using StatePtr = std::shared_ptr<HandleState>;

PyObject* wrap_animation_handle(StatePtr state) { return box_new(g_animation_handle_type, std::move(state)); }

namespace {

// A Python callable kept by the engine and called on the worker thread. The
// engine copies callback lists freely, so the callable is shared through a
// shared_ptr and only its last owner touches the reference count.
class PyCallback {
 public:
  explicit PyCallback(PyObject* fn) : fn_(Py_NewRef(fn)) {}
  PyCallback(const PyCallback&) = delete;
  PyCallback& operator=(const PyCallback&) = delete;

  ~PyCallback() {
    // Attaching to a finalizing interpreter is not allowed; the reference is
    // then simply left behind.
    if (!interpreter_alive()) return;
    PyGILState_STATE g = PyGILState_Ensure();
    Py_DECREF(fn_);
    PyGILState_Release(g);
  }

  // Calls the callable with the object `build()` makes. Whatever it raises
  // is reported as unraisable and never reaches the run.
  template <class Build>
  void call(Build&& build) const {
    if (!interpreter_alive()) return;
    PyGILState_STATE g = PyGILState_Ensure();
    {
      Ref arg(build());
      Ref result;
      if (arg) result = Ref(PyObject_CallOneArg(fn_, arg.get()));
      if (!result) PyErr_WriteUnraisable(fn_);
    }
    PyGILState_Release(g);
  }

 private:
  PyObject* fn_;
};

const StatePtr& state_of(PyObject* self) { return unbox<StatePtr>(self); }

// ---- readers -----------------------------------------------------------------

PyObject* is_running(PyObject* self, PyObject*) { return PyBool_FromLong(state_of(self)->is_running()); }

PyObject* progress(PyObject* self, PyObject*) { return PyFloat_FromDouble(state_of(self)->progress()); }

PyObject* snapshot(PyObject* self, PyObject*) {
  std::vector<engine::IconAnimationState> states = state_of(self)->snapshot();
  Ref list(PyList_New(static_cast<Py_ssize_t>(states.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < states.size(); ++i) {
    PyObject* item = wrap_icon_animation_state(std::move(states[i]));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* missing_icons(PyObject* self, PyObject*) {
  std::vector<std::string> ids = state_of(self)->missing_icons();
  Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = text(ids[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* opt_reason(std::optional<engine::FinishReason>&& r) {
  if (!r) Py_RETURN_NONE;
  return wrap_finish_reason(std::move(*r));
}

PyObject* finish_reason(PyObject* self, PyObject*) { return opt_reason(state_of(self)->finish_reason()); }

PyObject* final_commit(PyObject* self, PyObject*) {
  std::optional<backend::FinalCommitOutcome> c = state_of(self)->final_commit();
  if (!c) Py_RETURN_NONE;
  return wrap_final_commit_outcome(std::move(*c));
}

// ---- control -----------------------------------------------------------------

PyObject* stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("stop", {optional("mode")}, args, nargs, kw, a)) return nullptr;
  std::uint8_t mode = static_cast<std::uint8_t>(engine::StopMode::LeaveInPlace);
  if (a[0] && a[0] != Py_None &&
      !convert_arg("mode", [&] { return enum_value(a[0], EnumClass::StopMode, mode); }))
    return nullptr;
  state_of(self)->stop(static_cast<engine::StopMode>(mode));
  Py_RETURN_NONE;
}

// From one of the run's own callbacks a wait could never end: the worker
// would be waiting for itself. Once the reason is known (on_finish) it is the
// answer, for wait and wait_timeout alike; before that both refuse.
PyObject* answer_on_worker(const HandleState& state) {
  if (auto known = state.finish_reason()) return wrap_finish_reason(std::move(*known));
  return raise(CoreError::make(ErrorKind::BackendUnavailable,
                               "blocking animation waits cannot run on the animation worker"));
}

// Waits for the end, or up to `timeout`, waking for the interpreter's signal
// handlers meanwhile; a handler's exception (KeyboardInterrupt) leaves the
// run going.
PyObject* wait_for_end(const StatePtr& state, std::optional<TimeSpan> timeout) {
  auto reason = interruptible([&] { return state->wait_for(timeout); });
  if (!reason) return nullptr;
  return opt_reason(std::move(*reason));
}

PyObject* wait(PyObject* self, PyObject*) {
  StatePtr state = state_of(self);
  if (state->on_worker_thread()) return answer_on_worker(*state);
  return wait_for_end(state, std::nullopt);
}

// Whether the moment `timeout` from now fits the monotonic clock (whole
// seconds as a signed 64-bit count); a deadline past it cannot be waited for.
bool deadline_representable(const TimeSpan& timeout) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now_secs);
  return timeout.secs < room;
}

PyObject* wait_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("wait_timeout", {required("timeout_seconds")}, args, nargs, kw, a)) return nullptr;
  double seconds;
  if (!convert_arg("timeout_seconds", [&] { return to_f64(a[0], seconds); })) return nullptr;
  if (!std::isfinite(seconds) || seconds < 0) {
    const std::string msg = "timeout_seconds must be a non-negative finite number, got " + fmt_shortest(seconds);
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return nullptr;
  }
  std::optional<TimeSpan> timeout = TimeSpan::from_secs(seconds);
  if (!timeout || !deadline_representable(*timeout)) {
    PyErr_SetString(PyExc_ValueError,
                    "timeout_seconds could not be represented: cannot convert float seconds to Duration: value is "
                    "either too big or NaN");
    return nullptr;
  }
  StatePtr state = state_of(self);
  if (state->on_worker_thread()) return answer_on_worker(*state);
  return wait_for_end(state, *timeout);
}

// ---- callbacks -----------------------------------------------------------------

template <class Register>
PyObject* register_callback(PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const char* fname,
                            Register&& reg) {
  PyObject* a[1];
  if (!bind_args(fname, {required("cb")}, args, nargs, kw, a)) return nullptr;
  // Kept as it is: a non-callable fails at each call, reported as unraisable.
  reg(std::make_shared<const PyCallback>(a[0]));
  Py_RETURN_NONE;
}

PyObject* on_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return register_callback(args, nargs, kw, "on_start", [&](std::shared_ptr<const PyCallback> cb) {
    state_of(self)->on_start([cb](const engine::StartContext& ctx) { cb->call([&] { return wrap_start_context(ctx); }); });
  });
}

PyObject* on_tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return register_callback(args, nargs, kw, "on_tick", [&](std::shared_ptr<const PyCallback> cb) {
    state_of(self)->on_tick([cb](const engine::TickContext& ctx) { cb->call([&] { return wrap_tick_context(ctx); }); });
  });
}

PyObject* on_icon_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return register_callback(args, nargs, kw, "on_icon_complete", [&](std::shared_ptr<const PyCallback> cb) {
    state_of(self)->on_icon_complete([cb](const std::string& id) { cb->call([&] { return text(id); }); });
  });
}

PyObject* on_finish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return register_callback(args, nargs, kw, "on_finish", [&](std::shared_ptr<const PyCallback> cb) {
    state_of(self)->on_finish(
        [cb](const engine::FinishReason& r) { cb->call([&] { return wrap_finish_reason(r); }); });
  });
}

PyObject* handle_repr(PyObject* self) {
  const HandleState& s = *state_of(self);
  const bool running = s.is_running();
  const std::string text = std::string("AnimationHandle(running=") + (running ? "true" : "false") +
                           ", progress=" + fmt_fixed(s.progress(), 3) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyMethodDef kMethods[] = {
    {"is_running", is_running, METH_NOARGS,
     "is_running($self)\n--\n\n"
     "`True` while the animation is still ticking."},
    {"progress", progress, METH_NOARGS,
     "progress($self)\n--\n\n"
     "Global progress `\xE2\x88\x88 [0, 1]` (mean per-icon `t`)."},
    {"snapshot", snapshot, METH_NOARGS,
     "snapshot($self)\n--\n\n"
     "Copy of the current per-icon state."},
    {"missing_icons", missing_icons, METH_NOARGS,
     "missing_icons($self)\n--\n\n"
     "Ids the animation asked for that were not on the desktop at start."},
    {"finish_reason", finish_reason, METH_NOARGS,
     "finish_reason($self)\n--\n\n"
     "Read the finish reason if the animation has already ended."},
    {"final_commit", final_commit, METH_NOARGS,
     "final_commit($self)\n--\n\n"
     "Outcome of the Shell-side final commit, once the animation has\n"
     "finished. `None` while it is still running, or if finalization\n"
     "itself failed (in which case `finish_reason()` carries the error)."},
    {"stop", TDR_FASTCALL(stop), kFastKw,
     "stop($self, mode=None)\n--\n\n"
     "Ask the engine to stop the animation.\n\n"
     "`mode` defaults to [`StopMode.LeaveInPlace`]. This is the only way\n"
     "to alter a running animation \xE2\x80\x94 to change targets or the icon set,\n"
     "stop, read `snapshot()`, and call `animate()` again."},
    {"wait", wait, METH_NOARGS,
     "wait($self)\n--\n\n"
     "Block until the animation finishes. Releases the GIL while waiting."},
    {"wait_timeout", TDR_FASTCALL(wait_timeout), kFastKw,
     "wait_timeout($self, timeout_seconds)\n--\n\n"
     "Block for up to `timeout_seconds`. Returns `None` on timeout."},
    {"on_start", TDR_FASTCALL(on_start), kFastKw, "on_start($self, cb)\n--\n\n"},
    {"on_tick", TDR_FASTCALL(on_tick), kFastKw, "on_tick($self, cb)\n--\n\n"},
    {"on_icon_complete", TDR_FASTCALL(on_icon_complete), kFastKw, "on_icon_complete($self, cb)\n--\n\n"},
    {"on_finish", TDR_FASTCALL(on_finish), kFastKw, "on_finish($self, cb)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Handle returned by [`DesktopController.animate`].\n\n"
                                  "Cloneable and thread-safe: hand it to another Python thread that\n"
                                  "waits on completion while your main thread polls progress.")},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(handle_repr)},
    // The last reference to the state may go here, and with it the
    // callbacks, whose release re-enters the interpreter this thread holds.
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<StatePtr>)},
    {0, nullptr},
};

}  // namespace

bool create_handle_types() {
  if (g_animation_handle_type) return true;
  PyType_Spec spec{"tandril.AnimationHandle", sizeof(Box<StatePtr>), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};
  g_animation_handle_type = make_type(&spec);
  return g_animation_handle_type != nullptr;
}

}  // namespace tdr::py
