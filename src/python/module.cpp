// The _tandril module: definition and execution step.

#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/types.hpp"

#include <string>

#if TDR_VIRTUAL_PLATFORM
#include "platform/virtual/shell/virtual_desktop.hpp"
#endif

namespace tdr::py {
namespace {

PyMethodDef kBuiltinShaderCatalogDef = {"_builtin_shader_catalog", builtin_shader_catalog, METH_NOARGS,
                                        "_builtin_shader_catalog()\n--\n\n"};

PyMethodDef kFolderFlagCatalogDef = {"_folder_flag_catalog", folder_flag_catalog, METH_NOARGS,
                                     "_folder_flag_catalog()\n--\n\n"};

// The built-in presets as plain motion values, for the command line: unlike
// AnimationPreset.builtin they do not need the native shader library.
PyMethodDef kBuiltinPresetDef = {"_builtin_preset", builtin_preset_values, METH_O,
                                 "_builtin_preset(name, /)\n--\n\n"};

PyMethodDef kInitLoggingDef = {
    "init_logging", TDR_FASTCALL(init_logging), kFastKw,
    "init_logging(level=None, target='loguru')\n--\n\n"
    "Route this library's diagnostics somewhere useful.\n\n"
    "Called automatically at import time with the defaults, so configuring\n"
    "a loguru sink is usually all you need. Call this explicitly to change\n"
    "the level or switch sinks."};

// Diagnostics hook: sends one event through the native log pipeline.
PyMethodDef kEmitEventDef = {
    "_emit_event", TDR_FASTCALL(emit_event), kFastKw,
    "_emit_event(level, target, message, fields=None, spans=None, native_thread=False)\n--\n\n"
    "Emit one diagnostic event through the native pipeline, inside the named\n"
    "spans (outermost first), on this thread or on a new native thread."};

PyMethodDef kRaiseCoreErrorDef = {
    "_raise_core_error", raise_core_error, METH_VARARGS,
    "_raise_core_error(kind, detail='', hresult=0, /)\n--\n\n"
    "Raise the exception that an engine error of this kind becomes."};

// Test hook: what the Vulkan validation layer reported in this process.
// A build without the virtual desktop has no Vulkan: nothing was reported.
PyObject* vulkan_validation(PyObject*, PyObject*) {
#if !TDR_VIRTUAL_PLATFORM
  return Py_BuildValue("(Ks)", 0ULL, "");
#else
  const std::string last = platform::virtual_desktop::vulkan_last_validation_message();
  return Py_BuildValue("(Ks#)", static_cast<unsigned long long>(platform::virtual_desktop::vulkan_validation_errors()),
                       last.data(), static_cast<Py_ssize_t>(last.size()));
#endif
}

PyMethodDef kVulkanValidationDef = {
    "_vulkan_validation", vulkan_validation, METH_NOARGS,
    "_vulkan_validation()\n--\n\n"
    "(errors, last message) the Vulkan validation layer reported in this process\n"
    "(it runs when TDR_VULKAN_VALIDATION=1 is set before the first GPU draw)."};

// The device the virtual desktop's Direct3D draws with, for benchmark records.
// A build without it has none.
PyObject* graphics_device(PyObject*, PyObject*) {
#if !TDR_VIRTUAL_PLATFORM
  Py_RETURN_NONE;
#else
  const std::string name = platform::virtual_desktop::vulkan_device_name();
  if (name.empty()) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace");
#endif
}

PyMethodDef kGraphicsDeviceDef = {
    "_graphics_device", graphics_device, METH_NOARGS,
    "_graphics_device()\n--\n\n"
    "The name of the Vulkan device the virtual desktop draws with, or None when\n"
    "no device offers Vulkan 1.1 (starts Vulkan if nothing has yet)."};

PyMethodDef kShutdownControllersDef = {
    "_shutdown_controllers", shutdown_controllers, METH_NOARGS,
    "_shutdown_controllers()\n--\n\n"
    "End the worker of every controller (finalizing their runs). The package\n"
    "registers it to run at interpreter exit."};

bool add_function(PyObject* module, PyMethodDef* def) {
  Ref name(PyModule_GetNameObject(module));
  if (!name) return false;
  Ref fn(PyCFunction_NewEx(def, nullptr, name.get()));
  return fn && add_to_module(module, def->ml_name, fn.get());
}

bool add_type(PyObject* module, PyTypeObject* type) {
  return type && add_to_module(module, type->tp_name + sizeof("tandril.") - 1, reinterpret_cast<PyObject*>(type));
}

bool add_exception(PyObject* module, Exc which) {
  PyObject* cls = exception_class(which);
  return cls && add_to_module(module, exception_name(which), cls);
}

int exec_module(PyObject* m) {
  // Functions, then classes and exceptions in a fixed order; the first
  // failure stops the import with its error.
  if (!add_function(m, &kBuiltinShaderCatalogDef) || !add_function(m, &kFolderFlagCatalogDef)) return -1;

  if (!create_record_types() || !create_flag_types() || !create_controller_types() || !create_handle_types() ||
      !create_scene_types() || !create_timeline_types())
    return -1;
  if (!add_type(m, g_desktop_controller_type)) return -1;
#if TDR_VIRTUAL_PLATFORM
  // A Windows build carries the virtual desktop when its libraries were there.
  if (!create_virtual_desktop_types() || !add_type(m, g_virtual_desktop_type)) return -1;
#endif
  if (!create_curve_types() || !add_type(m, g_curve_type) || !add_type(m, g_motion_context_type)) return -1;
  if (!create_duration_types() || !add_type(m, g_duration_type)) return -1;
  if (!create_procedural_types() || !create_effect_types()) return -1;
  for (PyTypeObject* t : {g_effect_type, g_prepared_animation_type, g_shader_type, g_shader_source_type,
                          g_effect_parameter_type, g_render_target_type, g_render_pass_type,
                          g_procedural_source_type})
    if (!add_type(m, t)) return -1;

  for (Exc e : {Exc::AnimationBusy, Exc::BackendUnavailable, Exc::ComError, Exc::IconNotFound, Exc::InvalidCurve,
                Exc::InvalidDuration, Exc::InvalidEffect, Exc::InvalidGrid, Exc::TandrilError,
                Exc::UnsupportedPlatform, Exc::WorkerCrashed})
    if (!add_exception(m, e)) return -1;

  for (PyTypeObject* t : {g_desktop_info_type, g_final_commit_outcome_type, g_finish_reason_type,
                          g_icon_animation_state_type, g_icon_grid_type, g_icon_snapshot_type, g_monitor_info_type,
                          g_rect_type, g_start_context_type, enum_type(EnumClass::StopMode), g_tick_context_type,
                          g_animation_handle_type, g_canvas_type, g_captured_frame_type, g_render_session_type})
    if (!add_type(m, t)) return -1;

  if (!add_function(m, &kInitLoggingDef) || !add_function(m, &kEmitEventDef) ||
      !add_function(m, &kRaiseCoreErrorDef) || !add_function(m, &kShutdownControllersDef) ||
      !add_function(m, &kBuiltinPresetDef) || !add_function(m, &kVulkanValidationDef) ||
      !add_function(m, &kGraphicsDeviceDef))
    return -1;

  for (PyTypeObject* t :
       {g_animation_options_type, g_animation_preset_type, g_folder_flag_op_type, g_icon_animation_spec_type,
        g_playback_handle_type, enum_type(EnumClass::PlaybackOutcome), enum_type(EnumClass::TimelineCloseMode),
        g_timeline_session_type, enum_type(EnumClass::TimelineState)})
    if (!add_type(m, t)) return -1;

  if (PyModule_AddStringConstant(m, "__version__", "0.2.30") < 0) return -1;
  if (PyModule_AddStringConstant(m, "__author__", "The tandril developers") < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_multiple_interpreters
    // Classes and exceptions are process-wide objects.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_tandril",
    "Windows desktop icon controller and animator.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tdr::py

PyMODINIT_FUNC PyInit__tandril() { return PyModuleDef_Init(&tdr::py::kModule); }
