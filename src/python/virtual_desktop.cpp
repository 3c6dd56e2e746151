// VirtualDesktop: the simulated Windows desktop, from Python. Describe one
// (or take the sample), script its faults, read its state, and drive it with
// the DesktopController that controller() returns.

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/virtual/live_counts.hpp"
#include "platform/virtual/shell/virtual_desktop.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/types.hpp"
#include "windows/windows_backend.hpp"

namespace tdr::py {

// Turns Python calls into operations on a simulated desktop that each Python object holds through
// a shared_ptr. Arguments pass through the to_* converters into platform values before the desktop
// is touched, and results come back as plain dicts, tuples, lists and numbers built from the
// desktop's state. Construction starts from the sample description and replaces the parts the
// caller gave. The controller method hands the same shared desktop to a backend, so what a
// controller drives and what these methods read or disturb is one state.
// create_virtual_desktop_types has to succeed before an instance can be made.
PyTypeObject* g_virtual_desktop_type = nullptr;

namespace {

namespace vd = platform::virtual_desktop;
using DesktopPtr = std::shared_ptr<vd::VirtualDesktop>;

// Unboxes the shared_ptr and dereferences it. No type check happens here: Python's method and
// attribute descriptors have already checked `self`. The reference is good only while `self` is
// alive, which the caller's own reference ensures for the length of a call.
vd::VirtualDesktop& desk_of(PyObject* self) { return *unbox<DesktopPtr>(self); }

// ---- conversions ----------------------------------------------------------------

// Text as the platform holds it: UTF-16 units, lone surrogates kept.
bool to_utf16(PyObject* o, std::u16string& out) {
  // Checked first because the encoder below is meant for str alone, and this message names the
  // type that was passed.
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(o)->tp_name);
    return false;
  }
  // Naming the byte order in the codec keeps Python from writing a byte order mark, so the bytes
  // are exactly the text's units. Without "surrogatepass" a lone surrogate would raise instead of
  // being kept.
  Ref bytes(PyUnicode_AsEncodedString(o, "utf-16-le", "surrogatepass"));
  if (!bytes) return false;
  // Two bytes make one unit, and a character beyond U+FFFF takes two units. "A" followed by one
  // emoji encodes to 6 bytes, so n is 3 although Python counts 2 characters. Empty text gives n =
  // 0 and an empty string.
  const Py_ssize_t n = PyBytes_GET_SIZE(bytes.get()) / 2;
  out.resize(static_cast<std::size_t>(n));
  std::memcpy(out.data(), PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(n) * 2);
  return true;
}

// The inverse of to_utf16: a name read from the desktop can be passed back to a method such as
// remove_icons unchanged, lone surrogates included. Returns a new reference, or null with an
// exception set.
PyObject* from_utf16(const std::u16string& s) {
  // A fixed order also stops the decoder from looking for a byte order mark; with 0 here, a
  // leading U+FEFF in a name would be swallowed as a mark.
  int order = -1;  // little-endian units
  return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(s.data()), static_cast<Py_ssize_t>(s.size() * 2),
                               "surrogatepass", &order);
}

// (left, top, right, bottom) or anything with those four attributes (Rect).
bool to_rect(PyObject* o, platform::RECT& out) {
  // Values gather here and reach `out` only after all four have converted, so a failure leaves the
  // caller's rectangle as it was.
  std::int32_t v[4];
  static const char* kNames[] = {"left", "top", "right", "bottom"};
  // Tuples and lists are read by position, and this covers their subclasses, such as named tuples.
  // Other objects take the attribute branch, so a general iterable is not accepted as a rectangle.
  if (PyTuple_Check(o) || PyList_Check(o)) {
    if (PySequence_Size(o) != 4) {
      PyErr_SetString(PyExc_ValueError, "a rectangle is (left, top, right, bottom)");
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      // PySequence_GetItem returns a new reference, which Ref drops at the end of each pass. A
      // null item and a failed conversion both leave their own exception set, so returning false
      // is enough.
      Ref item(PySequence_GetItem(o, i));
      if (!item || !to_i32(item.get(), v[i])) return false;
    }
  } else {
    for (int i = 0; i < 4; ++i) {
      Ref item(PyObject_GetAttrString(o, kNames[i]));
      if (!item) {
        // The lookup's error would speak of a missing 'left', which says little to someone who
        // passed, say, an int. It is cleared and replaced by one that names the accepted forms and
        // the type received.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "expected a Rect or a (left, top, right, bottom) tuple, got %s",
                     Py_TYPE(o)->tp_name);
        return false;
      }
      if (!to_i32(item.get(), v[i])) return false;
    }
  }
  out = platform::RECT{v[0], v[1], v[2], v[3]};
  return true;
}

// Reads the keys of a description dict; unknown keys are refused so that a
// misspelt one is not silently ignored.
bool check_keys(PyObject* dict, const char* what, std::initializer_list<const char*> allowed) {
  // PyDict_Next below needs a real dict, so other mappings are refused here with the kind of entry
  // (`what`) in the message.
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "each %s is a dict, got %s", what, Py_TYPE(dict)->tp_name);
    return false;
  }
  // PyDict_Next lends `key` and `value` without giving references, so neither is released here.
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    bool known = false;
    // The PyUnicode_Check has to come first, since the comparison is defined for str objects only.
    // A key that is not a str therefore matches nothing and is reported as unknown.
    for (const char* a : allowed) known = known || (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, a) == 0);
    if (!known) {
      PyErr_Format(PyExc_ValueError, "unknown %s key %R", what, key);
      return false;
    }
  }
  return true;
}

