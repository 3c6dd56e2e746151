// Duration and AnimationPreset.

#include <string>

#include "motion/duration.hpp"
#include "motion/preset.hpp"
#include "python/args.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/types.hpp"

namespace tdr::py {

// Exposes animation durations and presets to Python as boxed C++ values. create_duration_types has
// to run first, because wrap_duration and the type checks rely on the two type pointers it fills.
// The Duration classmethods convert their arguments to double, leave the judgement of the values
// to the motion factories and turn a refusal into ValueError. An AnimationPreset starts from the
// library default, has single fields replaced by Curve or Duration objects, and boxes those fields
// again when Python reads them.
PyTypeObject* g_duration_type = nullptr;
PyTypeObject* g_animation_preset_type = nullptr;

using motion::AnimationPreset;
using motion::Duration;

PyObject* wrap_duration(Duration d) { return box_new(g_duration_type, std::move(d)); }

namespace {

// Shared last step of the three Duration constructors. The motion factories report a refused value
// as a plain string, so it becomes a ValueError here instead of going through raise as a CoreError
// does. The value is moved out of the result, which is why it is taken as an rvalue and must not
// be used by the caller afterwards.
PyObject* value_error_or_wrap(Result<Duration, std::string>&& r) {
  if (!r.ok()) {
    PyErr_SetString(PyExc_ValueError, r.error().c_str());
    return nullptr;
  }
  return wrap_duration(std::move(r).value());
}

PyObject* duration_fixed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("Duration.fixed", {required("seconds")}, args, nargs, kw, a)) return nullptr;
  double seconds;
  // seconds has no initial value, so it may be read only once convert_arg has returned true.
  if (!convert_arg("seconds", [&] { return to_f64(a[0], seconds); })) return nullptr;
  return value_error_or_wrap(motion::make_fixed(seconds));
}

PyObject* duration_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("Duration.distance", {required("speed_px_per_sec")}, args, nargs, kw, a)) return nullptr;
  double speed;
  if (!convert_arg("speed_px_per_sec", [&] { return to_f64(a[0], speed); })) return nullptr;
  return value_error_or_wrap(motion::make_distance(speed));
}

PyObject* duration_distance_clamped(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[3];
  if (!bind_args("Duration.distance_clamped",
                 {required("speed_px_per_sec"), required("min_seconds"), required("max_seconds")}, args, nargs,
                 kw, a))
    return nullptr;
  double v[3];
  const char* names[3] = {"speed_px_per_sec", "min_seconds", "max_seconds"};
  // One index ties a, names and v together, so they must keep the order of the specs given to
  // bind_args and of the parameters of make_distance_clamped. For distance_clamped(250.0, 0.15,
  // 1.5), v ends up as {250.0, 0.15, 1.5}. The loop stops at the first failed conversion, so the
  // exception belongs to the leftmost bad argument.
  for (int i = 0; i < 3; ++i)
    if (!convert_arg(names[i], [&] { return to_f64(a[i], v[i]); })) return nullptr;
  return value_error_or_wrap(motion::make_distance_clamped(v[0], v[1], v[2]));
}

// There are just two answers: whatever is not fixed reports "distance", with no separate kind for
// a clamped duration. The string is turned into a member of the Python class DurationKind by
// str_enum, which can fail, for instance on import.
PyObject* duration_kind(PyObject* self, void*) {
  return str_enum("DurationKind", unbox<Duration>(self).is_fixed() ? "fixed" : "distance");
}

