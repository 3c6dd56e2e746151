// Conversions of the multi-shape arguments of the controller methods.

#include "python/convert.hpp"

#include <utility>

#include "common/format.hpp"
#include "python/args.hpp"
#include "python/types.hpp"

namespace tdr::py {
namespace {

// The value under `key` (a new reference, so that converting it stays safe
// even if Python code run by the conversion edits the dict), or empty when
// absent. `failed` reports a lookup that raised.
Ref dict_get(PyObject* d, const char* key, bool& failed) {
  // A failed key allocation and a failed lookup both come back as an empty Ref with `failed` set
  // and the Python exception pending; a merely absent key gives an empty Ref with `failed` false.
  Ref k(PyUnicode_FromString(key));
  if (!k) {
    failed = true;
    return Ref();
  }
  PyObject* found = PyDict_GetItemWithError(d, k.get());
  // A null result means either "absent" or "raised", and only the pending exception tells them
  // apart, so this must be called with no exception already set. `failed` is overwritten on each
  // successful key build, so callers test it after every lookup.
  failed = !found && PyErr_Occurred();
  return Ref::borrow(found);
}

// Returns false so that a caller can raise and leave in one statement.
bool missing(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return false;
}

bool to_curve(PyObject* o, motion::Curve& out) {
  if (!check_instance(o, g_curve_type, "Curve")) return false;
  out = unbox<motion::Curve>(o);
  return true;
}

// All the required keys are fetched before any is converted, so a missing key is reported ahead of
// a badly typed one: {"id": 5} fails on the absent 'target', not on the id. A missing curve is the
// exception, found only after id, target and duration have converted. On failure `out` may be
// partly filled.
bool spec_from_dict(PyObject* d, engine::IconAnimationSpec& out) {
  bool failed = false;
  Ref id = dict_get(d, "id", failed);
  if (failed) return false;
  if (!id) return missing("spec dict missing 'id'");
  Ref target = dict_get(d, "target", failed);
  if (failed) return false;
  if (!target) return missing("spec dict missing 'target'");
  Ref duration = dict_get(d, "duration", failed);
  if (failed) return false;
  if (!duration) return missing("spec dict missing 'duration'");
  Ref curve_x = dict_get(d, "curve_x", failed);
  if (failed) return false;
  Ref curve_y = dict_get(d, "curve_y", failed);
  if (failed) return false;
  Ref curve = dict_get(d, "curve", failed);
  if (failed) return false;

  if (!to_icon_id(id.get(), out.id) || !to_point(target.get(), out.target)) return false;
  // The exact type is compared, so an instance of a subclass would be refused.
  if (Py_TYPE(duration.get()) != g_duration_type) {
    PyErr_SetString(PyExc_TypeError, "spec 'duration' must be a Duration instance");
    return false;
  }
  out.duration = unbox<motion::Duration>(duration.get());

  // "curve" is the fallback for both axes only when no axis is named.
  PyObject* x = curve_x ? curve_x.get() : curve_y ? curve_y.get() : curve.get();
  // Each axis takes its own key, then the other axis's key, then "curve". With curve_x=A and
  // curve=C, both axes use A and C is ignored; with curve_x=A and curve_y=B, each gets its own.
  PyObject* y = curve_y ? curve_y.get() : curve_x ? curve_x.get() : curve.get();
  // `x` is null only when all three keys are absent, and then `y` is null too, so one test covers
  // both axes.
  if (!x) return missing("spec dict must contain 'curve' or 'curve_x'/'curve_y'");
  if (!to_curve(x, out.curve_x)) return false;
  // When both axes resolve to the same object, the type check and unboxing are done once.
  if (y == x) {
    out.curve_y = out.curve_x;
  } else if (!to_curve(y, out.curve_y)) {
    return false;
  }

  Ref effect = dict_get(d, "effect", failed);
  if (failed) return false;
  // Cleared first, so an absent key and an explicit None both leave the spec without an effect.
  out.effect.reset();
  if (effect && effect.get() != Py_None) {
    if (!check_instance(effect.get(), g_effect_type, "Effect")) return false;
    out.effect = unbox<effects::Effect>(effect.get());
  }
  return true;
}

// The match is case-sensitive: "set" is accepted, "Set" raises ValueError.
bool flags_kind(const std::string& kind, backend::FolderFlagOpKind& out) {
  if (kind == "set") {
    out = backend::FolderFlagOpKind::Set;
    return true;
  }
  if (kind == "exactly") {
    out = backend::FolderFlagOpKind::Exactly;
    return true;
  }
  const std::string msg = "unknown folder flag op kind: " + fmt_quoted(kind) + " (expected 'set' or 'exactly')";
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  return false;
}

// An absent key succeeds and leaves `out` as it was, which is how the defaults set by to_options
// and to_features survive.
bool toggle(PyObject* d, const char* key, bool& out, bool& failed) {
  Ref v = dict_get(d, key, failed);
  if (failed) return false;
  return !v || to_bool(v.get(), out);
}

}  // namespace

bool to_icon_id(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "expected an icon id string (as returned by list_icons)");
    return false;
  }
  return to_str(o, out);
}