// Fills one monitor from its dict. `index` is the entry's place in the list and supplies two
// defaults: the device name and which monitor is primary. Only 'bounds' is mandatory. A key that
// is present with the value None is not treated as absent; it goes to the converter like other
// values.
bool to_monitor(PyObject* o, std::size_t index, vd::MonitorSpec& out) {
  if (!check_keys(o, "monitor", {"name", "bounds", "work_area", "dpi", "primary"})) return false;
  // These are borrowed references, null for a key that is absent. The dict stays their owner, so
  // nothing is released on the returns below.
  PyObject* name = PyDict_GetItemString(o, "name");
  PyObject* bounds = PyDict_GetItemString(o, "bounds");
  PyObject* work = PyDict_GetItemString(o, "work_area");
  PyObject* dpi = PyDict_GetItemString(o, "dpi");
  PyObject* primary = PyDict_GetItemString(o, "primary");
  if (!bounds) {
    PyErr_SetString(PyExc_ValueError, "a monitor needs its 'bounds'");
    return false;
  }
  if (name) {
    if (!convert_arg("name", [&] { return to_utf16(name, out.device); })) return false;
  } else {
    // Device names count from 1 while `index` counts from 0, so the first unnamed monitor becomes
    // \\.\DISPLAY1. The text is pure ASCII, which is why copying it char by char into UTF-16 units
    // is correct.
    const std::string d = "\\\\.\\DISPLAY" + std::to_string(index + 1);
    out.device.assign(d.begin(), d.end());
  }
  if (!convert_arg("bounds", [&] { return to_rect(bounds, out.bounds); })) return false;
  // Has to follow the conversion of the bounds, because it copies them: without a 'work_area' the
  // whole monitor is usable, with no strip left for a taskbar.
  out.work_area = out.bounds;
  if (work && !convert_arg("work_area", [&] { return to_rect(work, out.work_area); })) return false;
  out.dpi = 96;
  if (dpi && !convert_arg("dpi", [&] { return to_u32(dpi, out.dpi); })) return false;
  // With no 'primary' key the first entry of the list is the primary monitor and later ones are
  // not.
  out.primary = index == 0;
  if (primary && !convert_arg("primary", [&] { return to_bool(primary, out.primary); })) return false;
  return true;
}