PyObject* duration_repr(PyObject* self) {
  std::string s = unbox<Duration>(self).repr();
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// CPython splits each docstring at the "--" line: the part before it becomes the signature that
// help() and inspect show, so it has to be kept in step with the names given to bind_args.
// METH_CLASS passes the class as first argument, which the functions ignore.
PyMethodDef kDurationMethods[] = {
    {"fixed", TDR_FASTCALL(duration_fixed), kFastKw | METH_CLASS,
     "fixed($cls, seconds)\n--\n\nA fixed wall-clock duration."},
    {"distance", TDR_FASTCALL(duration_distance), kFastKw | METH_CLASS,
     "distance($cls, speed_px_per_sec)\n--\n\nDuration derived from movement distance and a constant speed."},
    {"distance_clamped", TDR_FASTCALL(duration_distance_clamped), kFastKw | METH_CLASS,
     "distance_clamped($cls, speed_px_per_sec, min_seconds, max_seconds)\n--\n\n"
     "Duration derived from distance and speed, clamped to\n`[min_seconds, max_seconds]`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kDurationGetSet[] = {
    {"kind", duration_kind, nullptr, "Duration representation, compatible with the legacy string discriminator.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no Py_tp_new here: instances come from the classmethods or from wrap_duration, and the
// flag set in create_duration_types makes a plain Duration() call raise TypeError. The type given
// to box_dealloc must be the one whose Box size the spec uses.
PyType_Slot kDurationSlots[] = {
    {Py_tp_doc, const_cast<char*>("Duration policy for an animation.\n\n"
                                  "Build with one of the classmethod constructors::\n\n"
                                  "    Duration.fixed(seconds=1.0)\n"
                                  "    Duration.distance(speed_px_per_sec=250.0)\n"
                                  "    Duration.distance_clamped(\n"
                                  "        speed_px_per_sec=250.0,\n"
                                  "        min_seconds=0.15,\n"
                                  "        max_seconds=1.5,\n"
                                  "    )")},
    {Py_tp_methods, kDurationMethods},
    {Py_tp_getset, kDurationGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(duration_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Duration>)},
    {0, nullptr},
};

// ---- AnimationPreset ------------------------------------------------------

PyObject* preset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The "|$" in the format makes the three arguments optional and keyword-only. Names and format
  // letters must match in number and order. An omitted argument leaves its pointer null, and the
  // pointers are borrowed, so nothing is released here.
  static const char* kNames[] = {"movement", "envelope", "duration", nullptr};
  PyObject *movement = nullptr, *envelope = nullptr, *duration = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOO:AnimationPreset", const_cast<char**>(kNames), &movement,
                                   &envelope, &duration))
    return nullptr;
  // Starting from the default is what gives omitted and None fields their values; the code below
  // only overwrites fields that were passed.
  AnimationPreset preset = motion::default_preset();
  auto curve = [](const char* name, PyObject* o, motion::Curve& out) {
    if (!o || o == Py_None) return true;
    return convert_arg(name, [&] {
      // The type check must come before unbox, which reads the object as a box holding a Curve.
      if (!check_instance(o, g_curve_type, "Curve")) return false;
      out = unbox<motion::Curve>(o);
      return true;
    });
  };
  // The || stops after a failed movement, so envelope is not converted while an exception is
  // already set.
  if (!curve("movement", movement, preset.movement) || !curve("envelope", envelope, preset.envelope))
    return nullptr;
  if (duration && duration != Py_None) {
    if (!convert_arg("duration", [&] {
          if (!check_instance(duration, g_duration_type, "Duration")) return false;
          preset.duration = unbox<Duration>(duration);
          return true;
        }))
      return nullptr;
  }
  return box_new(type, std::move(preset));
}

PyObject* preset_builtin(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("AnimationPreset.builtin", {required("name")}, args, nargs, kw, a)) return nullptr;
  std::string name;
  // The name is converted before the platform error is raised, so a wrong argument is reported as
  // such and not as UnsupportedPlatform. The text itself is not looked up.
  if (!convert_arg("name", [&] { return to_str(a[0], name); })) return nullptr;
  // The recommendations belong to the Windows shader library, which this
  // build does not carry.
  return raise(CoreError::make(ErrorKind::UnsupportedPlatform));
}

const AnimationPreset& preset_of(PyObject* self) { return unbox<AnimationPreset>(self); }

PyObject* preset_movement(PyObject* self, void*) { return wrap_curve(preset_of(self).movement); }
PyObject* preset_envelope(PyObject* self, void*) { return wrap_curve(preset_of(self).envelope); }
// wrap_duration takes its argument by value, so Python gets a box around a copy and the preset
// keeps its own field.
PyObject* preset_duration(PyObject* self, void*) { return wrap_duration(preset_of(self).duration); }

PyObject* preset_repr(PyObject* self) {
  const AnimationPreset& p = preset_of(self);
  std::string s = "AnimationPreset(movement=" + p.movement.repr() + ", envelope=" + p.envelope.repr() +
                  ", duration=" + p.duration.repr() + ")";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyMethodDef kPresetMethods[] = {
    {"builtin", TDR_FASTCALL(preset_builtin), kFastKw | METH_CLASS,
     "builtin($cls, name)\n--\n\n"
     "Look up recommendations from the Windows shader catalog without compilation.\n"
     "Raises UnsupportedPlatform on other systems; AnimationPreset() is portable."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the attributes read-only: assigning to one raises AttributeError. The
// entry of nulls ends the table.
PyGetSetDef kPresetGetSet[] = {
    {"movement", preset_movement, nullptr, nullptr, nullptr},
    {"envelope", preset_envelope, nullptr, nullptr, nullptr},
    {"duration", preset_duration, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kPresetSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "AnimationPreset(*, movement=None, envelope=None, duration=None)\n--\n\n"
                    "Platform-independent movement, strength envelope and duration values.\n\n"
                    "Defaults are ease-in-out movement, smooth 15 percent strength fades and\n"
                    "two seconds. Pass fields separately to IconAnimationSpec and Effect;\n"
                    "presets never change constructor defaults or compile shaders.")},
    {Py_tp_new, reinterpret_cast<void*>(preset_new)},
    {Py_tp_methods, kPresetMethods},
    {Py_tp_getset, kPresetGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(preset_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<AnimationPreset>)},
    {0, nullptr},
};

}  // namespace

// Takes its one argument directly as an object, without bind_args. Unlike preset_builtin it does
// look the name up, through motion::builtin_preset, and passes a failed lookup to raise.
PyObject* builtin_preset_values(PyObject*, PyObject* name_arg) {
  std::string name;
  if (!convert_arg("name", [&] { return to_str(name_arg, name); })) return nullptr;
  CoreResult<AnimationPreset> preset = motion::builtin_preset(name);
  if (!preset.ok()) return raise(preset.error());
  return box_new(g_animation_preset_type, std::move(preset).value());
}

// Can be called again: a type that already exists is kept. If the second type fails, the first
// stays in place and a later call tries only the missing one.
bool create_duration_types() {
  if (!g_duration_type) {
    PyType_Spec spec{"tandril.Duration", sizeof(Box<Duration>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kDurationSlots};
    if (!(g_duration_type = make_type(&spec))) return false;
  }
  if (!g_animation_preset_type) {
    PyType_Spec spec{"tandril.AnimationPreset", sizeof(Box<AnimationPreset>), 0, Py_TPFLAGS_DEFAULT,
                     kPresetSlots};
    if (!(g_animation_preset_type = make_type(&spec))) return false;
  }
  return true;
}

}  // namespace tdr::py
