#include "engine/scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "effects/effect.hpp"
#include "engine/contain.hpp"
#include "engine/controller.hpp"
#include "engine/run.hpp"
#include "engine/worker.hpp"
#include "motion/duration.hpp"

namespace tdr::engine {

namespace {

constexpr const char* kTarget = "tdr_core::engine";

CoreError unavailable(std::string detail) { return CoreError::make(ErrorKind::BackendUnavailable, std::move(detail)); }

// One icon of an open scene: its motion (origin = the scene origin) and its
// length in seconds.
struct SceneIcon {
  AnimationPlan plan;
  double seconds = 0;
};

struct OpenScene {
  std::vector<SceneIcon> icons;  // spec order
  double duration = 0;
  std::unique_ptr<backend::SceneRenderer> renderer;
};

// The first failure is the answer; nothing prepared before it survives.
CoreResult<OpenScene> prepare(backend::DesktopBackend& backend, PrepareSceneRequest& req) {
  if (auto ok = check_canvas(req.canvas); !ok) return fail(std::move(ok).error());

  OpenScene scene;
  std::set<std::string> ids;
  for (SceneSpec& s : req.specs) {
    if (!ids.insert(s.spec.id).second)
      return fail(CoreError::make(ErrorKind::InvalidEffect, "duplicate scene icon id"));
    if (s.spec.effect) {
      if (auto valid = effects::validate(*s.spec.effect); !valid) return fail(std::move(valid).error());
    }
    auto length = motion::resolve(s.spec.duration, s.origin, s.spec.target);
    if (!length) return fail(std::move(length).error());
    SceneIcon icon;
    icon.plan.id = std::move(s.spec.id);
    icon.plan.curve_x = std::move(s.spec.curve_x);
    icon.plan.curve_y = std::move(s.spec.curve_y);
    icon.plan.effect = share_effect(std::move(s.spec.effect));
    icon.plan.set_duration(*length);
    icon.plan.origin = s.origin;
    icon.plan.current = s.origin;
    icon.plan.target = s.spec.target;
    icon.seconds = length->as_secs_f64();
    scene.duration = std::max(scene.duration, icon.seconds);
    scene.icons.push_back(std::move(icon));
  }

  // The artwork comes from the real icons, so every one must be there.
  auto listed = backend.list_icons();
  if (!listed) return fail(std::move(listed).error());
  if (!scene.icons.empty()) {
    std::set<std::string> present;
    for (const backend::IconSnapshot& i : *listed) present.insert(i.id);
    for (const SceneIcon& icon : scene.icons) {
      if (!present.count(icon.plan.id)) return fail(unavailable("scene contains an unavailable desktop icon"));
    }
  }

  // No stationary icons: a scene draws only what it was given.
  std::vector<backend::OverlayInstance> instances;
  instances.reserve(scene.icons.size());
  for (const SceneIcon& icon : scene.icons) {
    backend::OverlayInstance in;
    in.id = icon.plan.id;
    in.effect = effect_of(icon.plan);
    in.origin = icon.plan.origin;
    in.target = icon.plan.target;
    instances.push_back(std::move(in));
  }
  auto renderer = backend.prepare_scene(req.canvas, std::move(instances), req.features);
  if (!renderer) return fail(std::move(renderer).error());
  scene.renderer = std::move(renderer).value();
  return scene;
}

// Frame entries at `seconds` (already checked). A pure function of the time:
// nothing carries over from earlier renders.
std::vector<backend::FrameEntry> frame_at(const std::vector<SceneIcon>& icons, double seconds) {
  std::vector<backend::FrameEntry> entries;
  entries.reserve(icons.size());
  for (const SceneIcon& icon : icons) {
    const AnimationPlan& p = icon.plan;
    Point at;
    float t;
    if (icon.seconds != 0) {
      const double u = std::clamp(seconds / icon.seconds, 0.0, 1.0);
      // The exact endpoints wherever single precision could not tell t from
      // 0 or 1, so that the curves never nudge an icon off them.
      if (u <= 0x1p-150) {
        at = p.origin;
      } else if (u >= 1.0 - 0x1p-25) {
        at = p.target;
      } else {
        at = evaluate(p, static_cast<float>(u));
      }
      t = static_cast<float>(u);
    } else if (seconds > 0) {
      at = p.target;
      t = 1.0f;
    } else {
      at = p.origin;
      t = 0.0f;
    }
    entries.push_back({p.id, at, t, static_cast<float>(seconds)});
  }
  return entries;
}

CoreResult<backend::CapturedFrame> render(OpenScene& scene, double seconds, const backend::PixelDestination& into) {
  // Refused without touching the renderer.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > scene.duration)
    return fail(CoreError::make(ErrorKind::InvalidDuration, "scene time must be finite and within its duration"));
  seconds += 0.0;  // -0 is 0
  return scene.renderer->render_scene_frame(frame_at(scene.icons, seconds), seconds, into);
}

// Serves the open scene: its requests and the worker's commands in the order
// they were sent, so that renders sent back to back by several threads hold
// back a command by at most those already queued before it. Dropping the
// session counts from the moment it happened: a caller that dropped it and
// then asks the controller for something finds the scene over.
bool serve(WorkerContext& ctx, Receiver<SceneRequest>& requests, OpenScene& scene) {
  for (;;) {
    Next<SceneRequest> next = next_of(ctx.clock, std::nullopt, ctx.commands, requests);
    if (next.gone) {
      TDR_EVENT(log::Level::Debug, kTarget, "render session dropped");
      return false;
    }
    if (next.command) {
      // No Stop can name a scene: nothing outside holds its identity.
      if (handle_busy(ctx.backend, std::move(*next.command), nullptr).kind == BusyAction::Kind::Shutdown) return true;
      continue;
    }
    std::optional<SceneRequest>& req = next.message;
    if (auto* r = std::get_if<scene::Render>(&*req)) {
      // The renderer contains its own exceptions; this is the frame's
      // entries. The lent memory is let go of before the reply: the caller
      // that gets the frame then holds the last hold on it.
      backend::PixelDestination into = std::move(r->into);
      auto frame = contain(ErrorKind::BackendUnavailable, "render_at", [&] { return render(scene, r->seconds, into); });
      into = {};
      (void)r->reply.send(std::move(frame));
      continue;
    }
    // CloseScene: the renderer goes, and the channel with it, before the
    // acknowledgement, so that a render sent after close() returns finds the
    // session closed.
    scene.renderer.reset();
    requests.close();
    (void)std::get<scene::CloseScene>(*req).ack.send(Unit{});
    TDR_EVENT(log::Level::Debug, kTarget, "render session closed");
    return false;
  }
}

}  // namespace

CoreResult<Unit> check_canvas(const backend::Canvas& c) {
  constexpr std::uint32_t kMaxSide = 8192;
  constexpr std::uint64_t kMaxPixels = 33554432;
  const bool ok = c.width >= 1 && c.width <= kMaxSide && c.height >= 1 && c.height <= kMaxSide &&
                  std::uint64_t{c.width} * c.height <= kMaxPixels && std::isfinite(c.dpi_scale) &&
                  c.dpi_scale >= 0.5f && c.dpi_scale <= 4.0f && c.icon_size >= 16 && c.icon_size <= 256;
  if (ok) return Unit{};
  return fail(CoreError::make(ErrorKind::InvalidEffect,
                              "canvas requires dimensions 1..8192, at most 33554432 pixels, DPI scale 0.5..4 and "
                              "icon size 16..256 DIP"));
}

bool run_scene(WorkerContext& ctx, PrepareSceneRequest request) {
  // The backend contains its own exceptions; this is the engine's part.
  auto prepared =
      contain(ErrorKind::BackendUnavailable, "prepare_scene", [&] { return prepare(ctx.backend, request); });
  if (!prepared) {
    (void)request.reply.send(fail(std::move(prepared).error()));
    return false;
  }
  OpenScene scene = std::move(prepared).value();
  // Built on the command channel's wait set so that the worker waits on both.
  auto [tx, rx] = make_channel<SceneRequest>(ctx.self->wait_set());
  // A caller that gave up takes the session with it; the renderer goes on
  // return.
  const std::uint64_t frame_bytes = std::uint64_t{request.canvas.width} * request.canvas.height * 4;
  if (!request.reply.send(RenderSession(std::move(tx), scene.duration, frame_bytes, std::this_thread::get_id())))
    return false;
  TDR_EVENT(log::Level::Debug, kTarget, "render session opened", {"icons", scene.icons.size()},
            {"duration", scene.duration});
  return serve(ctx, rx, scene);
}

CoreResult<backend::CapturedFrame> RenderSession::render_at(double seconds, backend::PixelDestination into) const {
  if (std::this_thread::get_id() == worker_) return fail(unavailable("render calls cannot run on the worker"));
  auto [tx, rx] = make_oneshot<CoreResult<backend::CapturedFrame>>();
  // This thread has nothing to do until the frame comes: it helps read it
  // back into the memory it lent.
  std::shared_ptr<backend::HelpedCopy> help;
  if (into.data && into.size >= backend::HelpedCopy::kWorthHelping && several_cores()) {
    help = std::make_shared<backend::HelpedCopy>();
    into.helper = std::make_shared<backend::CopyOffer>(help);
  }
  if (!requests_.send(scene::Render{seconds, std::move(tx), std::move(into)}))
    return fail(unavailable("render session closed"));
  if (help) {
    watch_for(help->settled());
    help->help([](auto& lock, auto& cv, auto done) { return wait_done(lock, cv, std::nullopt, done); });
  }
  std::optional<CoreResult<backend::CapturedFrame>> answer = rx.recv();
  if (!answer) return fail(worker_crashed("render worker stopped"));
  return std::move(*answer);
}

CoreResult<Unit> RenderSession::close() const {
  if (std::this_thread::get_id() == worker_) return fail(unavailable("close cannot run on the worker"));
  auto [tx, rx] = make_oneshot<Unit>();
  // Gone already, or acknowledged, or the worker ended meanwhile: closed
  // either way.
  if (requests_.send(scene::CloseScene{std::move(tx)})) (void)rx.recv();
  return Unit{};
}

CoreResult<RenderSession> Controller::prepare_scene(backend::Canvas canvas, std::vector<SceneSpec> specs,
                                                    backend::OverlayFeatures features) {
  return request<RenderSession>(*commands_, [&](auto r) {
    return command::PrepareScene{std::move(r), canvas, std::move(specs), features};
  });
}

}  // namespace tdr::engine
