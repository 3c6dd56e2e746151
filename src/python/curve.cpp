// Curve and MotionContext.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/timespan.hpp"
#include "motion/duration.hpp"
#include "python/args.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/types.hpp"

namespace tdr::py {

// Both stay null until create_curve_types succeeds, so it has to run before any Curve or
// MotionContext is boxed.
PyTypeObject* g_curve_type = nullptr;
PyTypeObject* g_motion_context_type = nullptr;

using motion::Curve;
using motion::CurveError;
using motion::Easing;
using motion::KeyframeInterp;

// Takes the curve by value and moves it into a new Python object of the Curve type.
PyObject* wrap_curve(Curve c) { return box_new(g_curve_type, std::move(c)); }

namespace {

// Hands back the result of raise, so a method can return it directly.
PyObject* raise_curve_error(const CurveError& e) { return raise(Exc::InvalidCurve, e.message()); }

template <class T>
PyObject* wrap_or_raise(motion::CurveResult<T>&& r) {
  // Shared ending of the curve builders: the parameter limits are left to the motion functions,
  // and whatever they reject surfaces here as InvalidCurve. A success value of any type that Curve
  // can be constructed from is wrapped. The result is consumed, so callers must not use it
  // afterwards.
  if (!r.ok()) return raise_curve_error(r.error());
  return wrap_curve(Curve(std::move(r).value()));
}

// Interpolation names compare after lower-casing ASCII letters only.
bool parse_interp(const std::string& text, KeyframeInterp& out) {
  // Works on a copy, and the error text quotes that copy: "Smooth_Step" is accepted as
  // "smooth_step", while "CUBIC" is reported as "cubic".
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "linear") out = KeyframeInterp::Linear;
  else if (lower == "step") out = KeyframeInterp::Step;
  else if (lower == "smoothstep" || lower == "smooth_step") out = KeyframeInterp::SmoothStep;
  else {
    std::string msg = "unknown interpolation mode: " + fmt_quoted(lower) +
                      " (expected 'linear', 'step', or 'smoothstep')";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return false;
  }
  return true;
}

// Reads the `interp` argument: a string (default "linear").
bool interp_arg(PyObject* o, KeyframeInterp& out) {
  // Only an omitted argument (null) selects the default; an explicit None is passed to to_str like
  // any other object. The name itself is checked outside convert_arg, so an unknown mode keeps the
  // plain message from parse_interp.
  std::string text = "linear";
  if (o && !convert_arg("interp", [&] { return to_str(o, text); })) return false;
  return parse_interp(text, out);
}

// An omitted argument means 64. No range is enforced beyond the 32-bit conversion; the count goes
// on to motion::sample_curve as given.
bool samples_arg(PyObject* o, std::uint32_t& out) {
  out = 64;
  return !o || convert_arg("samples", [&] { return to_u32(o, out); });
}

// Writes the default first, so `out` is set when the argument is omitted. `name` is the argument
// name handed to convert_arg for its error report.
bool float_arg(PyObject* o, const char* name, float def, float& out) {
  out = def;
  return !o || convert_arg(name, [&] { return to_f32(o, out); });
}

// ---- builtin easings ------------------------------------------------------

template <Easing E>
PyObject* easing_method(PyObject*, PyObject*) {
  // The easing is a template argument, so each method table entry gets its own function and needs
  // no lookup at run time.
  return wrap_curve(Curve::easing(E));
}

PyObject* curve_cubic_bezier(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[4];
  if (!bind_args("Curve.cubic_bezier", {required("c1x"), required("c1y"), required("c2x"), required("c2y")},
                 args, nargs, kw, a))
    return nullptr;
  float v[4];
  const char* names[4] = {"c1x", "c1y", "c2x", "c2y"};
  // Converted in signature order, so with several bad values the first one is reported, under its
  // own name.
  for (int i = 0; i < 4; ++i)
    if (!convert_arg(names[i], [&] { return to_f32(a[i], v[i]); })) return nullptr;
  return wrap_or_raise(motion::cubic_bezier(v[0], v[1], v[2], v[3]));
}

PyObject* curve_bounce(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!bind_args("Curve.bounce", {optional("bounces"), optional("decay")}, args, nargs, kw, a)) return nullptr;
  // The defaults here are repeated in the signature text in kCurveMethods; change both together.
  std::uint32_t bounces = 3;
  float decay;
  if (a[0] && !convert_arg("bounces", [&] { return to_u32(a[0], bounces); })) return nullptr;
  if (!float_arg(a[1], "decay", 0.5f, decay)) return nullptr;
  return wrap_or_raise(motion::bounce(bounces, decay));
}

