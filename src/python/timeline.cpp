// PreparedAnimation, TimelineSession and PlaybackHandle: the caller's ends of
// a prepared run, of its timeline and of one play_to. None can be created
// from Python. Every call that waits for the worker lets go of the
// interpreter while it does.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/timeline.hpp"
#include "python/args.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/types.hpp"

namespace tdr::py {

// Exposes the engine's prepared runs, timelines and playbacks as three Python classes, whose
// objects each box one engine value: a unique_ptr, a session held by value and a shared_ptr.
// Control starts at a PreparedAnimation, which either start turns into an AnimationHandle or
// open_timeline turns into a TimelineSession; play_to on that session gives a PlaybackHandle to
// wait on. A typical command binds and converts its arguments, has the engine check the numbers,
// runs through interruptible, then unpacks the layered result into a Python object or a pending
// exception. The type pointers below are null until create_timeline_types has run, so it must come
// before the wrap functions.
PyTypeObject* g_prepared_animation_type = nullptr;
PyTypeObject* g_timeline_session_type = nullptr;
PyTypeObject* g_playback_handle_type = nullptr;

using PreparedPtr = std::unique_ptr<engine::PreparedAnimation>;
using SlotPtr = std::shared_ptr<engine::PlaybackSlot>;

// Takes over the run: the unique_ptr moves into the box, so from here the Python object's lifetime
// decides the run's.
PyObject* wrap_prepared_animation(PreparedPtr prepared) {
  return box_new(g_prepared_animation_type, std::move(prepared));
}

namespace {

PyObject* wrap_timeline_session(engine::TimelineSession session) {
  return box_new(g_timeline_session_type, std::move(session));
}

// The box holds one share of the slot, so the handle does not depend on the session object that
// made it.
PyObject* wrap_playback_handle(SlotPtr slot) { return box_new(g_playback_handle_type, std::move(slot)); }

// On false an exception is pending and `out` may be unset. Callers pass uninitialized doubles and
// may read them only after true.
bool float_arg(const char* name, PyObject* o, double& out) {
  return convert_arg(name, [&] { return to_f64(o, out); });
}

// Raises the engine's refusal of a number, if any.
bool checked(const CoreResult<Unit>& r) {
  // Turns a result into a bool so that checks can be chained with || after float_arg. The null
  // that raise returns is dropped here; the caller returns its own.
  if (r) return true;
  raise(r.error());
  return false;
}

// The answer of an interruptible call: empty when a signal handler raised.
PyObject* none_or_raise(const std::optional<CoreResult<Unit>>& r) {
  // Two layers are told apart. An empty optional means an exception is already pending, so null is
  // returned without setting another; an inner error has not reached Python yet and is raised
  // here.
  if (!r) return nullptr;
  if (!*r) return raise(r->error());
  Py_RETURN_NONE;
}

// ---- PreparedAnimation ------------------------------------------------------------

engine::PreparedAnimation& prepared_of(PyObject* self) { return *unbox<PreparedPtr>(self); }

// Returns null so that a caller can set the exception and leave in one statement.
PyObject* already_consumed() {
  PyErr_SetString(PyExc_RuntimeError, engine::kAlreadyConsumed);
  return nullptr;
}

PyObject* prepared_start(PyObject* self, PyObject*) {
  // Only sends: nothing to interrupt.
  auto r = without_gil([&] { return prepared_of(self).start(); });
  // The answer is a variant: get_if gives null when it holds the other alternative, which means
  // the run was used before. Only then is the result inside asked whether it failed.
  auto* started = std::get_if<CoreResult<std::shared_ptr<engine::HandleState>>>(&r);
  if (!started) return already_consumed();
  if (!*started) return raise(started->error());
  return wrap_animation_handle(std::move(*started).value());
}

// Same unpacking as prepared_start with one more layer outside, because this call waits: `waited`
// must be tested first, as an empty optional cannot be dereferenced.
PyObject* prepared_open_timeline(PyObject* self, PyObject*) {
  auto waited = interruptible([&] { return prepared_of(self).open_timeline(); });
  if (!waited) return nullptr;
  auto& r = *waited;
  auto* opened = std::get_if<CoreResult<engine::TimelineSession>>(&r);
  if (!opened) return already_consumed();
  if (!*opened) return raise(opened->error());
  return wrap_timeline_session(std::move(*opened).value());
}

// The boxed pointer is not reset here, nor by start or open_timeline, so prepared_of stays valid
// afterwards and a later call still has an object to ask.
PyObject* prepared_cancel(PyObject* self, PyObject*) {
  prepared_of(self).cancel();
  Py_RETURN_NONE;
}

// `__enter__` of both PreparedAnimation and TimelineSession. The with statement owns what it gets
// back, hence a new reference.
PyObject* return_self(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Binds the three values only to enforce the signature, then drops them: both `__exit__` methods
// do the same work whether or not the block raised.
bool bind_exit(PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[3];
  return bind_args("__exit__", {required("_ty"), required("_value"), required("_traceback")}, args, nargs, kw, a);
}

// Cancels whether or not the block used the run. None is falsy, so an exception from the block
// goes on.
PyObject* prepared_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  if (!bind_exit(args, nargs, kw)) return nullptr;
  prepared_of(self).cancel();
  Py_RETURN_NONE;
}

// The flags must match each function's C signature: METH_NOARGS for the two-argument ones, kFastKw
// with TDR_FASTCALL for those taking an argument array. Python reads the part of a docstring
// before `--` as the signature, and the null row ends the table.
PyMethodDef kPreparedMethods[] = {
    {"start", prepared_start, METH_NOARGS,
     "start($self)\n--\n\n"
     "Consume the prepared session. No compilation or artwork upload occurs here."},
    {"open_timeline", prepared_open_timeline, METH_NOARGS, "open_timeline($self)\n--\n\n"},
    {"cancel", prepared_cancel, METH_NOARGS,
     "cancel($self)\n--\n\n"
     "Release an unused session; idempotent. Does not move desktop icons."},
    {"__enter__", return_self, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", TDR_FASTCALL(prepared_exit), kFastKw, "__exit__($self, _ty, _value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kPreparedSlots[] = {
    {Py_tp_methods, kPreparedMethods},
    // Dropping an unconsumed object cancels its run; that only sends.
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<PreparedPtr>)},
    {0, nullptr},
};

// ---- TimelineSession ----------------------------------------------------------------

const engine::TimelineSession& session_of(PyObject* self) { return unbox<engine::TimelineSession>(self); }

// The order in the condition matters: `position` is uninitialized until float_arg succeeds, and ||
// keeps the check from reading it otherwise. A refused number raises here, before the session is
// called.
PyObject* session_seek(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("seek", {required("position")}, args, nargs, kw, a)) return nullptr;
  double position;
  if (!float_arg("position", a[0], position) || !checked(engine::check_timeline_position(position))) return nullptr;
  return none_or_raise(interruptible([&] { return session_of(self).seek(position); }));
}

// An omitted speed leaves a[1] null and keeps 1.0, the default the docstring also states; change
// both together. Unlike the mode of session_close, None gets no special case here.
PyObject* session_play_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!bind_args("play_to", {required("position"), optional("speed")}, args, nargs, kw, a)) return nullptr;
  double position, speed = 1.0;
  // Both conversions come before both checks, so a speed that is not a number is reported even
  // when the position would be refused too.
  if (!float_arg("position", a[0], position) || (a[1] && !float_arg("speed", a[1], speed))) return nullptr;
  if (!checked(engine::check_timeline_position(position)) || !checked(engine::check_timeline_speed(speed)))
    return nullptr;
  auto waited = interruptible([&] { return session_of(self).play_to(position, speed); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  // The handle wraps the slot through which this playback's outcome is delivered; waiting for that
  // outcome is a separate call, playback_wait or playback_wait_timeout.
  return wrap_playback_handle(std::move(r).value());
}

PyObject* session_pause(PyObject* self, PyObject*) {
  return none_or_raise(interruptible([&] { return session_of(self).pause(); }));
}

PyObject* session_set_speed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("set_speed", {required("speed")}, args, nargs, kw, a)) return nullptr;
  double speed;
  if (!float_arg("speed", a[0], speed) || !checked(engine::check_timeline_speed(speed))) return nullptr;
  return none_or_raise(interruptible([&] { return session_of(self).set_speed(speed); }));
}