// Converts a whole list of monitor dicts, for the constructor and for change_display. The order
// matters, since to_monitor takes defaults from the position. An empty sequence is accepted here
// and gives an empty vector.
bool to_monitors(PyObject* o, std::vector<vd::MonitorSpec>& out) {
  // Gives back a list or tuple itself and copies other iterables into a list. `seq` must outlive
  // the loop, because the items taken from it are borrowed.
  Ref seq(PySequence_Fast(o, "monitors must be a sequence of dicts"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // The constructor passes in the sample's monitors. Clearing them makes the caller's list a
  // replacement rather than an addition.
  out.clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    vd::MonitorSpec m;
    if (!to_monitor(PySequence_Fast_GET_ITEM(seq.get(), i), static_cast<std::size_t>(i), m)) return false;
    out.push_back(std::move(m));
  }
  return true;
}

// Shared by to_items, which takes the three values from a dict, and add_icon, which takes them
// from its arguments. In both cases null means "not given".
bool to_item(PyObject* name, PyObject* path, PyObject* position, vd::ItemSpec& out) {
  if (!name) {
    PyErr_SetString(PyExc_ValueError, "an icon needs its 'name'");
    return false;
  }
  if (!convert_arg("name", [&] { return to_utf16(name, out.name); })) return false;
  // An absent path and None both leave this empty, the mark of a virtual item. An empty str is
  // different: it sets a path that has no characters.
  out.path.reset();
  if (path && path != Py_None) {
    std::u16string p;
    if (!convert_arg("path", [&] { return to_utf16(path, p); })) return false;
    out.path = std::move(p);
  }
  // Left at its default when no position was given. None is not a way to omit the position,
  // because it would reach to_point.
  motion::Point pt;
  if (position && !to_point(position, pt)) return false;
  out.position = platform::POINT{pt.x, pt.y};
  return true;
}

bool to_items(PyObject* o, std::vector<vd::ItemSpec>& out) {
  Ref seq(PySequence_Fast(o, "icons must be a sequence of dicts"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // As with the monitors, the sample's items are dropped so that the caller's list stands alone;
  // an empty list therefore makes a desktop without icons.
  out.clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* d = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!check_keys(d, "icon", {"name", "path", "position"})) return false;
    vd::ItemSpec item;
    if (!to_item(PyDict_GetItemString(d, "name"), PyDict_GetItemString(d, "path"),
                 PyDict_GetItemString(d, "position"), item)) {
      return false;
    }
    out.push_back(std::move(item));
  }
  return true;
}

// A new tuple in the order to_rect reads, so a rectangle from monitors() can be passed back to
// change_display.
PyObject* rect_tuple(const platform::RECT& r) { return Py_BuildValue("(iiii)", r.left, r.top, r.right, r.bottom); }

// Uses the same keys and value forms as to_monitor accepts, so the dicts from monitors() can be
// edited and given to change_display.
PyObject* monitor_dict(const vd::MonitorSpec& m) {
  Ref name(from_utf16(m.device));
  if (!name) return nullptr;
  // "N" takes over the reference of each new tuple, while "O" adds its own and leaves `name` to
  // its Ref. If rect_tuple fails, Py_BuildValue sees the null and returns null with that exception
  // still set.
  return Py_BuildValue("{s:O,s:N,s:N,s:I,s:O}", "name", name.get(), "bounds", rect_tuple(m.bounds), "work_area",
                       rect_tuple(m.work_area), "dpi", m.dpi, "primary", m.primary ? Py_True : Py_False);
}

// ---- construction ----------------------------------------------------------------

PyObject* virtual_desktop_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"monitors", "icons", "flags", "icon_size", "spacing", "dpi", nullptr};
  PyObject *monitors = nullptr, *icons = nullptr, *flags = nullptr, *icon_size = nullptr, *spacing = nullptr,
           *dpi = nullptr;
  // "|$" makes every argument optional and keyword-only. The parsed pointers are borrowed, and
  // those not given stay null, which is why they are all initialized above.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOO:VirtualDesktop", const_cast<char**>(kNames), &monitors,
                                   &icons, &flags, &icon_size, &spacing, &dpi)) {
    return nullptr;
  }
  // What is not described comes from the sample desktop.
  vd::DesktopSpec spec = vd::sample_desktop();
  // Null and None are handled alike, here and for the other keywords: the sample's part stays.
  if (monitors && monitors != Py_None && !convert_arg("monitors", [&] { return to_monitors(monitors, spec.monitors); }))
    return nullptr;
  if (icons && icons != Py_None && !convert_arg("icons", [&] { return to_items(icons, spec.items); })) return nullptr;
  if (flags && flags != Py_None && !convert_arg("flags", [&] { return to_u32(flags, spec.flags); })) return nullptr;
  if (icon_size && icon_size != Py_None) {
    std::int32_t size = 0;
    if (!convert_arg("icon_size", [&] { return to_i32(icon_size, size); })) return nullptr;
    spec.icon_size = size;
  }
  if (spacing && spacing != Py_None) {
    motion::Point s;
    if (!convert_arg("spacing", [&] {
          if (!to_point(spacing, s)) return false;
          // The spec stores each axis in 16 bits, and the casts below would wrap 65536 to 0, so
          // the range 0 to 65535 is enforced first. Doing it inside the lambda sends a range error
          // through convert_arg just like a conversion error.
          if (s.x < 0 || s.x > 0xFFFF || s.y < 0 || s.y > 0xFFFF) {
            PyErr_SetString(PyExc_ValueError, "spacing must fit in 16 bits per axis");
            return false;
          }
          return true;
        })) {
      return nullptr;
    }
    spec.spacing_x = static_cast<std::uint16_t>(s.x);
    spec.spacing_y = static_cast<std::uint16_t>(s.y);
  }
  if (dpi && dpi != Py_None) {
    std::uint32_t d = 0;
    if (!convert_arg("dpi", [&] { return to_u32(dpi, d); })) return nullptr;
    // Runs after the monitors are settled and so overrides their own values: monitors=[{'bounds':
    // ..., 'dpi': 144}] with dpi=192 ends up at 192. Without a 'monitors' argument it changes the
    // sample's monitors.
    for (vd::MonitorSpec& m : spec.monitors) m.dpi = d;
  }
  return box_new(type, vd::VirtualDesktop::create(std::move(spec)));
}

// Names the same boxed type as desk_of and the type spec. It gives up this object's share of the
// desktop; the desktop itself ends when the last shared_ptr to it goes.
void virtual_desktop_dealloc(PyObject* self) { box_dealloc<DesktopPtr>(self); }

PyObject* virtual_desktop_repr(PyObject* self) {
  const auto& d = desk_of(self);
  return PyUnicode_FromFormat("VirtualDesktop(icons=%zu, monitors=%zu)", d.items().size(), d.monitors().size());
}

// ---- state -------------------------------------------------------------------------

PyObject* controller(PyObject* self, PyObject*) {
  // Passes on the shared_ptr instead of the reference desk_of gives, so that the backend can share
  // ownership and not depend on this Python object staying alive. Each call builds a new backend
  // and a new controller over the same desktop.
  return new_desktop_controller(std::make_unique<windows::WindowsBackend>(unbox<DesktopPtr>(self)));
}

PyObject* icons(PyObject* self, PyObject*) {
  return list_of(desk_of(self).items(), [](vd::ItemState&& it) -> PyObject* {
    Ref name(from_utf16(it.name));
    // Both branches yield an owned reference, so the Ref can release it either way; None has to be
    // counted like the rest.
    Ref path(it.path ? from_utf16(*it.path) : Py_NewRef(Py_None));
    if (!name || !path) return nullptr;
    // Computed from name and path exactly as add_icon does, so the id that add_icon returned can
    // be found again in this list.
    const std::string id = windows::icon_id(it.name, it.path);
    return Py_BuildValue("{s:s,s:O,s:O,s:(ii)}", "id", id.c_str(), "name", name.get(), "path", path.get(),
                         "position", it.position.x, it.position.y);
  });
}