PyObject* curve_spring(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[3];
  if (!bind_args("Curve.spring", {optional("damping"), optional("stiffness"), optional("mass")}, args, nargs,
                 kw, a))
    return nullptr;
  float damping, stiffness, mass;
  // The chain stops at the first failed conversion, with that argument's exception pending. The
  // variables after it are then unset, so nothing may read them on this path.
  if (!float_arg(a[0], "damping", 0.5f, damping) || !float_arg(a[1], "stiffness", 180.0f, stiffness) ||
      !float_arg(a[2], "mass", 1.0f, mass))
    return nullptr;
  return wrap_or_raise(motion::spring(damping, stiffness, mass));
}

PyObject* curve_elastic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!bind_args("Curve.elastic", {optional("period"), optional("amplitude")}, args, nargs, kw, a)) return nullptr;
  float period, amplitude;
  if (!float_arg(a[0], "period", 0.3f, period) || !float_arg(a[1], "amplitude", 1.0f, amplitude)) return nullptr;
  return wrap_or_raise(motion::elastic(period, amplitude));
}

PyObject* curve_overshoot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("Curve.overshoot", {optional("strength")}, args, nargs, kw, a)) return nullptr;
  float strength;
  if (!float_arg(a[0], "strength", 1.7f, strength)) return nullptr;
  return wrap_or_raise(motion::overshoot(strength));
}

// ---- keyframes ------------------------------------------------------------

// One (t, v) pair from a tuple, list or {"t", "v"} dict; false with the
// inner error set.
bool read_pair(PyObject* item, double& t, double& v) {
  if ((PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2) ||
      (PyList_Check(item) && PyList_GET_SIZE(item) == 2)) {
    // PySequence_GetItem returns an owned reference and checks the bounds again. Converting the
    // first value may run Python code that shortens a list; the second read then raises IndexError
    // and does not run off the end.
    Ref a(PySequence_GetItem(item, 0));
    if (!a || !to_f64(a.get(), t)) return false;
    Ref b(PySequence_GetItem(item, 1));
    return b && to_f64(b.get(), v);
  }
  if (PyDict_Check(item)) {
    PyObject* a = PyDict_GetItemString(item, "t");  // borrowed
    if (!a) {
      // The exception class is visible to users, because wrap_keyframe_error puts its name into
      // the final message.
      PyErr_SetString(PyExc_RuntimeError, "missing 't' key");
      return false;
    }
    // The dict lends its value, so a reference is held while the conversion runs, in case that
    // code removes the entry.
    Ref keep_a = Ref::borrow(a);
    if (!to_f64(a, t)) return false;
    PyObject* b = PyDict_GetItemString(item, "v");
    if (!b) {
      PyErr_SetString(PyExc_RuntimeError, "missing 'v' key");
      return false;
    }
    Ref keep_b = Ref::borrow(b);
    return to_f64(b, v);
  }
  // Strings fail either way, even two-character ones; this branch only gives them a clearer
  // message.
  if (PyUnicode_Check(item)) {
    PyErr_SetString(PyExc_ValueError, "keyframe cannot be a string; expected a 2-element (t, v) tuple");
    return false;
  }
  PyErr_SetString(PyExc_ValueError, "expected a 2-element (t, v) tuple/list or a {'t':..,'v':..} dict");
  return false;
}

