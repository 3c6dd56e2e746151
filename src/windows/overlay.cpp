// The overlay and off-screen operations. This build has no overlay renderer
// yet: sessions, snapshots and scenes are refused as unavailable, so plain
// animations move the real icons directly, and the overlay slot stays empty
// (polls succeed, finalization of nothing writes nothing).

#include "windows/windows_backend.hpp"

namespace tdr::windows {

namespace {

constexpr const char* kNoRenderer = "overlay rendering is not available in this build";

Unexpected<CoreError> no_renderer() { return fail(CoreError::make(ErrorKind::OverlayUnavailable, kNoRenderer)); }

}  // namespace

CoreResult<Unit> WindowsBackend::begin_overlay_session(std::vector<backend::OverlayInstance>,
                                                       const backend::OverlayFeatures&) {
  return no_renderer();
}

CoreResult<Unit> WindowsBackend::commit_overlay_positions(const std::vector<backend::Move>&) {
  return fail(CoreError::make(ErrorKind::OverlayUnavailable, "no overlay session"));
}

CoreResult<Unit> WindowsBackend::commit_overlay_frame(const std::vector<backend::FrameEntry>&) {
  return fail(CoreError::make(ErrorKind::OverlayUnavailable, "no overlay session"));
}

void WindowsBackend::discard_prepared_session() {}

CoreResult<Unit> WindowsBackend::poll_prepared_session() { return Unit{}; }

CoreResult<Unit> WindowsBackend::poll_overlay() { return Unit{}; }

CoreResult<std::unique_ptr<backend::SceneRenderer>> WindowsBackend::prepare_scene(
    const backend::Canvas&, std::vector<backend::OverlayInstance>, const backend::OverlayFeatures&) {
  return no_renderer();
}

CoreResult<backend::CapturedFrame> WindowsBackend::capture_overlay_frame(double) {
  return fail(CoreError::make(ErrorKind::BackendUnavailable, "no live overlay"));
}

CoreResult<Unit> WindowsBackend::set_real_icons_visible(bool) {
  return fail(CoreError::make(ErrorKind::BackendUnavailable, "real-icon visibility requires a live overlay"));
}

CoreResult<backend::FinalCommitOutcome> WindowsBackend::finalize_overlay_session(const std::vector<backend::Move>&) {
  return backend::FinalCommitOutcome{};
}

CoreResult<backend::SnapshotResult> WindowsBackend::render_overlay_snapshot(std::uint32_t, std::uint32_t, float,
                                                                            const std::vector<backend::Move>&,
                                                                            const backend::OverlayFeatures&) {
  return no_renderer();
}

}  // namespace tdr::windows