PyObject* monitors(PyObject* self, PyObject*) {
  return list_of(desk_of(self).monitors(), [](vd::MonitorSpec&& m) { return monitor_dict(m); });
}

PyObject* get_flags(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(desk_of(self).flags()); }

// Follows the setter protocol: 0 for success, -1 with an exception set for failure. The value is
// converted before the desktop is touched, so a bad one leaves the flags unchanged.
int set_flags(PyObject* self, PyObject* value, void*) {
  // Python calls the setter with a null value for `del desktop.flags`.
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "flags cannot be deleted");
    return -1;
  }
  std::uint32_t f = 0;
  if (!to_u32(value, f)) return -1;
  desk_of(self).set_flags(f);
  return 0;
}

PyObject* get_listview_visible(PyObject* self, void*) { return PyBool_FromLong(desk_of(self).listview_visible()); }
PyObject* get_icons_visible(PyObject* self, void*) { return PyBool_FromLong(desk_of(self).icons_visible()); }
PyObject* get_icon_size(PyObject* self, void*) { return PyLong_FromLongLong(desk_of(self).icon_size()); }
PyObject* get_spacing(PyObject* self, void*) {
  const auto [x, y] = desk_of(self).spacing();
  return Py_BuildValue("(ii)", x, y);
}

PyObject* get_listview_origin(PyObject* self, void*) {
  const platform::POINT o = desk_of(self).listview_origin();
  return Py_BuildValue("(ii)", o.x, o.y);
}

PyObject* calls(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("calls", {required("name")}, args, nargs, kw, a)) return nullptr;
  std::string name;
  if (!convert_arg("name", [&] { return to_str(a[0], name); })) return nullptr;
  return PyLong_FromUnsignedLongLong(desk_of(self).calls(name));
}

// Copies the data, so the result does not depend on the buffer's lifetime. An empty vector may
// have a null data(), which is fine: a null pointer with size 0 gives an empty bytes object.
PyObject* bytes_of(const void* data, std::size_t size) {
  return PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size));
}

// Builds the dict that draw_calls gives under 'inputs'. Buffers are copied out as raw bytes; the
// vertex attributes become a list of (location, offset, format) tuples.
PyObject* draw_inputs_dict(const vd::VirtualDesktop::DrawInputs& in) {
  PyObject* attributes = PyList_New(0);
  if (!attributes) return nullptr;
  for (const auto& a : in.attributes) {
    PyObject* t = Py_BuildValue("(III)", a.location, a.offset, a.format);
    // PyList_Append takes a reference of its own, unlike PyTuple_SET_ITEM, so `t` is released both
    // on failure and after success. Without that each tuple would leak.
    if (!t || PyList_Append(attributes, t) < 0) {
      Py_XDECREF(t);
      Py_DECREF(attributes);
      return nullptr;
    }
    Py_DECREF(t);
  }
  const auto code = [](const std::shared_ptr<const std::vector<std::uint32_t>>& c) {
    // Shader code is held as 32-bit words, so 5 words give 20 bytes. A draw without code for a
    // stage gives empty bytes rather than None.
    return c ? bytes_of(c->data(), c->size() * 4) : bytes_of("", 0);
  };
  const auto& b = in.blend;
  // The format string and the arguments must agree one for one, and nothing checks this at compile
  // time: "(II)" takes two values and "(IIIIIIII)" the eight blend words. A new key needs its
  // format unit and its argument at the same place. "N" hands over `attributes` and each bytes
  // object, so none of them is released here.
  return Py_BuildValue("{s:(II),s:I,s:(IIIIIIII),s:I,s:N,s:N,s:N,s:N,s:N,s:N,s:s,s:s,s:(II),s:N}", "target",
                       in.target_width,
                       in.target_height, "topology", in.topology, "blend", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                       b[7], "stride", in.stride, "attributes", attributes, "instance_data",
                       bytes_of(in.instance_data.data(), in.instance_data.size()), "canvas",
                       bytes_of(in.canvas.data(), in.canvas.size()), "values",
                       bytes_of(in.values.data(), in.values.size()), "vertex_code", code(in.vertex_code),
                       "pixel_code", code(in.pixel_code), "vertex_entry", in.vertex_entry.c_str(), "pixel_entry",
                       in.pixel_entry.c_str(), "texture_size", in.texture_width, in.texture_height, "texture",
                       bytes_of(in.texture.data(), in.texture.size()));
}

PyObject* draw_calls(PyObject* self, PyObject*) {
  return list_of(desk_of(self).draw_calls(), [](vd::VirtualDesktop::DrawCall&& c) -> PyObject* {
    // None stands for a draw whose inputs were not recorded. It gets a counted reference because
    // the "N" below takes one over in either case.
    PyObject* inputs = c.inputs ? draw_inputs_dict(*c.inputs) : Py_NewRef(Py_None);
    if (!inputs) return nullptr;
    return Py_BuildValue("{s:I,s:I,s:I,s:N}", "vertices", c.vertices, "instances", c.instances, "start_instance",
                         c.start_instance, "inputs", inputs);
  });
}