// Re-raises the current exception as ValueError "invalid keyframe at index
// i: <Class>: <text>", chained to the original.
void wrap_keyframe_error(Py_ssize_t index) {
  // Must be called with an exception pending, since its value is used without a null test. For a
  // dict without "t" at index 2 the outcome is "invalid keyframe at index 2: RuntimeError: missing
  // 't' key".
  SavedError inner;
  inner.fetch();
  std::string cls = Py_TYPE(inner.value())->tp_name;
  // Drops the module part: "pkg.BadValue" becomes "BadValue", while "ValueError" has no dot and
  // stays whole.
  if (auto dot = cls.rfind('.'); dot != std::string::npos) cls = cls.substr(dot + 1);
  Ref text(PyObject_Str(inner.value()));
  // `t` points into the buffer of `text`, so `text` must live until the message has been
  // formatted.
  const char* t = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!t) {
    // If the original exception cannot be turned into text, that second failure is discarded and
    // the message ends with an empty description.
    PyErr_Clear();
    t = "";
  }
  PyErr_Format(PyExc_ValueError, "invalid keyframe at index %zd: %s: %s", index, cls.c_str(), t);
  // The new error is fetched back as an object because a cause can be attached only to an
  // exception instance; restoring it makes it pending again.
  SavedError outer;
  outer.fetch();
  // PyException_SetCause steals the reference it is given, so it gets a new one and `inner` keeps
  // its own.
  PyException_SetCause(outer.value(), Py_NewRef(inner.value()));
  outer.restore();
}

PyObject* curve_keyframes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!bind_args("Curve.keyframes", {required("keys"), optional("interp")}, args, nargs, kw, a)) return nullptr;
  KeyframeInterp interp;
  // Checked before `keys`, so with both wrong the caller hears about the interpolation mode.
  if (!interp_arg(a[1], interp)) return nullptr;
  PyObject* keys = a[0];
  // Only lists and their subclasses pass; a tuple of pairs or a generator is refused.
  if (!PyList_Check(keys)) {
    PyErr_SetString(PyExc_ValueError, "keys must be a list of (t, v) pairs or {'t':..,'v':..} dicts");
    return nullptr;
  }
  std::vector<motion::Keyframe> frames;
  // Items are read one by one: the list may change under a callback.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
    // Holds the item for the whole conversion, during which Python code could remove it from the
    // list. The loop condition also rereads the size on each pass.
    Ref item = Ref::borrow(PyList_GET_ITEM(keys, i));
    double t, v;
    if (!read_pair(item.get(), t, v)) {
      wrap_keyframe_error(i);
      return nullptr;
    }
    // Values are read as doubles but stored as floats, and the curve builder sees only the floats.
    // Times closer than float precision become equal: 0.5 and 0.5 + 1e-12 both end up as 0.5.
    frames.push_back({static_cast<float>(t), static_cast<float>(v)});
  }
  // Only an empty list is caught here, as ValueError. A single keyframe goes on to
  // build_keyframe_curve, whose errors are raised as InvalidCurve.
  if (frames.empty()) {
    PyErr_SetString(PyExc_ValueError, "keys must contain at least 2 entries");
    return nullptr;
  }
  return wrap_or_raise(motion::build_keyframe_curve(std::move(frames), interp));
}

// ---- sampled callables ----------------------------------------------------

// Samples `call(t)` through the sampled construction. The first Python
// exception wins over anything the sampling itself reports.
template <class Call>
PyObject* sample_python(std::uint32_t samples, KeyframeInterp interp, Call&& call) {
  // Holds the first failure outside Python's error indicator while the sampling runs on, because
  // the sampler's callback can return only a float and has no way to stop it.
  SavedError recorded;
  auto result = motion::sample_curve(samples, interp, [&](float t) -> float {
    // After a failure no more Python code is run: if the third call raises, every later sample is
    // just 0.
    if (recorded.has()) return 0.0f;
    Ref r(call(t));
    double v;
    // A raised exception and a return value that is not a number are treated alike, since both
    // leave an exception pending.
    if (!r || !to_f64(r.get(), v)) {
      recorded.fetch();
      return 0.0f;
    }
    return static_cast<float>(v);
  });
  if (recorded.has()) {
    recorded.restore();
    return nullptr;
  }
  return wrap_or_raise(std::move(result));
}

