#include "engine/worker.hpp"

#if defined(__GLIBC__)
#include <cxxabi.h>
#endif

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>
#include <type_traits>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

#include "common/fork.hpp"
#include "common/log.hpp"
#include "common/per_thread.hpp"
#include "common/unwind.hpp"
#include "engine/contain.hpp"
#include "engine/controller.hpp"
#include "engine/run.hpp"

namespace tdr::engine {

namespace {

// Merges several lambdas into one visitor for std::visit. A lambda that names a command type wins
// over the generic auto& one, because overload resolution prefers a non-template on an equal
// match.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the lambda types be deduced from the braces, so Overloaded{...} needs no template
// arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A reply whose caller gave up is dropped with its payload.
template <class T>
void answer(Reply<T>& reply, CoreResult<T> value) {
  (void)reply.send(std::move(value));
}

// Elsewhere the thread keeps its default name. Linux limits a name to 15 characters and rejects
// longer ones; this one has 10.
void name_this_thread() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "tdr-worker");
#elif defined(__APPLE__)
  pthread_setname_np("tdr-worker");
#endif
}

// How often the idle worker tries again to restore what a run left.
constexpr std::chrono::milliseconds kRetryPeriod{250};

// True when the run asked the worker to end.
bool serve_idle(WorkerContext& ctx, WorkerCommand& cmd) {
  // Tried first, so that the visitor below has to deal only with commands that change something or
  // control the worker. Its last, generic lambda merely completes the overload set for the
  // read-only types.
  if (serve_read_only(ctx.backend, cmd)) return false;
  return std::visit(
      Overloaded{
          [&](command::ApplyFlags& c) {
            answer(c.reply, ctx.backend.apply_flags(c.mask, c.values));
            return false;
          },
          [&](command::SetPositions& c) {
            // Takes the shared list out of the command, which stays alive in run_worker until the
            // next one; a share left there would outlast the answer.
            auto moves = std::move(c.moves);
            auto unresolved = ctx.backend.set_positions(*moves);
            // The caller that gets the answer then holds the moves alone,
            // and may write its next ones into them.
            moves.reset();
            answer(c.reply, std::move(unresolved));
            return false;
          },
          [&](command::PrepareScene& c) { return run_scene(ctx, std::move(c)); },
          [&](command::Animate& c) {
            // The state is built on the worker's own command sender. One reference goes to the
            // caller with the reply and the other moves into the RunRequest, so both sides look at
            // the same object.
            auto state = std::make_shared<HandleState>(ctx.self);
            // The handle goes back before planning; every later failure
            // arrives through it.
            answer<std::shared_ptr<HandleState>>(c.reply, state);
            // Only the specs, options and prepared part are moved out. The reply stays in the
            // command, where answer_error can still try it if the run throws. The result says
            // whether the worker should end.
            return run_animation(ctx, RunRequest{std::move(c.specs), std::move(c.options), std::move(state),
                                                 std::move(c.prepared)});
          },
          // The animation it names has already ended.
          [](command::Stop&) { return false; },
          [](command::Shutdown&) { return true; },
          [](auto&) { return false; },
      },
      cmd);
}

// Answers for the backend: an exception a backend operation throws comes
// back as an error of the kind that operation reports its failures with
// (Shell operations BackendUnavailable, the overlay and snapshots
// OverlayUnavailable, scenes and captures InvalidEffect, as their device
// failures are), so the request fails and the worker keeps serving. Scene
// renderers it hands out answer the same way.
class ContainedBackend final : public backend::DesktopBackend {
 public:
  // Keeps only a reference, so the wrapped backend has to outlive this object. run_worker ensures
  // that by making the wrapper a local of its serving loop and dropping the backend afterwards.
  explicit ContainedBackend(backend::DesktopBackend& inner) : inner_(inner) {}