PyObject* keep_draw_inputs(PyObject* self, PyObject* on) {
  // Accepts any object by its truth value. The result is -1 when the object's own truth test
  // raises, and that exception is passed on.
  const int keep = PyObject_IsTrue(on);
  if (keep < 0) return nullptr;
  desk_of(self).keep_draw_inputs(keep != 0);
  Py_RETURN_NONE;
}

PyObject* broadcasts(PyObject* self, PyObject*) {
  return list_of(desk_of(self).broadcasts(), [](vd::Broadcast&& b) { return text(b.name); });
}

PyObject* live_objects(PyObject* self, PyObject*) {
  const vd::VirtualDesktop& d = desk_of(self);
  // The casts are needed because variadic arguments are read by their format: "L" reads a long
  // long and "n" a Py_ssize_t, whatever the counters return. The last two counts come from a free
  // function, not from `d`, and so are not tied to this desktop.
  return Py_BuildValue("{s:L,s:n,s:n,s:n,s:n,s:L,s:L}", "item_ids", static_cast<long long>(d.live_item_ids()),
                       "bitmaps", static_cast<Py_ssize_t>(d.live_bitmaps()), "icons",
                       static_cast<Py_ssize_t>(d.live_icons()), "dcs", static_cast<Py_ssize_t>(d.open_dcs()),
                       "windows", static_cast<Py_ssize_t>(d.live_windows()), "com_objects",
                       static_cast<long long>(vd::live_objects(vd::LiveKind::Com)), "textures",
                       static_cast<long long>(vd::live_objects(vd::LiveKind::Texture)));
}

// Registered as a static method, so there is no instance and the first parameter carries nothing
// useful.
PyObject* fault_calls(PyObject*, PyObject*) {
  const auto& names = vd::VirtualDesktop::fault_call_names();
  Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
    if (!s) return nullptr;
    // Takes over the reference to `s`. If a later string fails, the Ref drops the partly filled
    // tuple, whose empty slots are null and are skipped when it is freed.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), s);
  }
  return tuple.release();
}

PyObject* screen(PyObject* self, PyObject*) {
  vd::VirtualDesktop& desk = desk_of(self);
  // Drawing takes a while; the worker's Python callbacks may run meanwhile.
  vd::VirtualDesktop::Screen s = without_gil([&] { return desk.screen(); });
  // The pixels are moved into the frame and no bytes object is lent, so the frame's `pixels` makes
  // a fresh copy on each read. This relies on create_scene_types having made the CapturedFrame
  // class.
  return wrap_captured_frame(backend::CapturedFrame{std::move(s.pixels), s.width, s.height, 0.0});
}

// ---- changes and faults ------------------------------------------------------------------

PyObject* add_icon(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[3];
  if (!bind_args("add_icon", {required("name"), optional("path"), optional("position")}, args, nargs, kw, a))
    return nullptr;
  vd::ItemSpec item;
  if (!to_item(a[0], a[1], a[2], item)) return nullptr;
  // Has to come before add_item, since the move below leaves `item` without its name and path.
  const std::string id = windows::icon_id(item.name, item.path);
  desk_of(self).add_item(std::move(item));
  return PyUnicode_FromString(id.c_str());
}

PyObject* remove_icons(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("remove_icons", {required("name")}, args, nargs, kw, a)) return nullptr;
  std::u16string name;
  if (!convert_arg("name", [&] { return to_utf16(a[0], name); })) return nullptr;
  // Finding no item with the name is not turned into an error: the caller just gets the count.
  return PyLong_FromSize_t(desk_of(self).remove_items(name));
}

PyObject* select_icons(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!bind_args("select_icons", {required("name"), optional("selected")}, args, nargs, kw, a)) return nullptr;
  std::u16string name;
  bool selected = true;
  if (!convert_arg("name", [&] { return to_utf16(a[0], name); })) return nullptr;
  if (a[1] && !convert_arg("selected", [&] { return to_bool(a[1], selected); })) return nullptr;
  return PyLong_FromSize_t(desk_of(self).select_items(name, selected));
}

PyObject* selected_icons(PyObject* self, PyObject*) {
  return list_of(desk_of(self).selected_items(), [](std::u16string&& name) -> PyObject* { return from_utf16(name); });
}

