#pragma once
// The controller: one worker thread that owns the desktop backend and serves
// every request in order. Callers block on a private reply (the binding lets
// go of the interpreter while they do).

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "engine/clock.hpp"
#include "engine/handle.hpp"
#include "engine/scene.hpp"
#include "engine/types.hpp"

namespace tdr::engine {

class CommandSender;
class PreparedAnimation;  // timeline.hpp

class Controller {
 public:
  // Spawns the worker thread "tdr-worker", moving the backend into it.
  // BackendUnavailable "failed to spawn worker thread: <os error>" when the
  // thread cannot be created. `clock` defaults to the system clock.
  static CoreResult<std::unique_ptr<Controller>> spawn(std::unique_ptr<backend::DesktopBackend> backend,
                                                       std::shared_ptr<Clock> clock = nullptr);
  // Sends Shutdown and joins the worker (a running animation is finalized in
  // place first).
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  CoreResult<std::vector<backend::IconSnapshot>> list_icons();
  CoreResult<std::uint32_t> get_flags();
  CoreResult<Unit> apply_flags(std::uint32_t mask, std::uint32_t values);
  CoreResult<std::vector<std::string>> set_positions(std::vector<backend::Move> moves);
  // The same; once it has answered with success, the worker holds no
  // reference to `moves`, so the caller may write its next moves into them.
  CoreResult<std::vector<std::string>> set_positions(std::shared_ptr<const std::vector<backend::Move>> moves);
  // Tells an idle worker that a request is on its way, for a caller about to
  // spend a while preparing it: the worker wakes meanwhile instead of after.
  void announce() const;
  CoreResult<std::vector<motion::MonitorInfo>> list_monitors();
  CoreResult<motion::DesktopInfo> desktop_info();
  // What only the worker can tell of the platform (backend::PlatformFacts).
  CoreResult<backend::PlatformFacts> platform_facts();
  CoreResult<backend::SnapshotResult> render_overlay_snapshot(std::uint32_t width, std::uint32_t height,
                                                              float dpi_scale, std::vector<backend::Move> moves,
                                                              backend::OverlayFeatures features);
  // Returns the run's shared state as soon as the worker has created it,
  // before planning; later failures arrive through it.
  CoreResult<std::shared_ptr<HandleState>> animate(std::vector<IconAnimationSpec> specs, AnimationOptions options);
  // Returns once the run's overlay session is open and waiting to be
  // started. BackendUnavailable "preparation failed: <finish reason>" when
  // the run ended first.
  CoreResult<std::unique_ptr<PreparedAnimation>> prepare(std::vector<IconAnimationSpec> specs,
                                                         AnimationOptions options);
  // Opens an off-screen scene; the session renders on request until it is
  // closed or dropped. AnimationBusy while another run or scene is active.
  CoreResult<RenderSession> prepare_scene(backend::Canvas canvas, std::vector<SceneSpec> specs,
                                          backend::OverlayFeatures features);

  // Ends the worker as the destructor does (a running animation is
  // finalized in place first) but keeps the controller: later requests fail
  // with "channel closed". Does nothing on the worker thread itself.
  void shutdown();

  // In a forked child a controller made by the parent is closed: every
  // request fails with WorkerCrashed "channel closed" at once.

  // True on the worker thread itself (blocking calls from there would never
  // return).
  bool on_worker_thread() const;

 private:
  Controller() = default;
  std::shared_ptr<CommandSender> commands_;
  std::thread worker_;
  std::thread::id worker_id_;
  std::mutex shutdown_mutex_;
  // The fork generation the worker was started in (common/fork.hpp).
  std::uint64_t generation_ = 0;
};

}  // namespace tdr::engine