  CoreResult<std::vector<backend::IconSnapshot>> list_icons() override {
    return contain(kShell, "list_icons", [&] { return inner_.list_icons(); });
  }
  CoreResult<std::uint32_t> get_flags() override {
    return contain(kShell, "get_flags", [&] { return inner_.get_flags(); });
  }
  CoreResult<Unit> apply_flags(std::uint32_t mask, std::uint32_t values) override {
    return contain(kShell, "apply_flags", [&] { return inner_.apply_flags(mask, values); });
  }
  CoreResult<std::vector<std::string>> set_positions(const std::vector<backend::Move>& moves) override {
    return contain(kShell, "set_positions", [&] { return inner_.set_positions(moves); });
  }
  CoreResult<std::vector<motion::MonitorInfo>> list_monitors() override {
    return contain(kShell, "list_monitors", [&] { return inner_.list_monitors(); });
  }
  CoreResult<motion::DesktopInfo> desktop_info(const std::vector<backend::IconSnapshot>& icons) override {
    return contain(kShell, "desktop_info", [&] { return inner_.desktop_info(icons); });
  }
  CoreResult<Unit> begin_overlay_session(std::vector<backend::OverlayInstance> instances,
                                         const backend::OverlayFeatures& features) override {
    return contain(kOverlay, "begin_overlay_session",
                   [&] { return inner_.begin_overlay_session(std::move(instances), features); });
  }
  CoreResult<Unit> commit_overlay_positions(const std::vector<backend::Move>& moves) override {
    return contain(kOverlay, "commit_overlay_positions", [&] { return inner_.commit_overlay_positions(moves); });
  }
  CoreResult<Unit> commit_overlay_frame(const std::vector<backend::FrameEntry>& frame) override {
    return contain(kOverlay, "commit_overlay_frame", [&] { return inner_.commit_overlay_frame(frame); });
  }
  void discard_prepared_session() override {
    // Nothing to answer: the session is gone either way.
    (void)contain(kOverlay, "discard_prepared_session", [&]() -> CoreResult<Unit> {
      inner_.discard_prepared_session();
      return Unit{};
    });
  }
  CoreResult<Unit> poll_prepared_session() override {
    return contain(kOverlay, "poll_prepared_session", [&] { return inner_.poll_prepared_session(); });
  }
  CoreResult<std::unique_ptr<backend::SceneRenderer>> prepare_scene(const backend::Canvas& canvas,
                                                                    std::vector<backend::OverlayInstance> instances,
                                                                    const backend::OverlayFeatures& features) override {
    return contain(kScene, "prepare_scene", [&]() -> CoreResult<std::unique_ptr<backend::SceneRenderer>> {
      auto renderer = inner_.prepare_scene(canvas, std::move(instances), features);
      if (!renderer) return renderer;
      return std::unique_ptr<backend::SceneRenderer>(std::make_unique<ContainedScene>(std::move(*renderer)));
    });
  }
  CoreResult<backend::CapturedFrame> capture_overlay_frame(double seconds) override {
    return contain(kScene, "capture_overlay_frame", [&] { return inner_.capture_overlay_frame(seconds); });
  }
  CoreResult<Unit> set_real_icons_visible(bool visible) override {
    return contain(kShell, "set_real_icons_visible", [&] { return inner_.set_real_icons_visible(visible); });
  }
  CoreResult<Unit> poll_overlay() override {
    return contain(kOverlay, "poll_overlay", [&] { return inner_.poll_overlay(); });
  }
  CoreResult<backend::FinalCommitOutcome> finalize_overlay_session(
      const std::vector<backend::Move>& final_positions) override {
    return contain(kOverlay, "finalize_overlay_session",
                   [&] { return inner_.finalize_overlay_session(final_positions); });
  }
  CoreResult<backend::SnapshotResult> render_overlay_snapshot(std::uint32_t width, std::uint32_t height,
                                                              float dpi_scale, const std::vector<backend::Move>& moves,
                                                              const backend::OverlayFeatures& features) override {
    return contain(kOverlay, "render_overlay_snapshot",
                   [&] { return inner_.render_overlay_snapshot(width, height, dpi_scale, moves, features); });
  }
  bool retry_restore() override {
    bool left = false;
    // An exception counts as nothing done; the next idle moment tries again.
    (void)contain(kShell, "retry_restore", [&]() -> CoreResult<Unit> {
      left = true;
      left = inner_.retry_restore();
      return Unit{};
    });
    return left;
  }
  CoreResult<backend::PlatformFacts> platform_facts() override {
    return contain(kShell, "platform_facts", [&] { return inner_.platform_facts(); });
  }
  // An exception leaves messages untaken: the next idle moment takes them.
  std::optional<std::chrono::milliseconds> pump_idle() override {
    try {
      return inner_.pump_idle();
    } catch (...) {
      return kRetryPeriod;
    }
  }
  // Pacing has no failure to report: an exception leaves the ticks to the
  // engine's own wait.
  void begin_tick_pacing() override {
    try {
      inner_.begin_tick_pacing();
    } catch (...) {
    }
  }
  void end_tick_pacing() override {
    try {
      inner_.end_tick_pacing();
    } catch (...) {
    }
  }
  std::int64_t tick_pacing_lead_ns() const override { return inner_.tick_pacing_lead_ns(); }
  void wait_tick(std::int64_t nanoseconds) override {
    try {
      inner_.wait_tick(nanoseconds);
    } catch (...) {
    }
  }