// The id is written before the position is converted, so a bad position leaves `out` with a new id
// and no matching point.
bool to_move(PyObject* o, backend::Move& out) {
  if (PyDict_Check(o)) {
    bool failed = false;
    Ref id = dict_get(o, "id", failed);
    if (failed) return false;
    if (!id) return missing("move dict missing 'id'");
    Ref position = dict_get(o, "position", failed);
    if (failed) return false;
    if (!position) return missing("move dict missing 'position'");
    return to_icon_id(id.get(), out.id) && to_point(position.get(), out.position);
  }
  // Tuple subclasses such as named tuples pass, but a two-element list does not and ends in the
  // TypeError below.
  if (PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 2) {
    return to_icon_id(PyTuple_GET_ITEM(o, 0), out.id) && to_point(PyTuple_GET_ITEM(o, 1), out.position);
  }
  PyErr_SetString(PyExc_TypeError, "expected (icon_id, (x, y)) tuple or {'id': ..., 'position': ...} dict");
  return false;
}

bool to_moves(PyObject* o, std::vector<backend::Move>& out) {
  Ref it(PyObject_GetIter(o));
  if (!it) return false;
  // The reservation is only a size hint; the loop relies on what the iterator yields, not on this
  // length.
  if (PyList_Check(o)) out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
  if (PyTuple_Check(o)) out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(o)));
  // Moves already in `out` are written over: their ids keep their room.
  std::size_t n = 0;
  // `n` counts converted moves. If `out` holds 5 and the iterable yields 3, entries 0 to 2 are
  // overwritten and the final resize drops the other two; if it holds 2, one entry is appended.
  while (Ref item{PyIter_Next(it.get())}) {
    if (n == out.size()) out.emplace_back();
    if (!to_move(item.get(), out[n])) return false;
    ++n;
  }
  out.resize(n);
  // PyIter_Next returns null both at the end and on an error, so the pending exception decides the
  // result.
  return !PyErr_Occurred();
}

bool to_specs(PyObject* o, std::vector<engine::IconAnimationSpec>& out) {
  Ref it(PyObject_GetIter(o));
  if (!it) return false;
  out.clear();
  while (Ref item{PyIter_Next(it.get())}) {
    if (Py_TYPE(item.get()) == g_icon_animation_spec_type) {
      out.push_back(icon_animation_spec_of(item.get()));
    } else if (PyDict_Check(item.get())) {
      // Filled as a local, so a half-converted spec never enters `out`.
      engine::IconAnimationSpec spec;
      if (!spec_from_dict(item.get(), spec)) return false;
      out.push_back(std::move(spec));
    } else {
      PyErr_SetString(PyExc_TypeError,
                      "expected IconAnimationSpec or a dict with keys id/target/duration/curve[/curve_y]");
      return false;
    }
  }
  // Tested before the emptiness check, so an iterator that raises on its first step reports its
  // own error and not "must not be empty".
  if (PyErr_Occurred()) return false;
  if (out.empty()) {
    // One text for animate, prepare and prepare_scene.
    PyErr_SetString(PyExc_ValueError, "animate(): specs iterable must not be empty");
    return false;
  }
  return true;
}