PyObject* fail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[5];
  if (!bind_args("fail",
                 {required("call"), required("hresult"), kw_only("skip"), kw_only("times"), kw_only("description")},
                 args, nargs, kw, a)) {
    return nullptr;
  }
  vd::Fault f;
  if (!convert_arg("call", [&] { return to_str(a[0], f.call); })) return nullptr;
  // HRESULTs are written as unsigned hex (0x80004005) or as negative numbers.
  if (!convert_arg("hresult", [&] {
        long long v = PyLong_AsLongLong(a[1]);
        // -1 is both a valid value and the error return, so only a pending exception tells them
        // apart. Integers too large for a long long already fail here.
        if (v == -1 && PyErr_Occurred()) return false;
        // Admits both spellings of a 32-bit code, from -2147483648 to 4294967295. Going through
        // uint32_t makes them the same bits: 0x80004005 is 2147500037, and it and -2147467259 both
        // store the HRESULT -2147467259.
        if (v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) {
          PyErr_SetString(PyExc_OverflowError, "an HRESULT is 32 bits");
          return false;
        }
        f.hr = static_cast<platform::HRESULT>(static_cast<std::uint32_t>(v));
        return true;
      })) {
    return nullptr;
  }
  if (a[2] && !convert_arg("skip", [&] { return to_u32(a[2], f.skip); })) return nullptr;
  // None and an omitted argument both leave `times` unset, which means no limit. 0 is a number
  // like any other and is stored as such.
  if (a[3] && a[3] != Py_None) {
    std::uint32_t times = 0;
    if (!convert_arg("times", [&] { return to_u32(a[3], times); })) return nullptr;
    f.times = times;
  }
  if (a[4] && a[4] != Py_None) {
    std::u16string d;
    if (!convert_arg("description", [&] { return to_utf16(a[4], d); })) return nullptr;
    f.description = std::move(d);
  }
  // Copied because the fault is moved away in the next statement, while the error message still
  // needs the name.
  const std::string call = f.call;
  if (!desk_of(self).fail(std::move(f))) {
    PyErr_Format(PyExc_ValueError, "%s is not a platform call of the virtual desktop (see VirtualDesktop.fault_calls())",
                 call.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* clear_faults(PyObject* self, PyObject*) {
  desk_of(self).clear_faults();
  Py_RETURN_NONE;
}

PyObject* restart_explorer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("restart_explorer", {optional("register_after")}, args, nargs, kw, a)) return nullptr;
  double seconds = 0.3;
  if (a[0] && !convert_arg("register_after", [&] { return to_f64(a[0], seconds); })) return nullptr;
  // Written as a negated "in range" so that NaN is refused too, since comparisons with NaN are
  // false. It also bounds the value before the cast to an integer below.
  if (!(seconds >= 0.0 && seconds <= 60.0)) {
    PyErr_SetString(PyExc_ValueError, "register_after must be between 0 and 60 seconds");
    return nullptr;
  }
  // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0006 s becomes 1.1 and then 1
  // ms, while 0.0004 s becomes 0.9 and then 0. The default of 0.3 gives 300 ms.
  desk_of(self).restart_explorer(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0 + 0.5)));
  Py_RETURN_NONE;
}

PyObject* change_display(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("change_display", {required("monitors")}, args, nargs, kw, a)) return nullptr;
  // The list is converted in full before the desktop sees it, so one bad dict leaves the present
  // monitors in place. The defaults of to_monitor apply again, so an unnamed first monitor is
  // DISPLAY1 and primary.
  std::vector<vd::MonitorSpec> m;
  if (!convert_arg("monitors", [&] { return to_monitors(a[0], m); })) return nullptr;
  desk_of(self).change_display(std::move(m));
  Py_RETURN_NONE;
}

PyObject* change_dpi(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!bind_args("change_dpi", {required("monitor"), required("dpi")}, args, nargs, kw, a)) return nullptr;
  std::u16string device;
  std::uint32_t dpi = 0;
  if (!convert_arg("monitor", [&] { return to_utf16(a[0], device); }) ||
      !convert_arg("dpi", [&] { return to_u32(a[1], dpi); })) {
    return nullptr;
  }
  // The monitor is found by device name, as monitors() reports it. False means that no monitor has
  // the name; the error then shows the caller's own object.
  if (!desk_of(self).change_dpi(device, dpi)) {
    PyErr_Format(PyExc_ValueError, "no monitor named %R", a[0]);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* hang_listview(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("hang_listview", {optional("hung")}, args, nargs, kw, a)) return nullptr;
  bool hung = true;
  if (a[0] && !convert_arg("hung", [&] { return to_bool(a[0], hung); })) return nullptr;
  desk_of(self).hang_listview(hung);
  Py_RETURN_NONE;
}

// The current user's registry, as the backend reads and writes it: DWORD
// values only.
PyObject* registry_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!bind_args("registry_value", {required("key"), required("name")}, args, nargs, kw, a)) return nullptr;
  std::u16string key, name;
  if (!convert_arg("key", [&] { return to_utf16(a[0], key); }) ||
      !convert_arg("name", [&] { return to_utf16(a[1], name); })) {
    return nullptr;
  }
  const auto value = desk_of(self).registry_dword(key, name);
  // None means that there is no value; a stored 0 comes back as the number 0, so callers should
  // compare with None rather than test for truth.
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*value);
}

PyObject* set_registry_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[3];
  if (!bind_args("set_registry_value", {required("key"), required("name"), required("value")}, args, nargs, kw, a)) {
    return nullptr;
  }
  std::u16string key, name;
  // Stays empty when the caller passes None, and an empty optional asks for deletion. The argument
  // is required, so leaving it out raises an error instead of deleting the value.
  std::optional<std::uint32_t> value;
  if (!convert_arg("key", [&] { return to_utf16(a[0], key); }) ||
      !convert_arg("name", [&] { return to_utf16(a[1], name); })) {
    return nullptr;
  }
  if (a[2] != Py_None) {
    std::uint32_t v = 0;
    if (!convert_arg("value", [&] { return to_u32(a[2], v); })) return nullptr;
    value = v;
  }
  desk_of(self).set_registry_dword(key, name, value);
  Py_RETURN_NONE;
}