PyObject* curve_from_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[3];
  if (!bind_args("Curve.from_function", {required("f"), optional("samples"), optional("interp")}, args, nargs,
                 kw, a))
    return nullptr;
  std::uint32_t samples;
  if (!samples_arg(a[1], samples)) return nullptr;
  KeyframeInterp interp;
  if (!interp_arg(a[2], interp)) return nullptr;
  // Nothing tests beforehand that `f` is callable; a wrong object raises TypeError at the first
  // sample. The argument array's borrowed reference is enough, because `f` is used only during
  // this call.
  PyObject* f = a[0];
  return sample_python(samples, interp, [&](float t) -> PyObject* {
    // The lambda returns a new reference, or null with the exception set, and sample_python takes
    // ownership of it.
    Ref arg(PyFloat_FromDouble(static_cast<double>(t)));
    if (!arg) return nullptr;
    return PyObject_CallOneArg(f, arg.get());
  });
}

// ---- MotionContext --------------------------------------------------------

struct MotionContext {
  motion::Point origin;
  motion::Point target;
  // Seconds read back from the converted time span, not the caller's raw number.
  double duration_seconds = 0;
  // Straight-line distance from origin to target, computed once when the context is built.
  float distance_px = 0;
  std::vector<std::pair<std::string, double>> params;  // in the given order
};

bool params_arg(PyObject* o, std::vector<std::pair<std::string, double>>& out) {
  // Omitted and None both leave the list empty.
  if (!o || o == Py_None) return true;
  return convert_arg("params", [&] {
    if (!PyDict_Check(o)) {
      PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'dict'", Py_TYPE(o)->tp_name);
      return false;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      // PyDict_Next lends the key and value, so both are held while they are converted.
      Ref keep_k = Ref::borrow(k), keep_v = Ref::borrow(v);
      std::string key;
      double value;
      if (!to_str(k, key) || !to_f64(v, value)) return false;
      out.emplace_back(std::move(key), value);
    }
    return true;
  });
}

PyObject* curve_from_motion_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[7];
  if (!bind_args("Curve.from_motion_function",
                 {required("f"), required("origin"), required("target"), required("duration_seconds"),
                  optional("params"), optional("samples"), optional("interp")},
                 args, nargs, kw, a))
    return nullptr;
  // The checks run in a fixed order: first the conversions of duration, params, samples and the
  // interp text, then the range of the duration, the interp name, the two points and the time
  // span. A params value of the wrong type is therefore reported before a negative duration, and a
  // bad origin only after both.
  double duration;
  if (!convert_arg("duration_seconds", [&] { return to_f64(a[3], duration); })) return nullptr;
  MotionContext ctx;
  if (!params_arg(a[4], ctx.params)) return nullptr;
  std::uint32_t samples;
  if (!samples_arg(a[5], samples)) return nullptr;
  std::string interp_text = "linear";
  if (a[6] && !convert_arg("interp", [&] { return to_str(a[6], interp_text); })) return nullptr;

  // Refuses NaN, both infinities, zero and negative values.
  if (!std::isfinite(duration) || !(duration > 0)) {
    std::string msg = "duration_seconds must be a positive finite number, got " + fmt_shortest(duration);
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return nullptr;
  }
  KeyframeInterp interp;
  if (!parse_interp(interp_text, interp)) return nullptr;
  if (!to_point(a[1], ctx.origin) || !to_point(a[2], ctx.target)) return nullptr;
  // A positive finite number can still be refused by this conversion, which also ends in
  // ValueError.
  auto span = motion::seconds_to_span(duration, "duration_seconds");
  if (!span.ok()) {
    PyErr_SetString(PyExc_ValueError, span.error().c_str());
    return nullptr;
  }
  // The callable thus sees the duration as the span holds it.
  ctx.duration_seconds = span->as_secs_f64();
  // 32-bit differences, as every other distance in the motion model.
  const auto dx = static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx.target.x) -
                                                               static_cast<std::uint32_t>(ctx.origin.x)));
  // Subtracting as unsigned makes an overflow wrap, where signed overflow would be undefined. From
  // 10 to 4 gives 4294967290, which reads back as -6; from 2000000000 to -2000000000 wraps to
  // 294967296.
  const auto dy = static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx.target.y) -
                                                               static_cast<std::uint32_t>(ctx.origin.y)));
  ctx.distance_px = std::sqrt(dx * dx + dy * dy);

  // `ctx` is moved from here and must not be read again. One context object serves all samples,
  // and a callable that stores it keeps it alive through its own reference.
  Ref context(box_new(g_motion_context_type, std::move(ctx)));
  if (!context) return nullptr;
  PyObject* f = a[0];
  return sample_python(samples, interp, [&](float t) -> PyObject* {
    Ref arg(PyFloat_FromDouble(static_cast<double>(t)));
    if (!arg) return nullptr;
    // The array only borrows its entries; `context` and `arg` own them until the call returns. The
    // order gives the callable (ctx, t).
    PyObject* call_args[2] = {context.get(), arg.get()};
    return PyObject_Vectorcall(f, call_args, 2, nullptr);
  });
}

