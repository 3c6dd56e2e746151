// RenderSession, the caller's end of an off-screen scene, and CapturedFrame,
// the pixels of one rendered frame. Neither can be created from Python.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/format.hpp"
#include "engine/scene.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/types.hpp"

namespace tdr::py {

PyTypeObject* g_captured_frame_type = nullptr;
PyTypeObject* g_render_session_type = nullptr;

namespace {

// A CapturedFrame's value: the frame, and the bytes object its pixels were
// read back into when the caller lent one (then `frame.pixels` is empty).
struct Frame {
  backend::CapturedFrame frame;
  Ref bytes;
};

// A new bytes object of `size` bytes, lent to the worker as the destination
// of a frame. The worker may still hold it after the caller has given up
// waiting; whoever lets go last releases it, attaching to the interpreter if
// need be.
std::optional<backend::PixelDestination> lend_bytes(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return backend::PixelDestination{};
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!bytes) return std::nullopt;
  backend::PixelDestination d;
  d.data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes));
  d.size = static_cast<std::size_t>(size);
  d.keep = std::shared_ptr<void>(bytes, [](void* o) {
    // A finalizing interpreter cannot be attached to: the object is left.
    if (!interpreter_alive()) return;
    PyGILState_STATE g = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(o));
    PyGILState_Release(g);
  });
  return d;
}

}  // namespace

PyObject* wrap_captured_frame(backend::CapturedFrame frame) {
  return box_new(g_captured_frame_type, Frame{std::move(frame), Ref()});
}

PyObject* wrap_render_session(engine::RenderSession session) {
  return box_new(g_render_session_type, std::move(session));
}

namespace {

// ---- CapturedFrame -------------------------------------------------------------

const backend::CapturedFrame& frame_of(PyObject* o) { return unbox<Frame>(o).frame; }

PyObject* frame_pixels(PyObject* self, void*) {
  const Frame& f = unbox<Frame>(self);
  // Bytes are immutable: the object the frame was read back into is handed
  // out as it is.
  if (f.bytes) return Py_NewRef(f.bytes.get());
  // Otherwise a new bytes object on every read: the frame stays the only
  // owner of its pixels.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(f.frame.pixels.data()),
                                   static_cast<Py_ssize_t>(f.frame.pixels.size()));
}

// Jupyter shows an object through its _repr_png_. The PNG comes from the
// package's own encoder (tandril._image), so displaying needs nothing else.
PyObject* frame_repr_png(PyObject* self, PyObject*) {
  Ref module(PyImport_ImportModule("tandril._image"));
  if (!module) return nullptr;
  Ref encode(PyObject_GetAttrString(module.get(), "frame_png"));
  if (!encode) return nullptr;
  return PyObject_CallOneArg(encode.get(), self);
}

// "CapturedFrame(320x200, seconds=0.500)": the size, which is what a frame
// is told apart by, and the moment it shows.
PyObject* frame_repr(PyObject* self) {
  const backend::CapturedFrame& f = frame_of(self);
  const std::string text = "CapturedFrame(" + std::to_string(f.width) + "x" + std::to_string(f.height) +
                           ", seconds=" + fmt_fixed(f.seconds, 3) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyMethodDef kFrameMethods[] = {
    {"_repr_png_", frame_repr_png, METH_NOARGS, "_repr_png_($self)\n--\n\nThe frame as PNG bytes, straight alpha."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kFrameGetSet[] = {
    {"width", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(frame_of(s).width); }, nullptr, nullptr,
     nullptr},
    {"height", [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(frame_of(s).height); }, nullptr, nullptr,
     nullptr},
    {"stride",
     [](PyObject* s, void*) { return PyLong_FromUnsignedLongLong(std::uint64_t{frame_of(s).width} * 4); }, nullptr,
     nullptr, nullptr},
    {"pixels", frame_pixels, nullptr, nullptr, nullptr},
    {"seconds", [](PyObject* s, void*) { return PyFloat_FromDouble(frame_of(s).seconds); }, nullptr, nullptr,
     nullptr},
    {"pixel_format", [](PyObject*, void*) { return PyUnicode_FromString("BGRA8_PREMULTIPLIED"); }, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kFrameSlots[] = {
    {Py_tp_doc, const_cast<char*>("Owned, tightly packed premultiplied BGRA pixels. tandril.to_image gives a Pillow image with\n"
                       "straight alpha; in Jupyter a frame shows itself.")},
    {Py_tp_methods, kFrameMethods},
    {Py_tp_getset, kFrameGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Frame>)},
    {0, nullptr},
};

// ---- RenderSession -------------------------------------------------------------

const engine::RenderSession& session_of(PyObject* o) { return unbox<engine::RenderSession>(o); }

PyObject* render_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[1];
  if (!bind_args("render_at", {required("seconds")}, args, nargs, kw, a)) return nullptr;
  double seconds;
  if (!convert_arg("seconds", [&] { return to_f64(a[0], seconds); })) return nullptr;
  const engine::RenderSession& s = session_of(self);
  // The frame is read back straight into the bytes object `pixels` gives.
  std::optional<backend::PixelDestination> into = lend_bytes(s.frame_bytes());
  if (!into) return nullptr;
  auto waited = interruptible([&] { return s.render_at(seconds, *into); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  backend::CapturedFrame frame = std::move(r).value();
  Ref bytes;
  if (frame.in_destination) bytes = Ref::borrow(static_cast<PyObject*>(into->keep.get()));
  return box_new(g_captured_frame_type, Frame{std::move(frame), std::move(bytes)});
}

PyObject* close_session(PyObject* self) {
  const engine::RenderSession& s = session_of(self);
  auto waited = interruptible([&] { return s.close(); });
  if (!waited) return nullptr;
  auto& r = *waited;
  if (!r) return raise(r.error());
  Py_RETURN_NONE;
}

PyObject* session_close(PyObject* self, PyObject*) { return close_session(self); }

PyObject* session_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* session_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  PyObject* a[3];
  if (!bind_args("__exit__", {required("_ty"), required("_value"), required("_traceback")}, args, nargs, kw, a))
    return nullptr;
  return close_session(self);  // None: an exception in the block goes on
}

PyObject* duration(PyObject* self, void*) { return PyFloat_FromDouble(session_of(self).duration()); }

PyMethodDef kSessionMethods[] = {
    {"render_at", TDR_FASTCALL(render_at), kFastKw, "render_at($self, seconds)\n--\n\n"},
    {"close", session_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"__enter__", session_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", TDR_FASTCALL(session_exit), kFastKw, "__exit__($self, _ty, _value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSessionGetSet[] = {
    {"duration", duration, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSessionSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("Prepared off-screen scene. No window, Shell position writes or visibility changes.\n"
                       "Use as a context manager; render_at samples exact seconds, independent of wall time.")},
    {Py_tp_methods, kSessionMethods},
    {Py_tp_getset, kSessionGetSet},
    // Dropping the session ends the scene on the worker; nothing here waits.
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<engine::RenderSession>)},
    {0, nullptr},
};

}  // namespace

bool create_scene_types() {
  if (g_captured_frame_type && g_render_session_type) return true;
  PyType_Spec frame{"tandril.CapturedFrame", sizeof(Box<Frame>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kFrameSlots};
  PyType_Spec session{"tandril.RenderSession", sizeof(Box<engine::RenderSession>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSessionSlots};
  if (!g_captured_frame_type) g_captured_frame_type = make_type(&frame);
  if (!g_captured_frame_type) return false;
  if (!g_render_session_type) g_render_session_type = make_type(&session);
  return g_render_session_type != nullptr;
}

}  // namespace tdr::py