// Shared end of both capture methods. wrap_captured_frame stores no lent bytes object, so `pixels`
// of these frames copies into a new one on each read, unlike frames from RenderSession.render_at.
PyObject* frame_or_raise(std::optional<CoreResult<backend::CapturedFrame>>&& r) {
  if (!r) return nullptr;
  if (!*r) return raise(r->error());
  return wrap_captured_frame(std::move(*r).value());
}

PyObject* session_capture(PyObject* self, PyObject*) {
  return frame_or_raise(interruptible([&] { return session_of(self).capture(); }));
}

// Calling seek and then capture would be two waits, and another Python thread could command the
// session between them; one call leaves no such gap.
PyObject* session_seek_and_capture(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("seek_and_capture", {required("position")}, args, nargs, kw, a)) return nullptr;
  double position;
  if (!float_arg("position", a[0], position) || !checked(engine::check_timeline_position(position))) return nullptr;
  return frame_or_raise(interruptible([&] { return session_of(self).seek_and_capture(position); }));
}

PyObject* session_set_real_icons_visible(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("set_real_icons_visible", {required("visible")}, args, nargs, kw, a)) return nullptr;
  bool visible;
  if (!convert_arg("visible", [&] { return to_bool(a[0], visible); })) return nullptr;
  return none_or_raise(interruptible([&] { return session_of(self).set_real_icons_visible(visible); }));
}