// Gives a reference into the Python object, valid only while `self` is alive.
MotionContext& ctx_of(PyObject* self) { return unbox<MotionContext>(self); }

PyObject* ctx_origin(PyObject* self, void*) { return point_tuple(ctx_of(self).origin); }
PyObject* ctx_target(PyObject* self, void*) { return point_tuple(ctx_of(self).target); }
PyObject* ctx_duration(PyObject* self, void*) { return PyFloat_FromDouble(ctx_of(self).duration_seconds); }
PyObject* ctx_distance(PyObject* self, void*) { return PyFloat_FromDouble(ctx_of(self).distance_px); }

// Builds a new dict on each access, so a callable that edits ctx.params changes its own copy and
// not what ctx.param returns.
PyObject* ctx_params(PyObject* self, void*) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [k, v] : ctx_of(self).params) {
    Ref value(PyFloat_FromDouble(v));
    // PyDict_SetItemString takes its own reference, so `value` still releases the one it holds.
    if (!value || PyDict_SetItemString(d.get(), k.c_str(), value.get()) < 0) return nullptr;
  }
  return d.release();
}

PyObject* ctx_param(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!bind_args("MotionContext.param", {required("key"), optional("default")}, args, nargs, kw, a)) return nullptr;
  std::string key;
  if (!convert_arg("key", [&] { return to_str(a[0], key); })) return nullptr;
  // An explicit None counts as no default. Any other default is converted before the search, so an
  // unusable one raises even when the key exists.
  std::optional<double> def;
  if (a[1] && a[1] != Py_None) {
    double d;
    if (!convert_arg("default", [&] { return to_f64(a[1], d); })) return nullptr;
    def = d;
  }
  // A linear search over the stored pairs, with exact, case-sensitive comparison.
  for (const auto& [k, v] : ctx_of(self).params)
    if (k == key) return PyFloat_FromDouble(v);
  if (def) return PyFloat_FromDouble(*def);
  // An unknown key without a default gives None, not a KeyError.
  Py_RETURN_NONE;
}

// Shows the parameters only as a count, not their names or values.
PyObject* ctx_repr(PyObject* self) {
  const MotionContext& c = ctx_of(self);
  std::string s = "MotionContext(origin=(" + std::to_string(c.origin.x) + ", " + std::to_string(c.origin.y) +
                  "), target=(" + std::to_string(c.target.x) + ", " + std::to_string(c.target.y) +
                  "), distance_px=" + fmt_fixed(c.distance_px, 2) +
                  ", duration_seconds=" + fmt_fixed(c.duration_seconds, 3) +
                  ", params=" + std::to_string(c.params.size()) + ")";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// ---- Curve instance members -----------------------------------------------

PyObject* curve_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* t_obj;
  // Shortcut for the plain eval(t) call, which skips the general argument binding. Every other
  // form, including eval(t=0.5) and a wrong argument count, goes through bind_args, which reports
  // the errors.
  if (nargs == 1 && !kw) {
    t_obj = args[0];
  } else {
    PyObject* a[1];
    if (!bind_args("Curve.eval", {required("t")}, args, nargs, kw, a)) return nullptr;
    t_obj = a[0];
  }
  float t;
  if (!convert_arg("t", [&] { return to_f32(t_obj, t); })) return nullptr;
  // Evaluation is done in float and then widened, so a result of 0.1 appears in Python as
  // 0.10000000149011612.
  return PyFloat_FromDouble(static_cast<double>(unbox<Curve>(self).eval(t)));
}