PyObject* timers(PyObject* self, PyObject*) {
  const vd::VirtualDesktop& d = desk_of(self);
  return Py_BuildValue("{s:n,s:I}", "open", static_cast<Py_ssize_t>(d.open_timers()), "period", d.timer_period());
}

PyObject* destroy_view_window(PyObject* self, PyObject*) {
  desk_of(self).destroy_view_window();
  Py_RETURN_NONE;
}

// The flag of each entry must match its function's signature: METH_NOARGS passes no argument,
// METH_O passes the one object itself, and kFastKw goes with TDR_FASTCALL for functions that use
// bind_args. The part of each doc string before "--" is what Python shows as the signature, so it
// has to be kept in step with the defaults in the code. The null entry ends the table.
PyMethodDef kMethods[] = {
    {"controller", controller, METH_NOARGS,
     "controller($self)\n--\n\n"
     "A new DesktopController bound to this desktop, with its own worker."},
    {"icons", icons, METH_NOARGS,
     "icons($self)\n--\n\n"
     "The desktop's items in enumeration order: dicts with 'id', 'name', 'path'\n"
     "(None for virtual items) and 'position', as Explorer holds it: in the desktop\n"
     "list view's coordinates, whose (0, 0) is listview_origin on the screen."},
    {"monitors", monitors, METH_NOARGS,
     "monitors($self)\n--\n\n"
     "The monitors: dicts with 'name', 'bounds', 'work_area', 'dpi' and 'primary'."},
    {"calls", TDR_FASTCALL(calls), kFastKw,
     "calls($self, name)\n--\n\n"
     "How many times the platform call `name` was made (e.g. 'CoCreateInstance')."},
    {"draw_calls", draw_calls, METH_NOARGS,
     "draw_calls($self)\n--\n\n"
     "The Direct3D draws made on this desktop's devices, oldest first (the last\n"
     "4096): dicts with 'vertices', 'instances', 'start_instance' and 'inputs',\n"
     "what the draw read (None unless keep_draw_inputs(True) was in force)."},
    {"keep_draw_inputs", keep_draw_inputs, METH_O,
     "keep_draw_inputs($self, on, /)\n--\n\n"
     "Whether later draws record their inputs: the target's size, topology, blend,\n"
     "per-instance data, constant buffers, SPIR-V programs and the texture at t0\n"
     "(for replaying a frame outside the simulation, as bench/vulkan_floor does)."},
    {"broadcasts", broadcasts, METH_NOARGS,
     "broadcasts($self)\n--\n\n"
     "The broadcasts posted so far, by name ('TaskbarCreated', 'WM_DISPLAYCHANGE',\n"
     "'WM_DPICHANGED')."},
    {"screen", screen, METH_NOARGS,
     "screen($self)\n--\n\n"
     "What a person would see on the virtual screen (the union of the monitors,\n"
     "from its top-left corner) as a CapturedFrame of opaque premultiplied BGRA,\n"
     "rows top-down: the wallpaper, the real icons while Explorer shows them, and\n"
     "our windows' composed content (the overlay) above them. `seconds` is 0."},
    {"live_objects", live_objects, METH_NOARGS,
     "live_objects($self)\n--\n\n"
     "What is alive, for leak checks: this desktop's item identifier lists\n"
     "('item_ids'), GDI bitmaps, icons and device contexts ('bitmaps', 'icons',\n"
     "'dcs') and windows ('windows'), and the simulated COM objects of the\n"
     "process ('com_objects'), of which those holding pixels ('textures')."},
    {"fault_calls", fault_calls, METH_NOARGS | METH_STATIC,
     "fault_calls()\n--\n\n"
     "The platform calls that fail() can make fail."},
    {"add_icon", TDR_FASTCALL(add_icon), kFastKw,
     "add_icon($self, name, path=None, position=(0, 0))\n--\n\n"
     "Add an item to the desktop folder; returns its id."},
    {"remove_icons", TDR_FASTCALL(remove_icons), kFastKw,
     "remove_icons($self, name)\n--\n\n"
     "Remove every item with this display name; returns how many went."},
    {"select_icons", TDR_FASTCALL(select_icons), kFastKw,
     "select_icons($self, name, selected=True)\n--\n\n"
     "The user selects (or deselects) every item with this display name;\n"
     "returns how many."},
    {"selected_icons", selected_icons, METH_NOARGS,
     "selected_icons($self)\n--\n\nThe display names of the selected items, in folder order."},
    {"fail", TDR_FASTCALL(fail), kFastKw,
     "fail($self, call, hresult, *, skip=0, times=None, description=None)\n--\n\n"
     "Make the platform call `call` fail with `hresult`: after `skip` calls, for\n"
     "`times` calls (None: every call). `description` is left in the thread's\n"
     "error information. An hresult of 0 makes a call that returns an object\n"
     "succeed without one."},
    {"clear_faults", clear_faults, METH_NOARGS, "clear_faults($self)\n--\n\nForget every scheduled fault."},
    {"restart_explorer", TDR_FASTCALL(restart_explorer), kFastKw,
     "restart_explorer($self, register_after=0.3)\n--\n\n"
     "Explorer restarts: its windows and connections die and come back under new\n"
     "handles, items keep their positions, and TaskbarCreated is broadcast. The\n"
     "new Explorer registers its desktop with ShellWindows register_after\n"
     "seconds later."},
    {"change_display", TDR_FASTCALL(change_display), kFastKw,
     "change_display($self, monitors)\n--\n\n"
     "Replace the monitors (new handles) and broadcast WM_DISPLAYCHANGE."},
    {"change_dpi", TDR_FASTCALL(change_dpi), kFastKw,
     "change_dpi($self, monitor, dpi)\n--\n\n"
     "Set one monitor's DPI (by name) and broadcast WM_DPICHANGED."},
    {"timers", timers, METH_NOARGS,
     "timers($self)\n--\n\n"
     "The waitable timers open and the finest system timer period asked for\n"
     "with timeBeginPeriod (0: none): {'open': n, 'period': ms}."},
    {"registry_value", TDR_FASTCALL(registry_value), kFastKw,
     "registry_value($self, key, name)\n--\n\n"
     "A DWORD value under HKEY_CURRENT_USER\\key, or None when there is none."},
    {"set_registry_value", TDR_FASTCALL(set_registry_value), kFastKw,
     "set_registry_value($self, key, name, value)\n--\n\n"
     "Set a DWORD value under HKEY_CURRENT_USER\\key, or delete it (None)."},
    {"hang_listview", TDR_FASTCALL(hang_listview), kFastKw,
     "hang_listview($self, hung=True)\n--\n\n"
     "Explorer's ListView thread stops (or resumes) answering messages."},
    {"destroy_view_window", destroy_view_window, METH_NOARGS,
     "destroy_view_window($self)\n--\n\n"
     "The desktop's view window dies; Explorer builds a new one under new handles."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read-only, and `flags` is the one that can be assigned. Each
// getter asks the desktop at the time of the read, so changes made through a controller show up.
PyGetSetDef kGetSet[] = {
    {"flags", get_flags, set_flags, "The folder-view flag word.", nullptr},
    {"listview_visible", get_listview_visible, nullptr, "Whether the desktop's SysListView32 window is shown.",
     nullptr},
    {"icons_visible", get_icons_visible, nullptr,
     "Whether a person sees the real icons: the ListView shown and FWF_NOICONS clear.", nullptr},
    {"icon_size", get_icon_size, nullptr, "The folder view's icon size in logical pixels.", nullptr},
    {"spacing", get_spacing, nullptr, "The ListView's (width, height) icon spacing in pixels.", nullptr},
    {"listview_origin", get_listview_origin, nullptr,
     "The desktop list view's top-left on the screen: the virtual screen's top-left,\n"
     "which the list view spans. icons() gives positions as Explorer holds them, in\n"
     "the list view's coordinates; add this for virtual-screen pixels.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_tp_new makes the class constructible from Python, unlike CapturedFrame and RenderSession.
// There is no Py_tp_init: the desktop is in its box as soon as the object is handed out, so the
// methods need no check for a half-built one.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "VirtualDesktop(*, monitors=None, icons=None, flags=None, icon_size=None, spacing=None, "
                    "dpi=None)\n--\n\n"
                    "A simulated Windows desktop: Explorer's desktop folder with its items, the\n"
                    "folder-view flags, the desktop windows and the monitors.\n\n"
                    "Without arguments it is the sample desktop: one 1920x1080 monitor with a\n"
                    "taskbar and a dozen icons. Each keyword replaces that part of the sample:\n"
                    "monitors are dicts with 'bounds' and optionally 'name', 'work_area', 'dpi'\n"
                    "and 'primary'; icons are dicts with 'name' and optionally 'path' and\n"
                    "'position' (in the list view's coordinates, as icons() gives them);\n"
                    "`dpi` sets every monitor's DPI.\n\n"
                    "`controller()` returns a DesktopController that drives it.")},
    {Py_tp_new, reinterpret_cast<void*>(virtual_desktop_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(virtual_desktop_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(virtual_desktop_dealloc)},
    {0, nullptr},
};

}  // namespace

// Safe to repeat: once the class exists, later calls return true at once. After a failure the
// global is still null and an exception is set, so a later call tries again.
bool create_virtual_desktop_types() {
  if (g_virtual_desktop_type) return true;
  // The size must be that of the box for the same DesktopPtr that desk_of reads and the
  // deallocator destroys. Without Py_TPFLAGS_BASETYPE Python code cannot subclass it, so the
  // `type` given to virtual_desktop_new is this class.
  PyType_Spec spec{"tandril.VirtualDesktop", sizeof(Box<DesktopPtr>), 0, Py_TPFLAGS_DEFAULT, kSlots};
  g_virtual_desktop_type = make_type(&spec);
  return g_virtual_desktop_type != nullptr;
}

}  // namespace tdr::py
