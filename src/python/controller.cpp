// DesktopController: the Python entry point to the desktop. Every method
// converts its arguments first (a refused argument reaches nothing), then
// asks the engine's worker with the interpreter lock released.

#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/controller.hpp"
#ifdef _WIN32
#include "platform/native/native_platform.hpp"
#include "windows/windows_backend.hpp"
#endif
#include "engine/timeline.hpp"
#include "python/args.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/types.hpp"

namespace tdr::py {

PyTypeObject* g_desktop_controller_type = nullptr;

namespace {

using EnginePtr = std::unique_ptr<engine::Controller>;

// The desktop backend this build drives: on Windows the backend on the native
// platform, this user's own desktop. Elsewhere there is no native desktop, so
// controllers hold no engine and every request fails as unsupported.
#ifdef _WIN32
std::unique_ptr<backend::DesktopBackend> native_backend() {
  return std::make_unique<windows::WindowsBackend>(platform::native::make_native_platform());
}
#else
std::unique_ptr<backend::DesktopBackend> native_backend() { return nullptr; }
#endif

engine::Controller* engine_of(PyObject* self) { return unbox<EnginePtr>(self).get(); }

// Controllers with a worker. At interpreter exit their workers are ended
// while the interpreter still runs (an atexit hook): a worker stopped later,
// from finalization, could be waiting on a lock that a thread the runtime
// already ended still holds, and the exit would hang.
std::mutex g_live_mutex;
std::unordered_set<PyObject*> g_live;

PyObject* track(PyObject* controller) {
  if (controller && engine_of(controller)) {
    std::lock_guard g(g_live_mutex);
    g_live.insert(controller);
  }
  return controller;
}

PyObject* unsupported() { return raise(CoreError::make(ErrorKind::UnsupportedPlatform)); }

// The engine of a controller, ready for a blocking request from this thread;
// null with the exception set when there is none (no desktop in this build),
// or when this is the controller's own worker running a callback: the worker
// could never answer, and the call would hang forever.
engine::Controller* engine_for_request(PyObject* self) {
  engine::Controller* c = engine_of(self);
  if (!c) {
    unsupported();
    return nullptr;
  }
  if (c->on_worker_thread()) {
    raise(CoreError::make(ErrorKind::BackendUnavailable, "controller calls cannot run on the animation worker"));
    return nullptr;
  }
  return c;
}

PyObject* text_list(std::vector<std::string>&& v) {
  return list_of(std::move(v), [](std::string&& s) { return text(s); });
}

bool flag_word(const char* name, PyObject* o, std::uint32_t& out) {
  return convert_arg(name, [&] { return to_u32(o, out); });
}

// ---- construction ------------------------------------------------------------

PyObject* controller_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":DesktopController", const_cast<char**>(kNames))) return nullptr;
  EnginePtr engine;
  if (auto backend = native_backend()) {
    auto spawned = engine::Controller::spawn(std::move(backend));
    if (!spawned) return raise(spawned.error());
    engine = std::move(spawned).value();
  }
  return track(box_new(type, std::move(engine)));
}

}  // namespace

PyObject* new_desktop_controller(std::unique_ptr<backend::DesktopBackend> backend) {
  auto spawned = engine::Controller::spawn(std::move(backend));
  if (!spawned) return raise(spawned.error());
  return track(box_new(g_desktop_controller_type, EnginePtr(std::move(spawned).value())));
}