PyObject* curve_kind(PyObject* self, void*) {
  // Every curve that is not a builtin reports "keyframe", whichever method made it.
  return str_enum("CurveKind", unbox<Curve>(self).is_builtin() ? "builtin" : "keyframe");
}

PyObject* curve_repr(PyObject* self) {
  std::string s = unbox<Curve>(self).repr();
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// `name` must be a string literal, because it is joined to the signature text at compile time.
// CPython reads the part before the "--" line as the signature for introspection, which leaves
// these methods without a description.
#define EASING(name, member) \
  {name, reinterpret_cast<PyCFunction>(easing_method<Easing::member>), METH_NOARGS | METH_CLASS, name "($cls)\n--\n\n"}

// Entries with METH_CLASS are called on the type and serve as constructors, since Curve cannot be
// instantiated directly; eval has no such flag and needs an instance. Defaults in the signature
// strings are only text, so they must be kept equal to those in the functions, such as 64 for
// samples. The null entry ends the table.
PyMethodDef kCurveMethods[] = {
    EASING("linear", Linear),
    EASING("ease_in", EaseIn),
    EASING("ease_out", EaseOut),
    EASING("ease_in_out", EaseInOut),
    EASING("quad_in", QuadIn),
    EASING("quad_out", QuadOut),
    EASING("quad_in_out", QuadInOut),
    EASING("cubic_in", CubicIn),
    EASING("cubic_out", CubicOut),
    EASING("cubic_in_out", CubicInOut),
    EASING("sine_in", SineIn),
    EASING("sine_out", SineOut),
    EASING("sine_in_out", SineInOut),
    {"cubic_bezier", TDR_FASTCALL(curve_cubic_bezier), kFastKw | METH_CLASS,
     "cubic_bezier($cls, c1x, c1y, c2x, c2y)\n--\n\n"
     "CSS-style parametric cubic B\xC3\xA9zier through `(0, 0)`, `(c1x, c1y)`,\n"
     "`(c2x, c2y)` and `(1, 1)`. `c1x` and `c2x` must lie in `[0, 1]`."},
    {"bounce", TDR_FASTCALL(curve_bounce), kFastKw | METH_CLASS,
     "bounce($cls, bounces=3, decay=0.5)\n--\n\n"
     "Bouncing curve \xE2\x80\x94 several damped rebounds converging on `1`."},
    {"spring", TDR_FASTCALL(curve_spring), kFastKw | METH_CLASS,
     "spring($cls, damping=0.5, stiffness=180.0, mass=1.0)\n--\n\n"
     "Damped-cosine \"spring\" curve."},
    {"elastic", TDR_FASTCALL(curve_elastic), kFastKw | METH_CLASS,
     "elastic($cls, period=0.3, amplitude=1.0)\n--\n\n"
     "Elastic ease-out \xE2\x80\x94 sinusoidal overshoot damped by `2^(-10t)`."},
    {"overshoot", TDR_FASTCALL(curve_overshoot), kFastKw | METH_CLASS,
     "overshoot($cls, strength=1.7)\n--\n\n"
     "Back / overshoot ease-in-out."},
    {"keyframes", TDR_FASTCALL(curve_keyframes), kFastKw | METH_CLASS,
     "keyframes($cls, keys, interp='linear')\n--\n\n"
     "Build a curve from an explicit list of `(t, v)` keyframes.\n\n"
     "`keys` must start with `(0.0, ...)`, end with `(1.0, ...)`, and be\n"
     "strictly ascending in `t`. Prefer `KeyframeInterp` members for `interp`;\n"
     "legacy strings and case-insensitive aliases remain accepted."},
    {"from_function", TDR_FASTCALL(curve_from_function), kFastKw | METH_CLASS,
     "from_function($cls, f, samples=64, interp='linear')\n--\n\n"
     "Sample a Python callable `f(t) -> v` at `samples` evenly-spaced\n"
     "points in `[0, 1]` and build a keyframe curve.\n\n"
     "The callable is invoked **only** during this call and dropped\n"
     "immediately after; the resulting curve is pure data. Any exception\n"
     "raised by the callable becomes an `InvalidCurve` error."},
    {"from_motion_function", TDR_FASTCALL(curve_from_motion_function), kFastKw | METH_CLASS,
     "from_motion_function($cls, f, origin, target, duration_seconds, params=None, samples=64, "
     "interp='linear')\n--\n\n"
     "Sample a **motion-aware** Python callable `f(ctx, t) -> v` at\n"
     "`samples` evenly-spaced points in `[0, 1]`.\n\n"
     "The callable receives a\n"
     "[`MotionContext`](tandril.MotionContext) built from\n"
     "`origin`, `target`, `duration_seconds` and `params`, plus the\n"
     "normalized time `t`. It is invoked only during this call."},
    {"eval", TDR_FASTCALL(curve_eval), kFastKw,
     "eval($self, t)\n--\n\nEvaluate the curve at `t` (saturated to `[0, 1]`)."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes the attribute read-only.
PyGetSetDef kCurveGetSet[] = {
    {"kind", curve_kind, nullptr, "Curve representation, compatible with the legacy string discriminator.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The box_dealloc instantiation must name the same type as the Box whose size create_curve_types
// passes in the type spec.
PyType_Slot kCurveSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Animation curve.\n\n"
                    "Every axis of every icon animation is driven by a value in `[0, 1]`\n"
                    "produced by evaluating a `Curve`. Overshoot (values outside `[0, 1]`)\n"
                    "is permitted.")},
    {Py_tp_methods, kCurveMethods},
    {Py_tp_getset, kCurveGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(curve_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Curve>)},
    {0, nullptr},
};

PyMethodDef kCtxMethods[] = {
    {"param", TDR_FASTCALL(ctx_param), kFastKw,
     "param($self, key, default=None)\n--\n\nReturn `params[key]` or the provided default."},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so a callable cannot alter the context it shares with later samples.
PyGetSetDef kCtxGetSet[] = {
    {"origin", ctx_origin, nullptr, nullptr, nullptr},
    {"target", ctx_target, nullptr, nullptr, nullptr},
    {"duration_seconds", ctx_duration, nullptr, nullptr, nullptr},
    {"distance_px", ctx_distance, nullptr, nullptr, nullptr},
    {"params", ctx_params, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// As with Curve, the deallocator's type has to match the Box<MotionContext> size given at
// creation; here it also releases the stored params.
PyType_Slot kCtxSlots[] = {
    {Py_tp_doc, const_cast<char*>("Read-only view of the motion metadata handed to a\n"
                                  "[`Curve.from_motion_function`] sampler.")},
    {Py_tp_methods, kCtxMethods},
    {Py_tp_getset, kCtxGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(ctx_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<MotionContext>)},
    {0, nullptr},
};

}  // namespace

// Each type is created only if its pointer is still null, so calling this again is harmless, and a
// retry after the second type failed keeps the first. Direct instantiation is disabled for both:
// Curve() raises TypeError in Python, and objects come only from box_new, so their contents are
// set from the start.
bool create_curve_types() {
  if (!g_curve_type) {
    PyType_Spec spec{"tandril.Curve", sizeof(Box<Curve>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kCurveSlots};
    if (!(g_curve_type = make_type(&spec))) return false;
  }
  if (!g_motion_context_type) {
    PyType_Spec spec{"tandril.MotionContext", sizeof(Box<MotionContext>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kCtxSlots};
    if (!(g_motion_context_type = make_type(&spec))) return false;
  }
  return true;
}

}  // namespace tdr::py
