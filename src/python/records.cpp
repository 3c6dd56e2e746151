// The small record classes: desktop facts and animation results handed to
// Python (read-only, made only by the module), and the three input records
// AnimationOptions, IconAnimationSpec and Canvas.

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "python/args.hpp"
#include "python/convert.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/types.hpp"

namespace tdr::py {

// Moves plain C++ values in and out of Python by boxing each one in an object whose type is held
// in a global pointer below. The pointers start null and create_record_types fills them, so it has
// to succeed before a wrap function boxes anything. On the way out, a wrap function takes a value,
// box_new stores it under its type, and the getters, repr functions and to_dict methods read it
// back through unbox. On the way in, a type's new function parses the arguments, converts them one
// by one into a C++ struct and boxes that, and the engine side reads it through
// animation_options_of, icon_animation_spec_of or canvas_of.
PyTypeObject* g_icon_snapshot_type = nullptr;
PyTypeObject* g_rect_type = nullptr;
PyTypeObject* g_monitor_info_type = nullptr;
PyTypeObject* g_icon_grid_type = nullptr;
PyTypeObject* g_desktop_info_type = nullptr;
PyTypeObject* g_finish_reason_type = nullptr;
PyTypeObject* g_final_commit_outcome_type = nullptr;
PyTypeObject* g_icon_animation_state_type = nullptr;
PyTypeObject* g_tick_context_type = nullptr;
PyTypeObject* g_start_context_type = nullptr;
PyTypeObject* g_animation_options_type = nullptr;
PyTypeObject* g_icon_animation_spec_type = nullptr;
PyTypeObject* g_canvas_type = nullptr;

using backend::Canvas;
using backend::FinalCommitOutcome;
using backend::IconSnapshot;
using engine::AnimationOptions;
using engine::FinishReason;
using engine::IconAnimationSpec;
using engine::IconAnimationState;
using engine::StartContext;
using engine::TickContext;
using motion::DesktopInfo;
using motion::IconGrid;
using motion::MonitorInfo;
using motion::Point;
using motion::Rect;
using motion::Size;

// The wrap functions take their value by copy and pass it on to box_new, so the Python object
// shares nothing with the caller's struct. Each returns a new reference, or null with a Python
// error set when the object cannot be made.
PyObject* wrap_icon_snapshot(IconSnapshot v) { return box_new(g_icon_snapshot_type, std::move(v)); }
PyObject* wrap_rect(Rect v) { return box_new(g_rect_type, v); }
PyObject* wrap_monitor_info(MonitorInfo v) { return box_new(g_monitor_info_type, std::move(v)); }
PyObject* wrap_icon_grid(IconGrid v) { return box_new(g_icon_grid_type, std::move(v)); }
PyObject* wrap_desktop_info(DesktopInfo v) { return box_new(g_desktop_info_type, std::move(v)); }
PyObject* wrap_finish_reason(FinishReason v) { return box_new(g_finish_reason_type, std::move(v)); }
PyObject* wrap_final_commit_outcome(FinalCommitOutcome v) {
  return box_new(g_final_commit_outcome_type, std::move(v));
}
PyObject* wrap_icon_animation_state(IconAnimationState v) {
  return box_new(g_icon_animation_state_type, std::move(v));
}
PyObject* wrap_tick_context(TickContext v) { return box_new(g_tick_context_type, v); }
PyObject* wrap_start_context(StartContext v) { return box_new(g_start_context_type, v); }

// These three hand out a reference to the value inside the Python object, so the caller must hold
// a reference to the object for as long as it uses the result. They make no type test of their
// own; compare instance_of below, which calls check_instance before it unboxes.
const AnimationOptions& animation_options_of(PyObject* o) { return unbox<AnimationOptions>(o); }
const IconAnimationSpec& icon_animation_spec_of(PyObject* o) { return unbox<IconAnimationSpec>(o); }
const Canvas& canvas_of(PyObject* o) { return unbox<Canvas>(o); }

namespace {

// ---- Python values from C++ ones --------------------------------------------

// Text from the engine is UTF-8; anything that is not (a path with unpaired
// surrogates after its trip through UTF-16) shows U+FFFD instead.
PyObject* opt_text(const std::optional<std::string>& s) {
  // Only a missing value becomes None. A string that is present but empty goes through text like
  // any other, so Python can tell the two cases apart.
  if (!s) Py_RETURN_NONE;
  return text(*s);
}

// The format codes must match the C types of the variadic arguments, because Py_BuildValue cannot
// check them. If w or h became wider than int, "i" would read the wrong bytes.
PyObject* size_tuple(Size s) { return Py_BuildValue("(ii)", s.w, s.h); }

// Width and height as Python ints, computed wide so that no rectangle can
// overflow them.
long long rect_width(const Rect& r) { return static_cast<long long>(r.right) - r.left; }
// The cast sits on the first operand so that the subtraction itself runs in 64 bits; casting the
// result would come too late. With top -2000000000 and bottom 2000000000 the height is 4000000000,
// which a 32-bit int cannot hold. Nothing is clamped, so a rectangle whose bottom lies above its
// top gives a negative height.
long long rect_height(const Rect& r) { return static_cast<long long>(r.bottom) - r.top; }

// The tuple holds the four edges, not a position and a size. A rectangle from (100, 50) that is
// 200 wide and 80 high comes out as (100, 50, 300, 130). Rect.as_tuple and the to_dict methods all
// use this order.
PyObject* rect_tuple(const Rect& r) { return Py_BuildValue("(iiii)", r.left, r.top, r.right, r.bottom); }

// Builds a fresh list on every call, so a caller who changes the list does not change the record
// it came from. An empty vector gives an empty list, not None.
PyObject* text_list(const std::vector<std::string>& v) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* item = text(v[i]);
    // Leaving early is fine although the remaining slots are still null: the Ref drops the
    // half-filled list, and CPython's list deallocation skips null slots. The error set by the
    // failed conversion stays pending for the caller.
    if (!item) return nullptr;
    // PyList_SET_ITEM takes over the reference to item, so there is no decref here. It does no
    // bounds or error checks, which suits a new list that was created with exactly v.size() slots
    // and that no other code has seen yet.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The same loop as text_list, with the conversion passed in. The function given as make must
// return a new reference or null with an error set. DesktopInfo uses it in two ways: with the wrap
// functions to get record objects, and with the dict functions to get nested dicts.
template <class T, class Fn>
PyObject* list_of(const std::vector<T>& v, Fn&& make) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* item = make(v[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* repr_of(const std::string& s) { return text(s); }

// Gives lower-case words, so repr text shows true and false and not Python's True and False. The
// result is a char pointer, so an expression that joins it with + needs a std::string on the other
// side; two char pointers cannot be added.
const char* bool_text(bool b) { return b ? "true" : "false"; }
std::string int_text(long long v) { return std::to_string(v); }
// The parentheses are part of the result. Callers that add their own wrapper get two pairs, as
// grid_repr does: the point (10, 20) ends up as Some((10, 20)).
std::string point_text(Point p) { return "(" + int_text(p.x) + ", " + int_text(p.y) + ")"; }

// A dict built key by key; `set` steals the value and fails on null.
class DictBuilder {
 public:
  // PyDict_New can fail, and set does not test the dict, so callers must check ok() before the
  // first set.
  DictBuilder() : d_(PyDict_New()) {}
  bool ok() const { return static_cast<bool>(d_); }
  bool set(const char* key, PyObject* value) {
    Ref v(value);
    // PyDict_SetItemString takes its own reference to the value, so the Ref can drop the one
    // passed in, whether or not the insert worked. A null value means its maker has already
    // failed; returning false at once keeps that error pending and avoids passing null to the dict
    // call.
    return v && PyDict_SetItemString(d_.get(), key, v.get()) == 0;
  }
  PyObject* release() { return d_.release(); }

 private:
  Ref d_;
};

// ---- IconSnapshot ------------------------------------------------------------

const IconSnapshot& icon_of(PyObject* o) { return unbox<IconSnapshot>(o); }

// Each getter is a lambda without captures, which converts to the plain function pointer the table
// needs. The null after it is the setter slot, and that is what makes Python refuse an assignment
// to the attribute. CPython keeps pointers into these tables after the type is created, so they
// must live as long as the type does. The all-null row ends the table.
PyGetSetDef kIconGetSet[] = {
    {"id", [](PyObject* s, void*) { return text(icon_of(s).id); }, nullptr,
     "Opaque stable identifier for this icon (safe to JSON-round-trip).", nullptr},
    {"display_name", [](PyObject* s, void*) { return text(icon_of(s).display_name); }, nullptr,
     "Human-readable name as shown on the desktop.", nullptr},
    {"path", [](PyObject* s, void*) { return opt_text(icon_of(s).path); }, nullptr, nullptr, nullptr},
    {"is_virtual", [](PyObject* s, void*) { return PyBool_FromLong(icon_of(s).is_virtual); }, nullptr,
     "`True` for virtual items that have no filesystem path.", nullptr},
    {"position", [](PyObject* s, void*) { return point_tuple(icon_of(s).position); }, nullptr,
     "Current position as a `(x, y)` tuple.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The path is left out of the text. Id and display name go through fmt_quoted, while the position
// is printed by point_text in the same (x, y) form as the attribute.
PyObject* icon_repr(PyObject* self) {
  const IconSnapshot& v = icon_of(self);
  return repr_of("IconSnapshot(id=" + fmt_quoted(v.id) + ", display_name=" + fmt_quoted(v.display_name) +
                 ", position=" + point_text(v.position) + ", is_virtual=" + bool_text(v.is_virtual) + ")");
}

// The function given for Py_tp_dealloc must be box_dealloc for the same struct whose Box size
// create_record_types passes for this type. The slot table erases the type to void*, so the
// compiler would not notice a mismatch, and the wrong struct would be torn down. The same holds
// for every slot table below.
PyType_Slot kIconSlots[] = {
    {Py_tp_doc, const_cast<char*>("Read-only snapshot of a single desktop icon.")},
    {Py_tp_getset, kIconGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(icon_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<IconSnapshot>)},
    {0, nullptr},
};

// ---- Rect --------------------------------------------------------------------

const Rect& rect_of(PyObject* o) { return unbox<Rect>(o); }

// contains(point): shared by Rect and MonitorInfo (its bounds).
template <const Rect& (*Of)(PyObject*)>
PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Of is a template argument and not a runtime one, so each instantiation is an ordinary function
  // that fits in a method table. For MonitorInfo it is monitor_bounds, so the test is against the
  // full bounds of the display and not its work area.
  PyObject* a[1];
  if (!bind_args("contains", {required("point")}, args, nargs, kw, a)) return nullptr;
  Point p;
  // A failed conversion returns null to Python as an error; it is not treated as a point outside
  // the rectangle.
  if (!to_point(a[0], p)) return nullptr;
  return PyBool_FromLong(Of(self).contains(p));
}

PyObject* rect_as_tuple(PyObject* self, PyObject*) { return rect_tuple(rect_of(self)); }

// CPython reads the text up to the "--" line as the signature shown by inspect and help, so the
// name and parameters there have to be kept in step with the code by hand. The kFastKw flag has to
// go with the argument array, count and keyword form that contains takes; as_tuple uses
// METH_NOARGS and gets a null second argument.
PyMethodDef kRectMethods[] = {
    {"as_tuple", rect_as_tuple, METH_NOARGS, "as_tuple($self)\n--\n\n"},
    {"contains", TDR_FASTCALL(contains<rect_of>), kFastKw, "contains($self, point)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Width and height are worked out on each read from the four edges, so they cannot drift from
// them. PyLong_FromLongLong is wide enough for the differences as well as the edges.
PyGetSetDef kRectGetSet[] = {
    {"left", [](PyObject* s, void*) { return PyLong_FromLongLong(rect_of(s).left); }, nullptr, nullptr, nullptr},
    {"top", [](PyObject* s, void*) { return PyLong_FromLongLong(rect_of(s).top); }, nullptr, nullptr, nullptr},
    {"right", [](PyObject* s, void*) { return PyLong_FromLongLong(rect_of(s).right); }, nullptr, nullptr, nullptr},
    {"bottom", [](PyObject* s, void*) { return PyLong_FromLongLong(rect_of(s).bottom); }, nullptr, nullptr, nullptr},
    {"width", [](PyObject* s, void*) { return PyLong_FromLongLong(rect_width(rect_of(s))); }, nullptr, nullptr,
     nullptr},
    {"height", [](PyObject* s, void*) { return PyLong_FromLongLong(rect_height(rect_of(s))); }, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* rect_repr(PyObject* self) {
  const Rect& r = rect_of(self);
  return repr_of("Rect(left=" + int_text(r.left) + ", top=" + int_text(r.top) + ", right=" + int_text(r.right) +
                 ", bottom=" + int_text(r.bottom) + ")");
}

PyType_Slot kRectSlots[] = {
    {Py_tp_doc, const_cast<char*>("Axis-aligned pixel rectangle in virtual-screen coordinates.\n\n"
                                  "Uses inclusive-left / exclusive-right / inclusive-top / exclusive-\n"
                                  "bottom (matches Windows `RECT`).")},
    {Py_tp_methods, kRectMethods},
    {Py_tp_getset, kRectGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(rect_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Rect>)},
    {0, nullptr},
};

// ---- MonitorInfo -------------------------------------------------------------

const MonitorInfo& monitor_of(PyObject* o) { return unbox<MonitorInfo>(o); }
const Rect& monitor_bounds(PyObject* o) { return monitor_of(o).bounds; }

// "L" stands for long long, which is what rect_width and rect_height return. Bounds of (-1920, 0,
// 0, 1080) give (1920, 1080): a display left of the origin has negative edges but a positive size.
PyObject* resolution_tuple(const MonitorInfo& m) {
  return Py_BuildValue("(LL)", rect_width(m.bounds), rect_height(m.bounds));
}

// Holds the same facts as the attributes, but rectangles become plain tuples here, where the
// bounds and work_area attributes give Rect objects. It takes the struct and not a Python object
// so that desktop_to_dict can use it on the monitors inside a DesktopInfo.
PyObject* monitor_dict(const MonitorInfo& m) {
  DictBuilder d;
  if (!d.ok()) return nullptr;
  // The || chain stops at the first failure, so no further value is built while a Python error is
  // pending, and the builder's Ref then drops the partial dict. The order of the calls is also the
  // order of the keys, since Python dicts keep insertion order.
  if (!d.set("id", text(m.id)) || !d.set("name", text(m.name)) || !d.set("bounds", rect_tuple(m.bounds)) ||
      !d.set("work_area", rect_tuple(m.work_area)) || !d.set("is_primary", PyBool_FromLong(m.is_primary)) ||
      !d.set("scale_factor", PyFloat_FromDouble(m.scale_factor)) || !d.set("resolution", resolution_tuple(m)) ||
      !d.set("dpi", PyFloat_FromDouble(m.dpi())))
    return nullptr;
  return d.release();
}

PyObject* monitor_to_dict(PyObject* self, PyObject*) { return monitor_dict(monitor_of(self)); }

PyMethodDef kMonitorMethods[] = {
    {"contains", TDR_FASTCALL(contains<monitor_bounds>), kFastKw, "contains($self, point)\n--\n\n"},
    {"to_dict", monitor_to_dict, METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The rectangle attributes box a copy on every read. Two reads of bounds therefore give two
// separate Rect objects, and a Rect stays valid after the MonitorInfo it came from is gone.
PyGetSetDef kMonitorGetSet[] = {
    {"id", [](PyObject* s, void*) { return text(monitor_of(s).id); }, nullptr, nullptr, nullptr},
    {"name", [](PyObject* s, void*) { return text(monitor_of(s).name); }, nullptr, nullptr, nullptr},
    {"bounds", [](PyObject* s, void*) { return wrap_rect(monitor_of(s).bounds); }, nullptr, nullptr, nullptr},
    {"work_area", [](PyObject* s, void*) { return wrap_rect(monitor_of(s).work_area); }, nullptr, nullptr, nullptr},
    {"is_primary", [](PyObject* s, void*) { return PyBool_FromLong(monitor_of(s).is_primary); }, nullptr, nullptr,
     nullptr},
    {"scale_factor", [](PyObject* s, void*) { return PyFloat_FromDouble(monitor_of(s).scale_factor); }, nullptr,
     nullptr, nullptr},
    {"dpi", [](PyObject* s, void*) { return PyFloat_FromDouble(monitor_of(s).dpi()); }, nullptr, nullptr, nullptr},
    {"resolution", [](PyObject* s, void*) { return resolution_tuple(monitor_of(s)); }, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The scale is printed through fmt_fixed with two places; the scale_factor attribute gives the
// stored number. The label reads primary, while the attribute is called is_primary.
PyObject* monitor_repr(PyObject* self) {
  const MonitorInfo& m = monitor_of(self);
  const Rect& b = m.bounds;
  return repr_of("MonitorInfo(id=" + fmt_quoted(m.id) + ", primary=" + bool_text(m.is_primary) + ", bounds=(" +
                 int_text(b.left) + ", " + int_text(b.top) + ", " + int_text(b.right) + ", " + int_text(b.bottom) +
                 "), scale=" + fmt_fixed(m.scale_factor, 2) + ")");
}

PyType_Slot kMonitorSlots[] = {
    {Py_tp_doc, const_cast<char*>("A single connected display in the virtual-screen coordinate system.\n\n"
                                  "See [`DesktopController.list_monitors`]. Bounds share the same\n"
                                  "coordinate space as icon positions.")},
    {Py_tp_methods, kMonitorMethods},
    {Py_tp_getset, kMonitorGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(monitor_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<MonitorInfo>)},
    {0, nullptr},
};

// ---- IconGrid ----------------------------------------------------------------

const IconGrid& grid_of(PyObject* o) { return unbox<IconGrid>(o); }

// An absent origin becomes None, which keeps it distinct from an origin at (0, 0).
PyObject* opt_point(const std::optional<Point>& p) {
  if (!p) Py_RETURN_NONE;
  return point_tuple(*p);
}

// As with monitors, this works on the struct so that it serves both IconGrid.to_dict and the grids
// nested in DesktopInfo.to_dict. Sizes and the work area come out as tuples, and capacity comes
// from the grid's own method and not from a stored field.
PyObject* grid_dict(const IconGrid& g) {
  DictBuilder d;
  if (!d.ok()) return nullptr;
  if (!d.set("monitor_id", text(g.monitor_id)) || !d.set("work_area", rect_tuple(g.work_area)) ||
      !d.set("icon_size", size_tuple(g.icon_size)) || !d.set("cell_size", size_tuple(g.cell_size)) ||
      !d.set("origin", opt_point(g.origin)) || !d.set("origin_inferred", PyBool_FromLong(g.origin_inferred)) ||
      !d.set("columns", PyLong_FromUnsignedLongLong(g.columns)) || !d.set("rows", PyLong_FromUnsignedLongLong(g.rows)) ||
      !d.set("capacity", PyLong_FromUnsignedLongLong(g.capacity())))
    return nullptr;
  return d.release();
}

PyObject* grid_to_dict(PyObject* self, PyObject*) { return grid_dict(grid_of(self)); }

PyMethodDef kGridMethods[] = {
    {"to_dict", grid_to_dict, METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGridGetSet[] = {
    {"monitor_id", [](PyObject* s, void*) { return text(grid_of(s).monitor_id); }, nullptr, nullptr, nullptr},
    {"work_area", [](PyObject* s, void*) { return wrap_rect(grid_of(s).work_area); }, nullptr, nullptr, nullptr},
    {"icon_size", [](PyObject* s, void*) { return size_tuple(grid_of(s).icon_size); }, nullptr, nullptr, nullptr},
    {"cell_size", [](PyObject* s, void*) { return size_tuple(grid_of(s).cell_size); }, nullptr, nullptr, nullptr},
    {"origin", [](PyObject* s, void*) { return opt_point(grid_of(s).origin); }, nullptr, nullptr, nullptr},
    {"origin_inferred", [](PyObject* s, void*) { return PyBool_FromLong(grid_of(s).origin_inferred); }, nullptr,
     nullptr, nullptr},
    {"columns", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(grid_of(s).columns); }, nullptr, nullptr,
     nullptr},
    {"rows", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(grid_of(s).rows); }, nullptr, nullptr, nullptr},
    {"capacity", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(grid_of(s).capacity()); }, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* grid_repr(PyObject* self) {
  const IconGrid& g = grid_of(self);
  // Written as Some(...) or None, so the line is meant for reading and cannot be evaluated as
  // Python.
  const std::string origin = g.origin ? "Some(" + point_text(*g.origin) + ")" : "None";
  return repr_of("IconGrid(monitor_id=" + fmt_quoted(g.monitor_id) + ", cell_size=(" + int_text(g.cell_size.w) +
                 ", " + int_text(g.cell_size.h) + "), origin=" + origin + ", columns=" + int_text(g.columns) +
                 ", rows=" + int_text(g.rows) + ")");
}

PyType_Slot kGridSlots[] = {
    {Py_tp_methods, kGridMethods},
    {Py_tp_getset, kGridGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(grid_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<IconGrid>)},
    {0, nullptr},
};

// ---- DesktopInfo -------------------------------------------------------------

const DesktopInfo& desktop_of(PyObject* o) { return unbox<DesktopInfo>(o); }

// Builds nested plain data: each entry under monitors and grids comes from the same function as
// that object's own to_dict, so a key added there shows up here too. If one entry fails, list_of
// returns null, set turns that into false, and the whole call fails.
PyObject* desktop_to_dict(PyObject* self, PyObject*) {
  const DesktopInfo& v = desktop_of(self);
  DictBuilder d;
  if (!d.ok()) return nullptr;
  if (!d.set("bounds", rect_tuple(v.bounds)) || !d.set("monitors", list_of(v.monitors, monitor_dict)) ||
      !d.set("grids", list_of(v.grids, grid_dict)))
    return nullptr;
  return d.release();
}

PyMethodDef kDesktopMethods[] = {
    {"to_dict", desktop_to_dict, METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Reading monitors or grids makes a new list and boxes a copy of each element every time. In a
// loop it is cheaper to read the attribute once and keep the list.
PyGetSetDef kDesktopGetSet[] = {
    {"bounds", [](PyObject* s, void*) { return wrap_rect(desktop_of(s).bounds); }, nullptr, nullptr, nullptr},
    {"monitors", [](PyObject* s, void*) { return list_of(desktop_of(s).monitors, wrap_monitor_info); }, nullptr,
     nullptr, nullptr},
    {"grids", [](PyObject* s, void*) { return list_of(desktop_of(s).grids, wrap_icon_grid); }, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* desktop_repr(PyObject* self) {
  const DesktopInfo& v = desktop_of(self);
  return repr_of("DesktopInfo(monitors=" + std::to_string(v.monitors.size()) +
                 ", grids=" + std::to_string(v.grids.size()) + ")");
}

PyType_Slot kDesktopSlots[] = {
    {Py_tp_methods, kDesktopMethods},
    {Py_tp_getset, kDesktopGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(desktop_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<DesktopInfo>)},
    {0, nullptr},
};

// ---- FinishReason ------------------------------------------------------------

const FinishReason& reason_of(PyObject* o) { return unbox<FinishReason>(o); }

// The strings are the values by which str_enum is asked for a FinishReasonKind member, so they
// have to match that enum. The switch has no default, which lets compilers warn when a new kind is
// added without a case. The return after it covers a number outside the listed kinds.
const char* kind_value(FinishReason::Kind k) {
  switch (k) {
    case FinishReason::Kind::Completed: return "completed";
    case FinishReason::Kind::Stopped: return "stopped";
    case FinishReason::Kind::Error: return "error";
  }
  return "error";
}

// A two-way choice: every mode other than TeleportToTarget prints as LeaveInPlace, so a third mode
// would need its own branch here.
const char* stop_mode_text(engine::StopMode m) {
  return m == engine::StopMode::TeleportToTarget ? "TeleportToTarget" : "LeaveInPlace";
}

PyGetSetDef kReasonGetSet[] = {
    {"kind", [](PyObject* s, void*) { return str_enum("FinishReasonKind", kind_value(reason_of(s).kind)); },
     nullptr, nullptr, nullptr},
    {"message",
     [](PyObject* s, void*) -> PyObject* {
       const FinishReason& r = reason_of(s);
       // The kind decides whether the message is shown at all. An error with an empty message
       // still gives a string, so None here means that the animation did not end in an error.
       if (r.kind != FinishReason::Kind::Error) Py_RETURN_NONE;
       return text(r.message);
     },
     nullptr, nullptr, nullptr},
    {"stop_mode",
     [](PyObject* s, void*) -> PyObject* {
       const FinishReason& r = reason_of(s);
       // The stop mode only means something for a stopped animation. For the other kinds Python
       // gets None and not whatever value the field holds.
       if (r.kind != FinishReason::Kind::Stopped) Py_RETURN_NONE;
       // The member is looked up by the enumerator's number, so the numbering of StopMode in C++
       // must agree with the one enum_member works from.
       return enum_member(EnumClass::StopMode, static_cast<std::uint8_t>(r.stop_mode));
     },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* reason_repr(PyObject* self) {
  const FinishReason& r = reason_of(self);
  switch (r.kind) {
    case FinishReason::Kind::Completed: return repr_of("FinishReason(kind='completed')");
    case FinishReason::Kind::Stopped:
      // The first literal is wrapped in std::string because stop_mode_text returns a char pointer,
      // and a literal plus a char pointer does not compile.
      return repr_of(std::string("FinishReason(kind='stopped', stop_mode=Some(") + stop_mode_text(r.stop_mode) +
                     "))");
    // Leaves the switch for the shared return below, so a kind outside the list is also printed as
    // an error, the same answer kind_value gives.
    case FinishReason::Kind::Error: break;
  }
  return repr_of("FinishReason(kind='error', message=" + fmt_quoted(r.message) + ")");
}

PyType_Slot kReasonSlots[] = {
    {Py_tp_doc, const_cast<char*>("Why an animation ended.\n\n"
                                  "`kind` is a string-compatible `FinishReasonKind` member.\n"
                                  "For `\"stopped\"`, `stop_mode` carries the requested [`StopMode`].\n"
                                  "For `\"error\"`, `message` carries a human-readable description.")},
    {Py_tp_getset, kReasonGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(reason_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<FinishReason>)},
    {0, nullptr},
};

// ---- FinalCommitOutcome ------------------------------------------------------

const FinalCommitOutcome& commit_of(PyObject* o) { return unbox<FinalCommitOutcome>(o); }

// Both id lists are copied into new Python lists on each read, so appending to or sorting one
// leaves the stored outcome as it was.
PyGetSetDef kCommitGetSet[] = {
    {"moved_ids", [](PyObject* s, void*) { return text_list(commit_of(s).moved_ids); }, nullptr, nullptr, nullptr},
    {"missing_ids", [](PyObject* s, void*) { return text_list(commit_of(s).missing_ids); }, nullptr, nullptr,
     nullptr},
    {"auto_arranged", [](PyObject* s, void*) { return PyBool_FromLong(commit_of(s).auto_arranged); }, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Prints the number of ids and not the ids themselves: one moved and two missing give "moved_ids=1
// confirmed, missing_ids=2". The auto_arranged flag is not part of the text.
PyObject* commit_repr(PyObject* self) {
  const FinalCommitOutcome& c = commit_of(self);
  return repr_of("FinalCommitOutcome(moved_ids=" + std::to_string(c.moved_ids.size()) +
                 " confirmed, missing_ids=" + std::to_string(c.missing_ids.size()) + ")");
}

PyType_Slot kCommitSlots[] = {
    {Py_tp_doc, const_cast<char*>("Outcome of the Shell-side final commit of an animation.\n\n"
                                  "`moved_ids` is a confirmation signal, not a census: the Shell is no\n"
                                  "longer checked once one icon is seen to land, so a successful commit\n"
                                  "usually lists a single id (and the fallback path lists none).\n"
                                  "`missing_ids` is complete: every id the Shell could not resolve.\n"
                                  "`auto_arranged` is true when the desktop keeps its icons arranged\n"
                                  "(FWF_AUTOARRANGE): Explorer put them back in order.")},
    {Py_tp_getset, kCommitGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(commit_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<FinalCommitOutcome>)},
    {0, nullptr},
};

// ---- IconAnimationState ------------------------------------------------------

const IconAnimationState& state_of(PyObject* o) { return unbox<IconAnimationState>(o); }

PyGetSetDef kStateGetSet[] = {
    {"id", [](PyObject* s, void*) { return text(state_of(s).id); }, nullptr, nullptr, nullptr},
    {"origin", [](PyObject* s, void*) { return point_tuple(state_of(s).origin); }, nullptr, nullptr, nullptr},
    {"current", [](PyObject* s, void*) { return point_tuple(state_of(s).current); }, nullptr, nullptr, nullptr},
    {"target", [](PyObject* s, void*) { return point_tuple(state_of(s).target); }, nullptr, nullptr, nullptr},
    {"t", [](PyObject* s, void*) { return PyFloat_FromDouble(state_of(s).t); }, nullptr,
     "Normalized time in `[0, 1]` for this icon.", nullptr},
    {"is_final", [](PyObject* s, void*) { return PyBool_FromLong(state_of(s).is_final); }, nullptr,
     "`True` after the engine's final commit for this icon.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Origin and target are left out, and t goes through fmt_fixed with three places. Code that needs
// the exact time should read the t attribute and not parse this text.
PyObject* state_repr(PyObject* self) {
  const IconAnimationState& v = state_of(self);
  return repr_of("IconAnimationState(id=" + fmt_quoted(v.id) + ", current=" + point_text(v.current) +
                 ", t=" + fmt_fixed(v.t, 3) + ", final=" + bool_text(v.is_final) + ")");
}

PyType_Slot kStateSlots[] = {
    {Py_tp_doc, const_cast<char*>("Per-icon animation state captured by [`AnimationHandle.snapshot`].")},
    {Py_tp_getset, kStateGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(state_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<IconAnimationState>)},
    {0, nullptr},
};

// ---- TickContext and StartContext --------------------------------------------

const TickContext& tick_of(PyObject* o) { return unbox<TickContext>(o); }
const StartContext& start_of(PyObject* o) { return unbox<StartContext>(o); }

PyGetSetDef kTickGetSet[] = {
    {"elapsed_seconds", [](PyObject* s, void*) { return PyFloat_FromDouble(tick_of(s).elapsed_seconds); }, nullptr,
     "Wall-clock seconds since the animation started.", nullptr},
    {"progress", [](PyObject* s, void*) { return PyFloat_FromDouble(tick_of(s).progress); }, nullptr,
     "Global progress in `[0, 1]`.", nullptr},
    {"active_icons", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(tick_of(s).active_icons); },
     nullptr, "Number of icons still moving.", nullptr},
    {"finalized_icons", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(tick_of(s).finalized_icons); },
     nullptr, "Number of icons that have reached their target.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both floating-point values are cut to three places for display; the two counts are printed in
// full.
PyObject* tick_repr(PyObject* self) {
  const TickContext& v = tick_of(self);
  return repr_of("TickContext(elapsed_seconds=" + fmt_fixed(v.elapsed_seconds, 3) +
                 ", progress=" + fmt_fixed(v.progress, 3) + ", active_icons=" + std::to_string(v.active_icons) +
                 ", finalized_icons=" + std::to_string(v.finalized_icons) + ")");
}

PyType_Slot kTickSlots[] = {
    {Py_tp_doc, const_cast<char*>("Argument passed to `on_tick` callbacks.")},
    {Py_tp_getset, kTickGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(tick_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<TickContext>)},
    {0, nullptr},
};

PyGetSetDef kStartGetSet[] = {
    {"total_icons", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(start_of(s).total_icons); },
     nullptr, nullptr, nullptr},
    {"missing_icons", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(start_of(s).missing_icons); },
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* start_repr(PyObject* self) {
  const StartContext& v = start_of(self);
  return repr_of("StartContext(total_icons=" + std::to_string(v.total_icons) +
                 ", missing_icons=" + std::to_string(v.missing_icons) + ")");
}

PyType_Slot kStartSlots[] = {
    {Py_tp_doc, const_cast<char*>("Argument passed to `on_start` callbacks.")},
    {Py_tp_getset, kStartGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(start_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<StartContext>)},
    {0, nullptr},
};

// ---- AnimationOptions --------------------------------------------------------

// A constructor argument converted with the "while processing" note; absent
// arguments keep the default already in `out`.
template <class T, class Fn>
bool ctor_arg(const char* name, PyObject* o, T& out, Fn&& convert) {
  // Null means that the argument was not passed. An explicit None is not null and goes to the
  // converter, so unlike in ctor_opt_arg it does not stand for the default.
  if (!o) return true;
  return convert_arg(name, [&] { return convert(o, out); });
}

template <class T, class Fn>
bool ctor_opt_arg(const char* name, PyObject* o, std::optional<T>& out, Fn&& convert) {
  // Omitted and None are treated alike, and neither touches out. None therefore keeps a default
  // already stored there; it does not clear it.
  if (!o || o == Py_None) return true;
  return convert_arg(name, [&] {
    // The conversion fills a local first, and out is assigned only when it worked, so a failed
    // conversion never leaves a half-written value in the optional. This needs T to be default
    // constructible.
    T v;
    if (!convert(o, v)) return false;
    out = std::move(v);
    return true;
  });
}

// Parses everything as bare objects first and converts afterwards, so that each conversion error
// can name its argument. The first bad argument in the order of kNames is the one reported.
PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"tick_hz",     "position_tolerance_px", "before_flags",
                                 "after_flags", "force_fallback",        "draw_labels",
                                 "draw_shortcut_overlay", "draw_shield_overlay", "snap_to_grid", nullptr};
  // Zeroed because PyArg_ParseTupleAndKeywords leaves the slots of omitted arguments alone, and
  // ctor_arg relies on null to detect them. The pointers it does store are borrowed from args and
  // kwargs, so they need no decref.
  PyObject* a[9] = {};
  // The format, kNames and the array go together by position: eight arguments that may be
  // positional or named, then "$", then snap_to_grid, which must be named. A new option has to be
  // added in all three places and in the conversions below, and the signature in the type's doc
  // text must follow.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOO$O:AnimationOptions", const_cast<char**>(kNames), &a[0],
                                   &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7], &a[8]))
    return nullptr;
  // The struct starts with its own defaults, and only the arguments that were given overwrite
  // them. The defaults written in the doc text are a copy of those values and must be kept equal
  // to them.
  AnimationOptions o;
  if (!ctor_opt_arg(kNames[0], a[0], o.tick_hz, to_u32) ||
      !ctor_opt_arg(kNames[1], a[1], o.position_tolerance_px, to_i32) ||
      !ctor_opt_arg(kNames[2], a[2], o.before_flags, to_folder_flag_op) ||
      !ctor_opt_arg(kNames[3], a[3], o.after_flags, to_folder_flag_op) ||
      !ctor_arg(kNames[4], a[4], o.force_fallback, to_bool) || !ctor_arg(kNames[5], a[5], o.draw_labels, to_bool) ||
      !ctor_arg(kNames[6], a[6], o.draw_shortcut_overlay, to_bool) ||
      !ctor_arg(kNames[7], a[7], o.draw_shield_overlay, to_bool) ||
      !ctor_arg(kNames[8], a[8], o.snap_to_grid, to_bool))
    return nullptr;
  return box_new(type, std::move(o));
}

const AnimationOptions& options_of(PyObject* o) { return unbox<AnimationOptions>(o); }

// Widening to long long lets one helper serve both optional fields: every unsigned 32-bit tick_hz
// fits, and so does a negative 32-bit position_tolerance_px.
template <class T>
PyObject* opt_int(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLongLong(static_cast<long long>(*v));
}

// A tick_hz of 60 prints as Some(60) and an unset one as None.
template <class T>
std::string opt_int_text(const std::optional<T>& v) {
  return v ? "Some(" + int_text(static_cast<long long>(*v)) + ")" : "None";
}

// The flag operations given as before_flags and after_flags have no attribute here and do not
// appear in the repr. From this table Python can read back only the numbers and switches.
PyGetSetDef kOptionsGetSet[] = {
    {"tick_hz", [](PyObject* s, void*) { return opt_int(options_of(s).tick_hz); }, nullptr, nullptr, nullptr},
    {"position_tolerance_px", [](PyObject* s, void*) { return opt_int(options_of(s).position_tolerance_px); },
     nullptr, nullptr, nullptr},
    {"force_fallback", [](PyObject* s, void*) { return PyBool_FromLong(options_of(s).force_fallback); }, nullptr,
     nullptr, nullptr},
    {"draw_labels", [](PyObject* s, void*) { return PyBool_FromLong(options_of(s).draw_labels); }, nullptr, nullptr,
     nullptr},
    {"draw_shortcut_overlay", [](PyObject* s, void*) { return PyBool_FromLong(options_of(s).draw_shortcut_overlay); },
     nullptr, nullptr, nullptr},
    {"draw_shield_overlay", [](PyObject* s, void*) { return PyBool_FromLong(options_of(s).draw_shield_overlay); },
     nullptr, nullptr, nullptr},
    {"snap_to_grid", [](PyObject* s, void*) { return PyBool_FromLong(options_of(s).snap_to_grid); }, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* options_repr(PyObject* self) {
  const AnimationOptions& o = options_of(self);
  return repr_of("AnimationOptions(tick_hz=" + opt_int_text(o.tick_hz) +
                 ", position_tolerance_px=" + opt_int_text(o.position_tolerance_px) +
                 ", force_fallback=" + bool_text(o.force_fallback) + ", draw_labels=" + bool_text(o.draw_labels) +
                 ", draw_shortcut_overlay=" + bool_text(o.draw_shortcut_overlay) +
                 ", draw_shield_overlay=" + bool_text(o.draw_shield_overlay) +
                 ", snap_to_grid=" + bool_text(o.snap_to_grid) + ")");
}

// The doc text has to start with the class name and its parameter list, followed by the "--" line,
// for CPython to split it into signature and description. Py_tp_new is present here, unlike in the
// tables above, and goes with the true passed to make.
PyType_Slot kOptionsSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "AnimationOptions(tick_hz=None, position_tolerance_px=None, before_flags=None, "
                    "after_flags=None, force_fallback=False, draw_labels=True, draw_shortcut_overlay=True, "
                    "draw_shield_overlay=True, *, snap_to_grid=False)\n--\n\n"
                    "Global animation options.\n\n"
                    "All fields are optional; pass `None` (or omit) to keep the engine\n"
                    "default. Also accepted as a plain dict at [`DesktopController.animate`].")},
    {Py_tp_new, reinterpret_cast<void*>(options_new)},
    {Py_tp_getset, kOptionsGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(options_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<AnimationOptions>)},
    {0, nullptr},
};

// ---- IconAnimationSpec -------------------------------------------------------

template <class T>
auto instance_of(PyTypeObject*& type, const char* class_name) {
  // The type pointer is captured by reference, so the lambda refers to the global itself and reads
  // its value when it runs. The type test must come first, because unbox is told the type by its
  // template argument.
  return [&type, class_name](PyObject* o, T& out) {
    if (!check_instance(o, type, class_name)) return false;
    // Copies the value out of the box, so the finished record does not depend on the Python object
    // that was passed in.
    out = unbox<T>(o);
    return true;
  };
}

PyObject* spec_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"id", "target", "duration", "curve", "curve_y", "effect", nullptr};
  // The first four need no initial value because a successful parse has set them. The two optional
  // ones must start as null, since the parser does not touch them when they are left out.
  PyObject *id, *target, *duration, *curve, *curve_y = nullptr, *effect = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O$O:IconAnimationSpec", const_cast<char**>(kNames), &id,
                                   &target, &duration, &curve, &curve_y, &effect))
    return nullptr;
  IconAnimationSpec s;
  // Kept apart from s.curve_y so that a curve_y that was left out or None can still be told from
  // one that was given; after the conversions that difference decides the value.
  std::optional<motion::Curve> y;
  if (!ctor_arg("id", id, s.id, to_icon_id) || !ctor_arg("target", target, s.target, to_point) ||
      !ctor_arg("duration", duration, s.duration, instance_of<motion::Duration>(g_duration_type, "Duration")) ||
      !ctor_arg("curve", curve, s.curve_x, instance_of<motion::Curve>(g_curve_type, "Curve")) ||
      !ctor_opt_arg("curve_y", curve_y, y, instance_of<motion::Curve>(g_curve_type, "Curve")) ||
      !ctor_opt_arg("effect", effect, s.effect, instance_of<effects::Effect>(g_effect_type, "Effect")))
    return nullptr;
  // Without a separate y curve both axes use the same one. This must come after the conversions,
  // because it copies curve_x. The spec always stores two full curves, so whoever reads it needs
  // no fallback of its own.
  s.curve_y = y ? std::move(*y) : s.curve_x;
  return box_new(type, std::move(s));
}

const IconAnimationSpec& spec_of(PyObject* o) { return unbox<IconAnimationSpec>(o); }

// Only the id and target can be read back from Python; duration, curves and effect stay on the C++
// side. The repr is limited to the same two.
PyGetSetDef kSpecGetSet[] = {
    {"id", [](PyObject* s, void*) { return text(spec_of(s).id); }, nullptr, nullptr, nullptr},
    {"target", [](PyObject* s, void*) { return point_tuple(spec_of(s).target); }, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* spec_repr(PyObject* self) {
  const IconAnimationSpec& s = spec_of(self);
  return repr_of("IconAnimationSpec(id=" + fmt_quoted(s.id) + ", target=" + point_text(s.target) + ")");
}

// The parameter list here repeats the one in the type's doc text below and the format in spec_new.
// The three are not linked by the compiler, so a changed argument must be edited in each.
PyMethodDef kSpecMethods[] = {
    TDR_INIT_DOC("$self, /, id, target, duration, curve, curve_y=None, *, effect=None",
                 "Build a spec with a single curve applied to both axes."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSpecSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "IconAnimationSpec(id, target, duration, curve, curve_y=None, *, effect=None)\n--\n\n"
                    "Per-icon animation description.\n\n"
                    "May be constructed programmatically or, when passed to\n"
                    "[`DesktopController.animate`], as a plain dict with keys `id`,\n"
                    "`target`, `duration`, `curve_x` / `curve_y` (or `curve` for both axes).")},
    {Py_tp_new, reinterpret_cast<void*>(spec_new)},
    {Py_tp_methods, kSpecMethods},
    {Py_tp_getset, kSpecGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(spec_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<IconAnimationSpec>)},
    {0, nullptr},
};

// ---- Canvas ------------------------------------------------------------------

PyObject* canvas_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Width and height are required and may be positional; dpi_scale and icon_size come after "$"
  // and must be named. When they are left out, the values that a new Canvas starts with remain.
  static const char* kNames[] = {"width", "height", "dpi_scale", "icon_size", nullptr};
  PyObject *width, *height, *dpi_scale = nullptr, *icon_size = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OO:Canvas", const_cast<char**>(kNames), &width, &height,
                                   &dpi_scale, &icon_size))
    return nullptr;
  Canvas c;
  // These conversions judge each argument alone, for its type and its range. Whether the values
  // make an acceptable canvas is decided by the check that follows, which needs all four in place.
  if (!ctor_arg("width", width, c.width, to_u32) || !ctor_arg("height", height, c.height, to_u32) ||
      !ctor_arg("dpi_scale", dpi_scale, c.dpi_scale, to_f32) || !ctor_arg("icon_size", icon_size, c.icon_size, to_u32))
    return nullptr;
  // The rule the worker applies again when a scene is prepared.
  if (auto ok = engine::check_canvas(c); !ok) return raise(ok.error());
  return box_new(type, c);
}

PyGetSetDef kCanvasGetSet[] = {
    {"width", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(canvas_of(s).width); }, nullptr, nullptr,
     nullptr},
    {"height", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(canvas_of(s).height); }, nullptr, nullptr,
     nullptr},
    {"dpi_scale", [](PyObject* s, void*) { return PyFloat_FromDouble(canvas_of(s).dpi_scale); }, nullptr, nullptr,
     nullptr},
    {"icon_size", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(canvas_of(s).icon_size); }, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no repr slot, so a Canvas prints with the default text that Python gives to objects.
PyType_Slot kCanvasSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Canvas(width, height, *, dpi_scale=1.0, icon_size=48)\n--\n\n"
                    "Off-screen dimensions in physical pixels; icon_size is the baseline DIP slot size.")},
    {Py_tp_new, reinterpret_cast<void*>(canvas_new)},
    {Py_tp_getset, kCanvasGetSet},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Canvas>)},
    {0, nullptr},
};

// ---- creation ----------------------------------------------------------------

bool make(PyTypeObject*& slot, const char* name, int basicsize, bool constructible, PyType_Slot* slots) {
  // Makes repeated calls harmless: a type that already exists is kept, and so are the objects made
  // from it. Replacing it would leave older objects with a type that no longer matches the global.
  if (slot) return true;
  // The base-type flag is not set, so Python code cannot subclass any of these records.
  unsigned flags = Py_TPFLAGS_DEFAULT;
  // Without this flag a type that has no new function would inherit the one from object, and
  // calling it from Python would give a box whose C++ value was never constructed. With it, the
  // call raises TypeError.
  if (!constructible) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{name, basicsize, 0, flags, slots};
  // On failure the slot stays null and the Python error stays set, so a later call tries this type
  // again.
  slot = make_type(&spec);
  return slot != nullptr;
}

}  // namespace

// The && chain stops at the first type that cannot be made and returns false with that error
// pending; types made before it stay in their globals. In each line the pointer, the Box size and
// the slot table must belong to the same struct. The flag is true just for the three types whose
// table has Py_tp_new.
bool create_record_types() {
  return make(g_icon_snapshot_type, "tandril.IconSnapshot", sizeof(Box<IconSnapshot>), false, kIconSlots) &&
         make(g_rect_type, "tandril.Rect", sizeof(Box<Rect>), false, kRectSlots) &&
         make(g_monitor_info_type, "tandril.MonitorInfo", sizeof(Box<MonitorInfo>), false, kMonitorSlots) &&
         make(g_icon_grid_type, "tandril.IconGrid", sizeof(Box<IconGrid>), false, kGridSlots) &&
         make(g_desktop_info_type, "tandril.DesktopInfo", sizeof(Box<DesktopInfo>), false, kDesktopSlots) &&
         make(g_finish_reason_type, "tandril.FinishReason", sizeof(Box<FinishReason>), false, kReasonSlots) &&
         make(g_final_commit_outcome_type, "tandril.FinalCommitOutcome", sizeof(Box<FinalCommitOutcome>), false,
              kCommitSlots) &&
         make(g_icon_animation_state_type, "tandril.IconAnimationState", sizeof(Box<IconAnimationState>), false,
              kStateSlots) &&
         make(g_tick_context_type, "tandril.TickContext", sizeof(Box<TickContext>), false, kTickSlots) &&
         make(g_start_context_type, "tandril.StartContext", sizeof(Box<StartContext>), false, kStartSlots) &&
         make(g_animation_options_type, "tandril.AnimationOptions", sizeof(Box<AnimationOptions>), true,
              kOptionsSlots) &&
         make(g_icon_animation_spec_type, "tandril.IconAnimationSpec", sizeof(Box<IconAnimationSpec>), true,
              kSpecSlots) &&
         make(g_canvas_type, "tandril.Canvas", sizeof(Box<Canvas>), true, kCanvasSlots);
}

}  // namespace tdr::py