 private:
  // The error kind each group of operations reports. When adding an override, choose the kind its
  // ordinary failures already use, so that callers handle a thrown failure and a returned one
  // alike.
  static constexpr ErrorKind kShell = ErrorKind::BackendUnavailable;
  static constexpr ErrorKind kOverlay = ErrorKind::OverlayUnavailable;
  static constexpr ErrorKind kScene = ErrorKind::InvalidEffect;

  // Owns the backend's renderer and forwards each frame to it, so the real renderer is destroyed
  // together with this wrapper.
  class ContainedScene final : public backend::SceneRenderer {
   public:
    explicit ContainedScene(std::unique_ptr<backend::SceneRenderer> inner) : inner_(std::move(inner)) {}
    CoreResult<backend::CapturedFrame> render_scene_frame(const std::vector<backend::FrameEntry>& entries,
                                                          double seconds,
                                                          const backend::PixelDestination& into) override {
      return contain(kScene, "render_scene_frame",
                     [&] { return inner_->render_scene_frame(entries, seconds, into); });
    }

   private:
    std::unique_ptr<backend::SceneRenderer> inner_;
  };

  backend::DesktopBackend& inner_;
};

// Answers a request whose serving threw with `error`, unless it was answered
// already (a run that had handed out its handle, a scene its session).
void answer_error(WorkerCommand& cmd, const CoreError& error) {
  // Stop and Shutdown carry no reply, hence their empty cases. For the rest, the result of send is
  // ignored because the reply may be used up or its caller gone.
  std::visit(Overloaded{
                 [&](command::Stop&) {},
                 [&](command::Shutdown&) {},
                 [&](auto& c) { (void)c.reply.send(fail(error)); },
             },
             cmd);
}

const char* command_name(const WorkerCommand& cmd) {
  static constexpr const char* kNames[] = {"prepare_scene", "list_icons",    "get_flags",
                                           "apply_flags",   "set_positions", "list_monitors",
                                           "desktop_info",  "render_overlay_snapshot", "platform_facts",
                                           "animate",
                                           "stop",          "shutdown"};
  static_assert(std::size(kNames) == std::variant_size_v<WorkerCommand>);
  return kNames[cmd.index()];
}

}  // namespace

CoreError worker_crashed(std::string detail) { return CoreError::make(ErrorKind::WorkerCrashed, std::move(detail)); }

bool serve_read_only(backend::DesktopBackend& backend, WorkerCommand& cmd) {
  return std::visit(Overloaded{
                        [&](command::ListIcons& c) {
                          answer(c.reply, backend.list_icons());
                          return true;
                        },
                        [&](command::GetFlags& c) {
                          answer(c.reply, backend.get_flags());
                          return true;
                        },
                        [&](command::ListMonitors& c) {
                          answer(c.reply, backend.list_monitors());
                          return true;
                        },
                        [&](command::DesktopInfo& c) {
                          auto icons = backend.list_icons();
                          if (!icons) {
                            answer<motion::DesktopInfo>(c.reply, fail(std::move(icons).error()));
                          } else {
                            answer(c.reply, backend.desktop_info(*icons));
                          }
                          return true;
                        },
                        [&](command::RenderSnapshot& c) {
                          answer(c.reply, backend.render_overlay_snapshot(c.width, c.height, c.dpi_scale, c.moves,
                                                                         c.features));
                          return true;
                        },
                        [&](command::PlatformFacts& c) {
                          answer(c.reply, backend.platform_facts());
                          return true;
                        },
                        [](auto&) { return false; },
                    },
                    cmd);
}