// Common path of close and `__exit__`. Gives a new reference to the finish reason, or null with an
// exception set.
PyObject* close_with(PyObject* self, engine::TimelineCloseMode mode) {
  auto waited = interruptible([&] { return session_of(self).close(mode); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  return wrap_finish_reason(std::move(r).value());
}

PyObject* session_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("close", {optional("mode")}, args, nargs, kw, a)) return nullptr;
  // Held as the raw byte because enum_value writes one. close() and close(None) both leave
  // RestoreOrigins in place; a given member overwrites it, and the value is cast back below.
  std::uint8_t mode = static_cast<std::uint8_t>(engine::TimelineCloseMode::RestoreOrigins);
  if (a[0] && a[0] != Py_None &&
      !convert_arg("mode", [&] { return enum_value(a[0], EnumClass::TimelineCloseMode, mode); }))
    return nullptr;
  return close_with(self, static_cast<engine::TimelineCloseMode>(mode));
}

PyObject* session_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  if (!bind_exit(args, nargs, kw)) return nullptr;
  // The reason is held only to be released. Returning it would let the with statement test its
  // truth and perhaps swallow the block's exception, so success returns None. If closing fails,
  // that error is raised instead.
  Ref reason(close_with(self, engine::TimelineCloseMode::RestoreOrigins));
  if (!reason) return nullptr;
  Py_RETURN_NONE;
}

// This and the other plain queries below read the value directly on the calling thread, without
// interruptible, so they do not let signal handlers run or give up the interpreter here.
PyObject* session_position(PyObject* self, PyObject*) { return PyFloat_FromDouble(session_of(self).shared().position()); }

PyObject* session_speed(PyObject* self, PyObject*) { return PyFloat_FromDouble(session_of(self).shared().speed()); }

PyObject* session_state(PyObject* self, PyObject*) {
  return enum_member(EnumClass::TimelineState, static_cast<std::uint8_t>(session_of(self).shared().state()));
}

PyObject* session_real_icons_visible(PyObject* self, PyObject*) {
  return PyBool_FromLong(session_of(self).shared().real_icons_visible());
}

