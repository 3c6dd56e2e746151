#include "backend/desktop_backend.hpp"

namespace tdr::backend {

namespace {

Unexpected<CoreError> unsupported() { return fail(CoreError::make(ErrorKind::UnsupportedPlatform)); }

class UnsupportedBackend final : public DesktopBackend {
 public:
  CoreResult<std::vector<IconSnapshot>> list_icons() override { return unsupported(); }
  CoreResult<std::uint32_t> get_flags() override { return unsupported(); }
  CoreResult<Unit> apply_flags(std::uint32_t, std::uint32_t) override { return unsupported(); }
  CoreResult<std::vector<std::string>> set_positions(const std::vector<Move>&) override { return unsupported(); }
  CoreResult<std::vector<MonitorInfo>> list_monitors() override { return unsupported(); }
  CoreResult<DesktopInfo> desktop_info(const std::vector<IconSnapshot>&) override { return unsupported(); }
  CoreResult<Unit> begin_overlay_session(std::vector<OverlayInstance>, const OverlayFeatures&) override {
    return unsupported();
  }
  CoreResult<Unit> commit_overlay_positions(const std::vector<Move>&) override { return unsupported(); }
  CoreResult<Unit> commit_overlay_frame(const std::vector<FrameEntry>&) override { return unsupported(); }
  void discard_prepared_session() override {}
  CoreResult<Unit> poll_prepared_session() override { return unsupported(); }
  CoreResult<std::unique_ptr<SceneRenderer>> prepare_scene(const Canvas&, std::vector<OverlayInstance>,
                                                           const OverlayFeatures&) override {
    return unsupported();
  }
  CoreResult<CapturedFrame> capture_overlay_frame(double) override { return unsupported(); }
  CoreResult<Unit> set_real_icons_visible(bool) override { return unsupported(); }
  CoreResult<Unit> poll_overlay() override { return unsupported(); }
  CoreResult<FinalCommitOutcome> finalize_overlay_session(const std::vector<Move>&) override {
    return unsupported();
  }
  CoreResult<SnapshotResult> render_overlay_snapshot(std::uint32_t, std::uint32_t, float, const std::vector<Move>&,
                                                     const OverlayFeatures&) override {
    return unsupported();
  }
};

}  // namespace

std::unique_ptr<DesktopBackend> make_unsupported_backend() { return std::make_unique<UnsupportedBackend>(); }

}  // namespace tdr::backend
