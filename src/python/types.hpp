#pragma once
// The classes of the module and the C++ values behind them. Each group's
// file creates its classes; the module's execution step adds them in order.

#include <memory>

#include "backend/desktop_backend.hpp"
#include "backend/folder_flags.hpp"
#include "effects/procedural.hpp"
#include "engine/handle.hpp"
#include "engine/scene.hpp"
#include "engine/types.hpp"
#include "motion/curve.hpp"
#include "motion/preset.hpp"
#include "python/py.hpp"

namespace tdr::engine {
class PreparedAnimation;  // engine/timeline.hpp
}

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
extern PyTypeObject* g_desktop_controller_type;
extern PyTypeObject* g_virtual_desktop_type;
extern PyTypeObject* g_animation_handle_type;
extern PyTypeObject* g_captured_frame_type;
extern PyTypeObject* g_render_session_type;
extern PyTypeObject* g_prepared_animation_type;
extern PyTypeObject* g_timeline_session_type;
extern PyTypeObject* g_playback_handle_type;
// Output records: made only by the module.
extern PyTypeObject* g_icon_snapshot_type;
extern PyTypeObject* g_rect_type;
extern PyTypeObject* g_monitor_info_type;
extern PyTypeObject* g_icon_grid_type;
extern PyTypeObject* g_desktop_info_type;
extern PyTypeObject* g_finish_reason_type;
extern PyTypeObject* g_final_commit_outcome_type;
extern PyTypeObject* g_icon_animation_state_type;
extern PyTypeObject* g_tick_context_type;
extern PyTypeObject* g_start_context_type;
// Input records: constructible from Python.
extern PyTypeObject* g_animation_options_type;
extern PyTypeObject* g_icon_animation_spec_type;
extern PyTypeObject* g_canvas_type;

bool create_curve_types();      // Curve, MotionContext
bool create_duration_types();   // Duration, AnimationPreset
bool create_flag_types();       // FolderFlagOp
bool create_effect_types();     // Effect, Shader, ShaderSource
bool create_procedural_types(); // EffectParameter, RenderTarget, RenderPass, ProceduralSource
bool create_record_types();     // the output and input records above
bool create_controller_types(); // DesktopController
bool create_virtual_desktop_types(); // VirtualDesktop
bool create_handle_types();     // AnimationHandle
bool create_scene_types();      // CapturedFrame, RenderSession
bool create_timeline_types();   // PreparedAnimation, TimelineSession, PlaybackHandle

PyObject* wrap_curve(motion::Curve c);
PyObject* wrap_duration(motion::Duration d);
PyObject* wrap_folder_flag_op(backend::FolderFlagOp op);
PyObject* wrap_procedural_source(effects::ProceduralSourceDesc desc);

// Python records from the engine's values (new references; null with an
// exception set on allocation failure).
PyObject* wrap_icon_snapshot(backend::IconSnapshot v);
PyObject* wrap_rect(motion::Rect v);
PyObject* wrap_monitor_info(motion::MonitorInfo v);
PyObject* wrap_icon_grid(motion::IconGrid v);
PyObject* wrap_desktop_info(motion::DesktopInfo v);
PyObject* wrap_finish_reason(engine::FinishReason v);
PyObject* wrap_final_commit_outcome(backend::FinalCommitOutcome v);
PyObject* wrap_icon_animation_state(engine::IconAnimationState v);
PyObject* wrap_tick_context(engine::TickContext v);
PyObject* wrap_start_context(engine::StartContext v);
PyObject* wrap_animation_handle(std::shared_ptr<engine::HandleState> state);
PyObject* wrap_captured_frame(backend::CapturedFrame frame);
PyObject* wrap_render_session(engine::RenderSession session);
PyObject* wrap_prepared_animation(std::unique_ptr<engine::PreparedAnimation> prepared);
// A DesktopController driving `backend` on a worker of its own.
PyObject* new_desktop_controller(std::unique_ptr<backend::DesktopBackend> backend);
// Ends every controller's worker; registered to run at interpreter exit.
PyObject* shutdown_controllers(PyObject* module, PyObject* unused);

// The values behind the input records; `o` must be an instance of the class.
const engine::AnimationOptions& animation_options_of(PyObject* o);
const engine::IconAnimationSpec& icon_animation_spec_of(PyObject* o);
const backend::Canvas& canvas_of(PyObject* o);

// Module functions.
PyObject* folder_flag_catalog(PyObject* module, PyObject* unused);
PyObject* builtin_shader_catalog(PyObject* module, PyObject* unused);
PyObject* builtin_preset_values(PyObject* module, PyObject* name);
PyObject* init_logging(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* emit_event(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tdr::py
