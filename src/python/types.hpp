#pragma once
// The classes of the module and the C++ values behind them. Each group's
// file creates its classes; the module's execution step adds them in order.

#include "backend/folder_flags.hpp"
#include "effects/procedural.hpp"
#include "motion/curve.hpp"
#include "motion/preset.hpp"
#include "python/py.hpp"

namespace tdr::py {

// Created once per process; null until then.
extern PyTypeObject* g_curve_type;
extern PyTypeObject* g_motion_context_type;
extern PyTypeObject* g_duration_type;
extern PyTypeObject* g_animation_preset_type;
extern PyTypeObject* g_folder_flag_op_type;
extern PyTypeObject* g_shader_source_type;
extern PyTypeObject* g_shader_type;
extern PyTypeObject* g_effect_type;
extern PyTypeObject* g_effect_parameter_type;
extern PyTypeObject* g_render_target_type;
extern PyTypeObject* g_render_pass_type;
extern PyTypeObject* g_procedural_source_type;

bool create_curve_types();      // Curve, MotionContext
bool create_duration_types();   // Duration, AnimationPreset
bool create_flag_types();       // FolderFlagOp
bool create_effect_types();     // Effect, Shader, ShaderSource
bool create_procedural_types(); // EffectParameter, RenderTarget, RenderPass, ProceduralSource

PyObject* wrap_curve(motion::Curve c);
PyObject* wrap_duration(motion::Duration d);
PyObject* wrap_folder_flag_op(backend::FolderFlagOp op);
PyObject* wrap_procedural_source(effects::ProceduralSourceDesc desc);

// Module functions.
PyObject* folder_flag_catalog(PyObject* module, PyObject* unused);
PyObject* builtin_shader_catalog(PyObject* module, PyObject* unused);
PyObject* init_logging(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* emit_event(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tdr::py