// Each state is moved out of the returned collection into its own Python record, so the list is a
// copy that later playback does not change.
PyObject* session_snapshot(PyObject* self, PyObject*) {
  return list_of(session_of(self).shared().snapshot(),
                 [](engine::IconAnimationState&& s) { return wrap_icon_animation_state(std::move(s)); });
}

// Asks the session's state(), not the shared().state() that session_state reports. None stands for
// a reason that is not there yet, and is not an error.
PyObject* session_finish_reason(PyObject* self, PyObject*) {
  std::optional<engine::FinishReason> r = session_of(self).state()->finish_reason();
  if (!r) Py_RETURN_NONE;
  return wrap_finish_reason(std::move(*r));
}

PyObject* session_final_commit(PyObject* self, PyObject*) {
  std::optional<backend::FinalCommitOutcome> c = session_of(self).state()->final_commit();
  if (!c) Py_RETURN_NONE;
  return wrap_final_commit_outcome(std::move(*c));
}

PyObject* session_missing_icons(PyObject* self, PyObject*) {
  return list_of(session_of(self).state()->missing_icons(), [](std::string&& s) { return text(s); });
}

// These queries are methods, so Python calls position() with parentheses, whereas
// RenderSession.duration is an attribute. The defaults shown in the signatures are only text: the
// real ones are set in session_play_to and session_close.
PyMethodDef kSessionMethods[] = {
    {"seek", TDR_FASTCALL(session_seek), kFastKw,
     "seek($self, position)\n--\n\n"
     "Pause and show the requested normalized position in [0, 1]."},
    {"play_to", TDR_FASTCALL(session_play_to), kFastKw,
     "play_to($self, position, speed=1.0)\n--\n\n"
     "Play toward a normalized position in [0, 1] at a positive finite speed."},
    {"pause", session_pause, METH_NOARGS, "pause($self)\n--\n\n"},
    {"set_speed", TDR_FASTCALL(session_set_speed), kFastKw, "set_speed($self, speed)\n--\n\n"},
    {"capture", session_capture, METH_NOARGS,
     "capture($self)\n--\n\n"
     "Capture the last submitted overlay frame, without changing playback."},
    {"seek_and_capture", TDR_FASTCALL(session_seek_and_capture), kFastKw,
     "seek_and_capture($self, position)\n--\n\n"
     "Pause, seek and capture as one worker operation. Position is normalized."},
    {"set_real_icons_visible", TDR_FASTCALL(session_set_real_icons_visible), kFastKw,
     "set_real_icons_visible($self, visible)\n--\n\n"},
    {"close", TDR_FASTCALL(session_close), kFastKw,
     "close($self, mode=None)\n--\n\n"
     "Close the overlay, restoring original positions unless another mode is given."},
    {"position", session_position, METH_NOARGS, "position($self)\n--\n\n"},
    {"speed", session_speed, METH_NOARGS, "speed($self)\n--\n\n"},
    {"state", session_state, METH_NOARGS, "state($self)\n--\n\n"},
    {"real_icons_visible", session_real_icons_visible, METH_NOARGS, "real_icons_visible($self)\n--\n\n"},
    {"snapshot", session_snapshot, METH_NOARGS, "snapshot($self)\n--\n\n"},
    {"finish_reason", session_finish_reason, METH_NOARGS, "finish_reason($self)\n--\n\n"},
    {"final_commit", session_final_commit, METH_NOARGS, "final_commit($self)\n--\n\n"},
    {"missing_icons", session_missing_icons, METH_NOARGS, "missing_icons($self)\n--\n\n"},
    {"__enter__", return_self, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", TDR_FASTCALL(session_exit), kFastKw, "__exit__($self, _ty, _value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSessionSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("Persistent, seekable playback opened by ``PreparedAnimation.open_timeline``.\n\n"
                       "Reaching an endpoint pauses without closing the overlay. Use as a context\n"
                       "manager to restore original icon positions on exit, including exceptions.")},
    {Py_tp_methods, kSessionMethods},
    // Dropping an open session closes the timeline with RestoreOrigins; that
    // only drops the command sender.
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<engine::TimelineSession>)},
    {0, nullptr},
};