// Deals with a command that arrives while the worker is occupied. Queries are answered as usual,
// and commands that would change the desktop or start other work are refused at once with
// AnimationBusy instead of being queued for later. Only Stop and Shutdown can give the caller
// something to act on; otherwise the default BusyAction comes back. `active` is the run that a
// Stop may address, and with null no Stop matches.
BusyAction handle_busy(backend::DesktopBackend& backend, WorkerCommand cmd, const HandleState* active) {
  if (serve_read_only(backend, cmd)) return {};
  // One error source for all refusals: the untyped failure converts to whichever result type the
  // reply at hand needs.
  const auto busy = [] { return fail(CoreError::make(ErrorKind::AnimationBusy)); };
  return std::visit(Overloaded{
                        [&](command::ApplyFlags& c) {
                          answer<Unit>(c.reply, busy());
                          return BusyAction{};
                        },
                        [&](command::SetPositions& c) {
                          answer<std::vector<std::string>>(c.reply, busy());
                          return BusyAction{};
                        },
                        [&](command::Animate& c) {
                          answer<std::shared_ptr<HandleState>>(c.reply, busy());
                          return BusyAction{};
                        },
                        [&](command::PrepareScene& c) {
                          answer<RenderSession>(c.reply, busy());
                          return BusyAction{};
                        },
                        [&](command::Stop& c) {
                          // Identity of the shared state: an expired target
                          // cannot be the active run, which holds its state.
                          const auto target = c.target.lock();
                          // Testing `active` first matters: an expired target locks to null, which
                          // would otherwise equal a null `active` and pass for a match. A Stop
                          // meant for an earlier run falls through and has no effect on this one.
                          if (active && target.get() == active) return BusyAction{BusyAction::Kind::Stop, c.mode};
                          return BusyAction{};
                        },
                        [](command::Shutdown&) { return BusyAction{BusyAction::Kind::Shutdown}; },
                        [](auto&) { return BusyAction{}; },
                    },
                    cmd);
}

TDR_CATCHES_FORCED_UNWIND void run_worker(Receiver<WorkerCommand> commands, std::shared_ptr<CommandSender> self,
                std::unique_ptr<backend::DesktopBackend> backend, std::shared_ptr<Clock> clock) {
  const auto serve = [&] {
    ContainedBackend contained(*backend);
    WorkerContext ctx{contained, commands, self, *clock};
    // Something an ended run could not give back (the real icons) is tried
    // again after each request and every kRetryPeriod while nothing else is
    // asked; the thread's messages are taken as often as the backend says.
    bool retry_due = true, retrying = false;
    Instant retry_at{};
    for (;;) {
      std::optional<WorkerCommand> cmd;
      if (retry_due) {
        retrying = contained.retry_restore();
        retry_at = clock->now() + kRetryPeriod;
        retry_due = false;
      }
      const std::optional<std::chrono::milliseconds> pump = contained.pump_idle();
      if (retrying || pump) {
        Instant deadline = retrying ? retry_at : Instant::max();
        if (pump) deadline = std::min(deadline, clock->now() + *pump);
        cmd = commands.recv_until(*clock, deadline);
        if (!cmd) {
          // The worker's own sender keeps the channel open: a period passed.
          retry_due = retrying && clock->now() >= retry_at;
          continue;
        }
      } else {
        cmd = commands.recv();
        if (!cmd) break;  // every sender gone: nobody can ask anything any more
      }
      retry_due = true;
      // Backend calls, runs and scenes contain their own exceptions; what is
      // left (the engine's own allocations) fails just this request.
      try {
        if (serve_idle(ctx, *cmd)) break;
      } catch (...) {
        answer_error(*cmd, error_from_exception(ErrorKind::BackendUnavailable, command_name(*cmd)));
      }
    }
  };
#if defined(__GLIBC__)
  try {
    serve();
  } catch (abi::__forced_unwind&) {
    // The thread is being ended under us (error_from_exception lets this
    // through). The unwinding must go on or the process aborts; the channel
    // and the backend go with this frame.
    commands.close();
    throw;
  }
#else
  serve();
#endif
  // Close first so that queued requests fail with "worker dropped response"
  // and later ones with "channel closed"; then drop the backend, which
  // restores any desktop state it still holds.
  commands.close();
  self.reset();
  backend.reset();
}

// ---------------------------------------------------------------------------
// Controller

CoreResult<std::unique_ptr<Controller>> Controller::spawn(std::unique_ptr<backend::DesktopBackend> backend,
                                                          std::shared_ptr<Clock> clock) {
  if (!clock) clock = system_clock();
  auto [tx, rx] = make_channel<WorkerCommand>();
  auto worker_sender = std::make_shared<CommandSender>(tx);
  std::unique_ptr<Controller> c(new Controller());
  c->commands_ = std::make_shared<CommandSender>(std::move(tx));
  try {
    c->worker_ = std::thread([rx = std::move(rx), self = std::move(worker_sender), backend = std::move(backend),
                              clock = std::move(clock)]() mutable {
      name_this_thread();
      run_worker(std::move(rx), std::move(self), std::move(backend), std::move(clock));
      // The backend is gone: so is what it kept for this thread.
      release_thread_state();
    });
  } catch (const std::system_error& e) {
    return fail(CoreError::make(ErrorKind::BackendUnavailable,
                                std::string("failed to spawn worker thread: ") + e.code().message()));
  }
  c->worker_id_ = c->worker_.get_id();
  c->generation_ = fork_generation();
  return c;
}