PyObject* shutdown_controllers(PyObject*, PyObject*) {
  std::vector<Ref> live;
  {
    std::lock_guard g(g_live_mutex);
    for (PyObject* c : g_live) live.push_back(Ref::borrow(c));
  }
  for (const Ref& c : live) {
    engine::Controller* engine = engine_of(c.get());
    Py_BEGIN_ALLOW_THREADS
    engine->shutdown();
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

namespace {

void controller_dealloc(PyObject* self) {
  {
    std::lock_guard g(g_live_mutex);
    g_live.erase(self);
  }
  // Dropping the engine shuts the worker down and joins it; the worker may
  // need the interpreter for a last callback meanwhile.
  if (EnginePtr engine = std::move(unbox<EnginePtr>(self))) {
    Py_BEGIN_ALLOW_THREADS
    engine.reset();
    Py_END_ALLOW_THREADS
  }
  box_dealloc<EnginePtr>(self);
}

PyObject* controller_repr(PyObject*) { return PyUnicode_FromString("DesktopController()"); }

// ---- queries -----------------------------------------------------------------

PyObject* list_icons(PyObject* self, PyObject*) {
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  auto waited = interruptible([&] { return c->list_icons(); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  return list_of(std::move(r).value(), [](backend::IconSnapshot&& v) { return wrap_icon_snapshot(std::move(v)); });
}

PyObject* list_monitors(PyObject* self, PyObject*) {
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  auto waited = interruptible([&] { return c->list_monitors(); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  return list_of(std::move(r).value(), [](motion::MonitorInfo&& v) { return wrap_monitor_info(std::move(v)); });
}

PyObject* desktop_info(PyObject* self, PyObject*) {
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  auto waited = interruptible([&] { return c->desktop_info(); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  return wrap_desktop_info(std::move(r).value());
}

PyObject* monitor_for_point(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("monitor_for_point", {required("point")}, args, nargs, kw, a)) return nullptr;
  motion::Point p;
  if (!to_point(a[0], p)) return nullptr;
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  auto waited = interruptible([&] { return c->list_monitors(); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  for (motion::MonitorInfo& m : r.value()) {
    if (m.contains(p)) return wrap_monitor_info(std::move(m));
  }
  Py_RETURN_NONE;
}

PyObject* get_flags(PyObject* self, PyObject*) {
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  auto waited = interruptible([&] { return c->get_flags(); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  return PyLong_FromUnsignedLongLong(r.value());
}

// ---- flag mutations ----------------------------------------------------------

PyObject* send_update(PyObject* self, std::uint32_t mask, std::uint32_t values) {
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  auto waited = interruptible([&] { return c->apply_flags(mask, values); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  Py_RETURN_NONE;
}

PyObject* apply_flags(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!bind_args("apply_flags", {required("mask"), required("values")}, args, nargs, kw, a)) return nullptr;
  std::uint32_t mask, values;
  if (!flag_word("mask", a[0], mask) || !flag_word("values", a[1], values)) return nullptr;
  return send_update(self, mask, values);
}

// set_flags, unset_flags and set_flags_exactly: one flag word, one masked
// update derived from it.
template <backend::MaskedUpdate (*Update)(std::uint32_t)>
PyObject* flags_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw, const char* fname) {
  PyObject* a[1];
  if (!bind_args(fname, {required("flags")}, args, nargs, kw, a)) return nullptr;
  std::uint32_t flags;
  if (!flag_word("flags", a[0], flags)) return nullptr;
  const backend::MaskedUpdate u = Update(flags);
  return send_update(self, u.mask, u.values);
}

backend::MaskedUpdate or_set(std::uint32_t f) { return {f, 0xFFFFFFFFu}; }
backend::MaskedUpdate and_clear(std::uint32_t f) { return {f, 0}; }
backend::MaskedUpdate exactly(std::uint32_t f) { return {backend::build_true_mask(f), f}; }

PyObject* set_flags(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return flags_method<or_set>(self, args, nargs, kw, "set_flags");
}
PyObject* unset_flags(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return flags_method<and_clear>(self, args, nargs, kw, "unset_flags");
}
PyObject* set_flags_exactly(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return flags_method<exactly>(self, args, nargs, kw, "set_flags_exactly");
}

PyObject* toggle_flags(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("toggle_flags", {required("flags")}, args, nargs, kw, a)) return nullptr;
  std::uint32_t flags;
  if (!flag_word("flags", a[0], flags)) return nullptr;
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  // Two separate requests: a change made by someone else in between is not
  // seen.
  auto waited = interruptible([&]() -> CoreResult<Unit> {
    auto current = c->get_flags();
    if (!current) return fail(std::move(current).error());
    return c->apply_flags(flags, current.value() ^ flags);
  });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  Py_RETURN_NONE;
}

// ---- positions and animations ------------------------------------------------

PyObject* set_positions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("set_positions", {required("moves")}, args, nargs, kw, a)) return nullptr;
  // Converting a long list takes a while, about as long as the worker takes
  // to wake: it is told the request is coming and wakes meanwhile.
  constexpr Py_ssize_t kAnnounceFrom = 64;
  if ((PyList_Check(a[0]) || PyTuple_Check(a[0])) && Py_SIZE(a[0]) >= kAnnounceFrom) {
    if (engine::Controller* c = engine_of(self); c && !c->on_worker_thread()) c->announce();
  }
  // The moves of the last call that the worker answered: it let go of them
  // first, so the ids of the next call are written into the same strings,
  // and a call of no more moves than the last allocates none. More moves
  // than a desktop holds are not kept, so no more than a few hundred
  // kilobytes are held between calls. One spare for the process, taken and
  // given back with the GIL held (a thread_local one would be destroyed in
  // freed memory when its thread ends, in a mingw-w64 build).
  constexpr std::size_t kKeptMoves = 4096;
  static std::shared_ptr<std::vector<backend::Move>> spare;
  std::shared_ptr<std::vector<backend::Move>> moves = std::move(spare);
  if (!moves) moves = std::make_shared<std::vector<backend::Move>>();
  if (!to_moves(a[0], *moves)) return nullptr;
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  auto waited = interruptible([&] { return c->set_positions(moves); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  if (moves->size() <= kKeptMoves) spare = std::move(moves);
  return text_list(std::move(r).value());
}

PyObject* animate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!bind_args("animate", {required("specs"), optional("options")}, args, nargs, kw, a)) return nullptr;
  std::vector<engine::IconAnimationSpec> specs;
  engine::AnimationOptions options;
  if (!to_specs(a[0], specs) || !to_options(a[1], options)) return nullptr;
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  auto waited = interruptible([&] { return c->animate(std::move(specs), std::move(options)); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  return wrap_animation_handle(std::move(r).value());
}

PyObject* prepare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[2];
  if (!bind_args("prepare", {required("specs"), optional("options")}, args, nargs, kw, a)) return nullptr;
  std::vector<engine::IconAnimationSpec> specs;
  engine::AnimationOptions options;
  if (!to_specs(a[0], specs) || !to_options(a[1], options)) return nullptr;
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  // Waits for the run's overlay session to be open.
  auto waited = interruptible([&] { return c->prepare(std::move(specs), std::move(options)); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  return wrap_prepared_animation(std::move(r).value());
}

// Pairs every spec with exactly one scene origin, in spec order.
bool match_origins(PyObject* positions, const std::vector<engine::IconAnimationSpec>& specs,
                   std::vector<motion::Point>& origins) {
  Ref it(PyObject_GetIter(positions));
  if (!it) return false;
  std::unordered_map<std::string, motion::Point> by_id;
  while (Ref item{PyIter_Next(it.get())}) {
    backend::Move m;
    if (!to_move(item.get(), m)) return false;
    if (!by_id.emplace(std::move(m.id), m.position).second) {
      PyErr_SetString(PyExc_ValueError, "duplicate origin id");
      return false;
    }
  }
  if (PyErr_Occurred()) return false;
  origins.clear();
  for (const engine::IconAnimationSpec& s : specs) {
    auto found = by_id.find(s.id);
    if (found == by_id.end()) {
      PyErr_SetString(PyExc_ValueError, "each animation requires exactly one scene origin");
      return false;
    }
    origins.push_back(found->second);
    by_id.erase(found);
  }
  if (!by_id.empty()) {
    PyErr_SetString(PyExc_ValueError, "origin without an animation spec");
    return false;
  }
  return true;
}

PyObject* prepare_scene(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[4];
  if (!bind_args("prepare_scene", {required("canvas"), required("specs"), required("positions"), optional("options")},
                 args, nargs, kw, a))
    return nullptr;
  if (!convert_arg("canvas", [&] { return check_instance(a[0], g_canvas_type, "Canvas"); })) return nullptr;
  std::vector<engine::IconAnimationSpec> specs;
  std::vector<motion::Point> origins;
  backend::OverlayFeatures features;
  if (!to_specs(a[1], specs) || !match_origins(a[2], specs, origins) || !to_features(a[3], features)) return nullptr;
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  std::vector<engine::SceneSpec> scene;
  scene.reserve(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) scene.push_back({std::move(specs[i]), origins[i]});
  const backend::Canvas canvas = canvas_of(a[0]);
  auto waited = interruptible([&] { return c->prepare_scene(canvas, std::move(scene), features); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  return wrap_render_session(std::move(r).value());
}

PyObject* pixel_rect(const backend::PixelRect& r) { return Py_BuildValue("(iiII)", r.x, r.y, r.width, r.height); }

PyObject* opt_pixel_rect(const std::optional<backend::PixelRect>& r) {
  if (!r) Py_RETURN_NONE;
  return pixel_rect(*r);
}

// Steals `value`; false when it is null or cannot be stored.
bool put(PyObject* d, const char* key, PyObject* value) {
  Ref v(value);
  return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

PyObject* snapshot_dict(backend::SnapshotResult&& s) {
  Ref geometry(PyList_New(static_cast<Py_ssize_t>(s.geometry.size())));
  if (!geometry) return nullptr;
  for (size_t i = 0; i < s.geometry.size(); ++i) {
    const backend::SnapshotGeometry& g = s.geometry[i];
    Ref d(PyDict_New());
    if (!d || !put(d.get(), "id", text(g.id)) || !put(d.get(), "icon_rect_px", pixel_rect(g.icon_rect_px)) ||
        !put(d.get(), "label_rect_px", opt_pixel_rect(g.label_rect_px)) ||
        !put(d.get(), "arrow_rect_px", opt_pixel_rect(g.arrow_rect_px)))
      return nullptr;
    PyList_SET_ITEM(geometry.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  Ref d(PyDict_New());
  if (!d ||
      !put(d.get(), "pixels",
           PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.pixels.data()),
                                     static_cast<Py_ssize_t>(s.pixels.size()))) ||
      !put(d.get(), "width", PyLong_FromUnsignedLongLong(s.width)) ||
      !put(d.get(), "height", PyLong_FromUnsignedLongLong(s.height)) || !put(d.get(), "geometry", geometry.release()))
    return nullptr;
  return d.release();
}

const char* awareness_name(backend::DpiAwareness a) {
  switch (a) {
    case backend::DpiAwareness::Unaware: return "unaware";
    case backend::DpiAwareness::UnawareGdiScaled: return "unaware-gdi-scaled";
    case backend::DpiAwareness::System: return "system";
    case backend::DpiAwareness::PerMonitor: return "per-monitor";
    case backend::DpiAwareness::PerMonitorV2: return "per-monitor-v2";
    case backend::DpiAwareness::Unknown: break;
  }
  return nullptr;
}

// None for an empty text or an unknown awareness.
PyObject* opt_text(const char* s) {
  if (!s || !*s) Py_RETURN_NONE;
  return text(s);
}

// "11_1" for D3D_FEATURE_LEVEL_11_1.
PyObject* feature_level_name(const std::optional<std::uint32_t>& level) {
  if (!level) Py_RETURN_NONE;
  return PyUnicode_FromFormat("%u_%u", (*level >> 12) & 0xF, (*level >> 8) & 0xF);
}

PyObject* platform_facts(PyObject* self, PyObject*) {
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  auto waited = interruptible([&] { return c->platform_facts(); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  const backend::PlatformFacts& f = r.value();
  Ref d(PyDict_New());
  if (!d || !put(d.get(), "process_dpi_awareness", opt_text(awareness_name(f.process_dpi_awareness))) ||
      !put(d.get(), "worker_dpi_awareness", opt_text(awareness_name(f.worker_dpi_awareness))) ||
      !put(d.get(), "worker_dpi_error", opt_text(f.worker_dpi_error.c_str())) ||
      !put(d.get(), "feature_level", feature_level_name(f.feature_level)) ||
      !put(d.get(), "device_error", opt_text(f.device_error.c_str())) ||
      !put(d.get(), "adapter", opt_text(f.adapter.c_str())) ||
      !put(d.get(), "composition", PyBool_FromLong(f.composition)) ||
      !put(d.get(), "composition_error", opt_text(f.composition_error.c_str())))
    return nullptr;
  return d.release();
}

PyObject* render_overlay_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[5];
  if (!bind_args("render_overlay_snapshot",
                 {required("width"), required("height"), required("dpi_scale"), required("positions"),
                  optional("options")},
                 args, nargs, kw, a))
    return nullptr;
  std::uint32_t width, height;
  float dpi_scale;
  if (!convert_arg("width", [&] { return to_u32(a[0], width); }) ||
      !convert_arg("height", [&] { return to_u32(a[1], height); }) ||
      !convert_arg("dpi_scale", [&] { return to_f32(a[2], dpi_scale); }))
    return nullptr;
  std::vector<backend::Move> moves;
  backend::OverlayFeatures features;
  if (!to_moves(a[3], moves) || !to_features(a[4], features)) return nullptr;
  engine::Controller* c = engine_for_request(self);
  if (!c) return nullptr;
  auto waited = interruptible(
      [&] { return c->render_overlay_snapshot(width, height, dpi_scale, std::move(moves), features); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  return snapshot_dict(std::move(r).value());
}

PyMethodDef kMethods[] = {
    TDR_INIT_DOC("$self, /", "Spawn the worker thread and connect to the desktop backend."),
    {"list_icons", list_icons, METH_NOARGS, "list_icons($self)\n--\n\n"},
    {"list_monitors", list_monitors, METH_NOARGS, "list_monitors($self)\n--\n\n"},
    {"desktop_info", desktop_info, METH_NOARGS, "desktop_info($self)\n--\n\n"},
    {"_platform_facts", platform_facts, METH_NOARGS,
     "_platform_facts($self)\n--\n\n"
     "What the worker finds of the platform, for `tandril doctor`: a dict of the process's and the worker's DPI "
     "awareness, the Direct3D device's feature level and adapter and whether DirectComposition is available, each with the "
     "reason when it is not."},
    {"monitor_for_point", TDR_FASTCALL(monitor_for_point), kFastKw, "monitor_for_point($self, point)\n--\n\n"},
    {"get_flags", get_flags, METH_NOARGS,
     "get_flags($self)\n--\n\n"
     "Read the raw desktop folder-view flag word."},
    {"apply_flags", TDR_FASTCALL(apply_flags), kFastKw,
     "apply_flags($self, mask, values)\n--\n\n"
     "Perform a masked update of the desktop folder-view flags.\n\n"
     "`new_flags = (old_flags & !mask) | (values & mask)`\n\n"
     "Raises `AnimationBusy` while an animation is running."},
    {"set_flags", TDR_FASTCALL(set_flags), kFastKw,
     "set_flags($self, flags)\n--\n\n"
     "OR-set semantics."},
    {"unset_flags", TDR_FASTCALL(unset_flags), kFastKw,
     "unset_flags($self, flags)\n--\n\n"
     "AND-clear semantics."},
    {"toggle_flags", TDR_FASTCALL(toggle_flags), kFastKw,
     "toggle_flags($self, flags)\n--\n\n"
     "XOR-toggle semantics."},
    {"set_flags_exactly", TDR_FASTCALL(set_flags_exactly), kFastKw,
     "set_flags_exactly($self, flags)\n--\n\n"
     "Exactly-set semantics \xE2\x80\x94 expands `flags` via `build_true_mask`."},
    {"set_positions", TDR_FASTCALL(set_positions), kFastKw, "set_positions($self, moves)\n--\n\n"},
    {"animate", TDR_FASTCALL(animate), kFastKw, "animate($self, specs, options=None)\n--\n\n"},
    {"prepare", TDR_FASTCALL(prepare), kFastKw, "prepare($self, specs, options=None)\n--\n\n"},
    {"prepare_scene", TDR_FASTCALL(prepare_scene), kFastKw,
     "prepare_scene($self, canvas, specs, positions, options=None)\n--\n\n"
     "Prepare artwork and GPU resources without starting the visual clock.\n\n"
     "Scene positions are independent of real desktop coordinates. Every spec must\n"
     "have exactly one origin; absent desktop icons/artwork fail preparation."},
    {"render_overlay_snapshot", TDR_FASTCALL(render_overlay_snapshot), kFastKw,
     "render_overlay_snapshot($self, width, height, dpi_scale, positions, options=None)\n--\n\n"
     "Render the overlay's icons at the given overlay-local positions into an\n"
     "off-screen BGRA buffer, without touching the desktop.\n\n"
     "Call `list_icons()` first so that the backend's name and item caches are\n"
     "filled; unknown ids render as placeholder tiles."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("DesktopController()\n--\n\n"
                                  "Top-level entry point for animating the current user's desktop.\n\n"
                                  "On Windows this drives the real `IFolderView2` COM interface. On other\n"
                                  "platforms every method raises `UnsupportedPlatform`.")},
    {Py_tp_new, reinterpret_cast<void*>(controller_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(controller_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(controller_dealloc)},
    {0, nullptr},
};

}  // namespace

bool create_controller_types() {
  if (g_desktop_controller_type) return true;
  PyType_Spec spec{"tandril.DesktopController", sizeof(Box<EnginePtr>), 0, Py_TPFLAGS_DEFAULT, kSlots};
  g_desktop_controller_type = make_type(&spec);
  return g_desktop_controller_type != nullptr;
}

}  // namespace tdr::py