// ---- PlaybackHandle -------------------------------------------------------------------

const SlotPtr& slot_of(PyObject* self) { return unbox<SlotPtr>(self); }

// Members are looked up by their number, so the Python enum must keep the same values as the C++
// one.
PyObject* outcome_member(engine::PlaybackOutcome o) {
  return enum_member(EnumClass::PlaybackOutcome, static_cast<std::uint8_t>(o));
}

PyObject* playback_wait(PyObject* self, PyObject*) {
  // A share of its own keeps the slot alive throughout the wait, while other threads may run
  // Python code.
  SlotPtr slot = slot_of(self);
  auto waited = interruptible([&] { return slot->wait(); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  return outcome_member(*r);
}

// A timeout whose deadline (from now) fits the monotonic clock in whole
// seconds; beyond it there is no deadline to wait for.
bool timeout_representable(const TimeSpan& timeout) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // The strict < leaves room for a carry from the fractions of a second. With the clock at 1000 s
  // the limit is 9223372036854774807, so the largest accepted timeout ends at most one below the
  // int64 maximum in whole seconds, and a carry of one still fits.
  return timeout.secs < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now_secs);
}

PyObject* playback_wait_timeout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("wait_timeout", {required("timeout_seconds")}, args, nargs, kw, a)) return nullptr;
  double seconds;
  if (!float_arg("timeout_seconds", a[0], seconds)) return nullptr;
  std::optional<TimeSpan> timeout;
  // NaN and infinity fail isfinite and -1 fails the comparison; all leave `timeout` empty, so the
  // one error below covers them along with spans that are too long. 0 is accepted.
  if (std::isfinite(seconds) && seconds >= 0) timeout = TimeSpan::from_secs(seconds + 0.0);  // -0 is 0
  if (!timeout || !timeout_representable(*timeout)) {
    PyErr_SetString(PyExc_ValueError, "timeout_seconds must be non-negative, finite and representable");
    return nullptr;
  }
  SlotPtr slot = slot_of(self);
  auto waited = interruptible([&] { return slot->wait_for(*timeout); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  // Three layers are peeled in turn: a pending exception, an engine error, then an empty optional,
  // which means no outcome arrived in time. That last case gives None, and the handle keeps its
  // slot, so it can be waited on again.
  if (!*r) Py_RETURN_NONE;
  return outcome_member(**r);
}

PyMethodDef kPlaybackMethods[] = {
    {"wait", playback_wait, METH_NOARGS, "wait($self)\n--\n\n"},
    {"wait_timeout", TDR_FASTCALL(playback_wait_timeout), kFastKw, "wait_timeout($self, timeout_seconds)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kPlaybackSlots[] = {
    {Py_tp_methods, kPlaybackMethods},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SlotPtr>)},
    {0, nullptr},
};

// `size` must be that of the Box whose value type the slots' methods unbox and whose box_dealloc
// they name; a mismatch would make them read or destroy the wrong layout.
PyTypeObject* make_hidden_type(const char* name, int size, PyType_Slot* slots) {
  PyType_Spec spec{name, size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return make_type(&spec);
}

}  // namespace

// Each pointer is tested by itself, so calling again is harmless: classes already made are kept,
// and existing objects keep their type. If only PlaybackHandle was missing after a failure, the
// next call makes just that one.
bool create_timeline_types() {
  if (!g_prepared_animation_type)
    g_prepared_animation_type =
        make_hidden_type("tandril.PreparedAnimation", sizeof(Box<PreparedPtr>), kPreparedSlots);
  if (!g_timeline_session_type)
    g_timeline_session_type =
        make_hidden_type("tandril.TimelineSession", sizeof(Box<engine::TimelineSession>), kSessionSlots);
  if (!g_playback_handle_type)
    g_playback_handle_type = make_hidden_type("tandril.PlaybackHandle", sizeof(Box<SlotPtr>), kPlaybackSlots);
  return g_prepared_animation_type && g_timeline_session_type && g_playback_handle_type;
}

}  // namespace tdr::py