void Controller::shutdown() {
  if (on_worker_thread()) return;  // it cannot wait for itself
  // In a forked child the worker is the parent's: its channel already
  // refuses every request, and there is no thread to wait for.
  if (inherited(generation_)) return;
  std::lock_guard g(shutdown_mutex_);
  if (commands_) (void)commands_->send(command::Shutdown{});
  if (worker_.joinable()) worker_.join();
}

Controller::~Controller() {
  if (inherited(generation_)) {
    // The parent's thread: joining or detaching it here would fail.
    if (worker_.joinable()) abandon(std::move(worker_));
    return;
  }
  if (commands_) (void)commands_->send(command::Shutdown{});
  commands_.reset();
  if (!worker_.joinable()) return;
  // Dropped from one of its own callbacks: the worker cannot wait for itself;
  // it ends on its own after the Shutdown.
  if (on_worker_thread()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

bool Controller::on_worker_thread() const { return std::this_thread::get_id() == worker_id_; }

// The typical shape of a request: the lambda receives the reply end, places it first in the
// command, and the worker's CoreResult comes back as the return value.
CoreResult<std::vector<backend::IconSnapshot>> Controller::list_icons() {
  return request<std::vector<backend::IconSnapshot>>(*commands_, [](auto r) { return command::ListIcons{std::move(r)}; });
}

CoreResult<std::uint32_t> Controller::get_flags() {
  return request<std::uint32_t>(*commands_, [](auto r) { return command::GetFlags{std::move(r)}; });
}

// Fails with AnimationBusy if it reaches handle_busy during a run; the same goes for set_positions
// and animate.
CoreResult<Unit> Controller::apply_flags(std::uint32_t mask, std::uint32_t values) {
  return request<Unit>(*commands_, [&](auto r) { return command::ApplyFlags{std::move(r), mask, values}; });
}

// Wraps the list in shared ownership and forwards, for callers that don't want to reuse it.
CoreResult<std::vector<std::string>> Controller::set_positions(std::vector<backend::Move> moves) {
  return set_positions(std::make_shared<const std::vector<backend::Move>>(std::move(moves)));
}

CoreResult<std::vector<std::string>> Controller::set_positions(
    std::shared_ptr<const std::vector<backend::Move>> moves) {
  // Moves only the pointer, so the list itself isn't copied. The worker gives up its share before
  // it answers, which allows a caller that kept its own pointer to refill the list for the next
  // call.
  return request<std::vector<std::string>>(
      *commands_, [&](auto r) { return command::SetPositions{std::move(r), std::move(moves)}; });
}

void Controller::announce() const { commands_->announce(); }

CoreResult<std::vector<motion::MonitorInfo>> Controller::list_monitors() {
  return request<std::vector<motion::MonitorInfo>>(*commands_,
                                                   [](auto r) { return command::ListMonitors{std::move(r)}; });
}

// Takes no icons, as the worker lists them itself; a listing failure therefore also surfaces here.
CoreResult<motion::DesktopInfo> Controller::desktop_info() {
  return request<motion::DesktopInfo>(*commands_, [](auto r) { return command::DesktopInfo{std::move(r)}; });
}

CoreResult<backend::PlatformFacts> Controller::platform_facts() {
  return request<backend::PlatformFacts>(*commands_, [](auto r) { return command::PlatformFacts{std::move(r)}; });
}

CoreResult<backend::SnapshotResult> Controller::render_overlay_snapshot(std::uint32_t width, std::uint32_t height,
                                                                        float dpi_scale,
                                                                        std::vector<backend::Move> moves,
                                                                        backend::OverlayFeatures features) {
  return request<backend::SnapshotResult>(*commands_, [&](auto r) {
    return command::RenderSnapshot{std::move(r), width, height, dpi_scale, std::move(moves), features};
  });
}

// Returns as soon as the worker has handed out the run's state, before any planning. Success means
// only that the run was accepted; invalid specs or later failures show up in that state.
CoreResult<std::shared_ptr<HandleState>> Controller::animate(std::vector<IconAnimationSpec> specs,
                                                             AnimationOptions options) {
  return request<std::shared_ptr<HandleState>>(*commands_, [&](auto r) {
    // The empty last field leaves out the prepared part, so the run doesn't wait for a separate
    // start.
    return command::Animate{std::move(r), std::move(specs), std::move(options), std::nullopt};
  });
}

}  // namespace tdr::engine