bool to_options(PyObject* o, engine::AnimationOptions& out) {
  // Starting from defaults means a dict needs to name only what it changes. Keys that are not
  // looked up below are ignored without an error.
  out = engine::AnimationOptions{};
  if (!o || o == Py_None) return true;
  if (Py_TYPE(o) == g_animation_options_type) {
    out = animation_options_of(o);
    return true;
  }
  if (!PyDict_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "expected AnimationOptions, None, or a dict");
    return false;
  }
  bool failed = false;
  // A None value counts as present and goes to the converter. An empty `v` may also mean the
  // lookup raised, hence the test of `failed` after each block.
  if (Ref v = dict_get(o, "tick_hz", failed)) {
    std::uint32_t hz;
    if (!to_u32(v.get(), hz)) return false;
    out.tick_hz = hz;
  }
  if (failed) return false;
  if (Ref v = dict_get(o, "position_tolerance_px", failed)) {
    std::int32_t px;
    if (!to_i32(v.get(), px)) return false;
    out.position_tolerance_px = px;
  }
  if (failed) return false;
  for (auto [key, slot] : {std::pair{"before_flags", &out.before_flags}, std::pair{"after_flags", &out.after_flags}}) {
    if (Ref v = dict_get(o, key, failed)) {
      // Converted into a local, so the slot is assigned only from a complete operation.
      backend::FolderFlagOp op;
      if (!to_folder_flag_op(v.get(), op)) return false;
      *slot = op;
    }
    if (failed) return false;
  }
  for (auto [key, slot] : {std::pair{"force_fallback", &out.force_fallback}, std::pair{"draw_labels", &out.draw_labels},
                           std::pair{"draw_shortcut_overlay", &out.draw_shortcut_overlay},
                           std::pair{"draw_shield_overlay", &out.draw_shield_overlay},
                           std::pair{"snap_to_grid", &out.snap_to_grid}}) {
    if (!toggle(o, key, *slot, failed) || failed) return false;
  }
  return true;
}

// Accepts the same shapes as to_options but reads only three keys, so a dict written for
// to_options works here too, and a bad "tick_hz" in it goes unnoticed by this call.
bool to_features(PyObject* o, backend::OverlayFeatures& out) {
  out = backend::OverlayFeatures{};
  if (!o || o == Py_None) return true;
  if (Py_TYPE(o) == g_animation_options_type) {
    out = animation_options_of(o).features();
    return true;
  }
  if (!PyDict_Check(o)) {
    PyErr_SetString(PyExc_TypeError,
                    "expected AnimationOptions, None, or a dict with draw_labels / draw_shortcut_overlay / "
                    "draw_shield_overlay");
    return false;
  }
  bool failed = false;
  for (auto [key, slot] : {std::pair{"draw_labels", &out.draw_labels},
                           std::pair{"draw_shortcut_overlay", &out.draw_shortcut_overlay},
                           std::pair{"draw_shield_overlay", &out.draw_shield_overlay}}) {
    if (!toggle(o, key, *slot, failed) || failed) return false;
  }
  return true;
}

bool to_folder_flag_op(PyObject* o, backend::FolderFlagOp& out) {
  if (Py_TYPE(o) == g_folder_flag_op_type) {
    out = unbox<backend::FolderFlagOp>(o);
    return true;
  }
  // The dict and tuple shapes both reduce to these two locals, and `out` is assigned only after
  // everything has passed.
  std::string kind;
  std::uint32_t flags = 0;
  if (PyDict_Check(o)) {
    bool failed = false;
    Ref k = dict_get(o, "kind", failed);
    if (failed) return false;
    if (!k) return missing("folder flag op dict missing 'kind'");
    if (!to_str(k.get(), kind)) return false;
    Ref f = dict_get(o, "flags", failed);
    if (failed) return false;
    if (!f) return missing("folder flag op dict missing 'flags'");
    if (!to_u32(f.get(), flags)) return false;
  } else if (PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 2) {
    if (!to_str(PyTuple_GET_ITEM(o, 0), kind) || !to_u32(PyTuple_GET_ITEM(o, 1), flags)) return false;
  } else {
    PyErr_SetString(PyExc_TypeError, "expected FolderFlagOp, (kind, flags) tuple, or {'kind':..,'flags':..} dict");
    return false;
  }
  // The kind is checked only once both values converted, so a bad flag word
  // wins over a bad kind.
  backend::FolderFlagOpKind k;
  if (!flags_kind(kind, k)) return false;
  out = backend::FolderFlagOp{k, flags};
  return true;
}

}  // namespace tdr::py
