#pragma once
// Off-screen scenes: the worker prepares a renderer once and then draws frames
// into memory at the exact times callers ask for. No window, no Shell writes,
// no change to icon visibility. While a scene is open it occupies the worker
// the way an animation does.

#include <cstdint>
#include <thread>
#include <variant>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "engine/channel.hpp"
#include "engine/types.hpp"

namespace tdr::engine {

struct WorkerContext;

// One icon of a scene: what it does, and where it starts in canvas pixels.
struct SceneSpec {
  IconAnimationSpec spec;
  Point origin;
};

// InvalidEffect with the canvas rule when a dimension, the pixel count, the
// DPI scale or the icon size is out of range. The binding's Canvas
// constructor applies the same check.
CoreResult<Unit> check_canvas(const backend::Canvas& canvas);

namespace scene {

struct Render {
  double seconds = 0;
  OneshotSender<CoreResult<backend::CapturedFrame>> reply;
  backend::PixelDestination into;  // let go of before the reply is sent
};
struct CloseScene {
  OneshotSender<Unit> ack;
};

}  // namespace scene

using SceneRequest = std::variant<scene::Render, scene::CloseScene>;

// The caller's end of an open scene. Movable; usable from any thread except
// the worker's. Dropping it ends the scene on the worker like close().
class RenderSession {
 public:
  RenderSession(Sender<SceneRequest> requests, double duration, std::uint64_t frame_bytes, std::thread::id worker)
      : requests_(std::move(requests)), duration_(duration), frame_bytes_(frame_bytes), worker_(worker) {}

  double duration() const { return duration_; }
  // The size of one frame's pixels: the canvas, 4 bytes a pixel.
  std::uint64_t frame_bytes() const { return frame_bytes_; }
  std::thread::id worker_thread() const { return worker_; }

  // The frame at `seconds`. BackendUnavailable "render calls cannot run on
  // the worker" on the worker thread, "render session closed" once the scene
  // no longer listens; WorkerCrashed "render worker stopped" when the request
  // was taken but never answered; the scene's own errors otherwise. The
  // pixels go to `into` when it is exactly frame_bytes() long.
  CoreResult<backend::CapturedFrame> render_at(double seconds, backend::PixelDestination into = {}) const;

  // Ends the scene and waits until the worker has let go of it (or is gone).
  // Fails only on the worker thread: BackendUnavailable "close cannot run on
  // the worker".
  CoreResult<Unit> close() const;

 private:
  Sender<SceneRequest> requests_;
  double duration_ = 0;
  std::uint64_t frame_bytes_ = 0;
  std::thread::id worker_;
};

struct PrepareSceneRequest {
  OneshotSender<CoreResult<RenderSession>> reply;
  backend::Canvas canvas;
  std::vector<SceneSpec> specs;
  backend::OverlayFeatures features;
};

// Prepares the scene and, once it is open, serves it until it is closed,
// dropped or the worker is told to shut down. True when the worker must end.
bool run_scene(WorkerContext& ctx, PrepareSceneRequest request);

}  // namespace tdr::engine
