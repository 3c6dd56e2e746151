#include <algorithm>
#include <exception>

#include "common/log.hpp"
#include "engine/contain.hpp"
#include "engine/run.hpp"
#include "engine/timeline.hpp"

namespace tdr::engine {

namespace {

constexpr const char* kTarget = "tdr_core::engine";

void apply_flag_op(backend::DesktopBackend& backend, const std::optional<backend::FolderFlagOp>& op) {
  if (!op) return;
  const backend::MaskedUpdate u = op->update();
  (void)backend.apply_flags(u.mask, u.values);  // a flag change never decides the run
}

std::vector<backend::Move> current_moves(const std::vector<AnimationPlan>& plans) {
  std::vector<backend::Move> moves;
  moves.reserve(plans.size());
  for (const AnimationPlan& p : plans) moves.push_back({p.id, p.current});
  return moves;
}

void teleport_unfinished(std::vector<AnimationPlan>& plans) {
  for (AnimationPlan& p : plans) {
    if (p.is_final) continue;
    p.current = p.target;
    p.is_final = true;
  }
}

class Run {
 public:
  Run(WorkerContext& ctx, RunRequest& req)
      : ctx_(ctx),
        backend_(ctx.backend),
        clock_(ctx.clock),
        state_(*req.state),
        options_(req.options),
        prepared_(std::move(req.prepared)) {}

  // True when the worker must end afterwards.
  bool execute(std::vector<IconAnimationSpec> specs);
  bool published() const { return published_; }
  bool end_worker() const { return end_worker_; }
  // Ends a run cut short by `e` wherever it was, as an error: an overlay
  // session that was shown is finalized with the icons where they are and
  // the after-flags follow the before-flags; one never shown is discarded.
  void abandon(const CoreError& e);

 private:
  bool start_overlay(std::vector<backend::OverlayInstance> instances);
  void run_fallback();
  void first_frame_failed(const CoreError& e);
  // finalize_overlay_session with the plans' current positions, then the
  // after-flags; once.
  std::optional<FinalCommitOutcome> close_session();
  void tick_loop();
  // Waits for the deadline, serving commands meanwhile. A cause that ends
  // the loop (a Stop for this run or a Shutdown) is recorded in reason_.
  bool wait_for_deadline(Instant deadline);
  void finalize();
  void fail(const CoreError& e) {
    published_ = true;
    state_.fail(e);
  }
  void finish(std::optional<FinalCommitOutcome> commit) {
    published_ = true;
    state_.finish(snapshot_of(plans_, clock_.now()), *reason_, std::move(commit), [this] {
      if (timeline_) timeline_->end();
    });
  }

  WorkerContext& ctx_;
  backend::DesktopBackend& backend_;
  Clock& clock_;
  HandleState& state_;
  const AnimationOptions& options_;
  std::optional<PreparedPair> prepared_;      // until the prepared wait
  std::unique_ptr<TimelineDriver> timeline_;  // an opened timeline

  std::vector<AnimationPlan> plans_;
  std::size_t missing_count_ = 0;
  Instant start_{0};
  std::uint64_t ticks_finalized_ = 0;
  std::optional<FinishReason> reason_;
  bool end_worker_ = false;
  bool published_ = false;

  // How far the desktop has been changed, for abandon().
  enum class Session : std::uint8_t { None, Open, Shown };
  Session session_ = Session::None;
  bool before_flags_applied_ = false;
  bool after_flags_applied_ = false;
  bool session_closed_ = false;
  std::optional<FinalCommitOutcome> closed_commit_;
};

bool Run::execute(std::vector<IconAnimationSpec> specs) {
  auto planned = plan(backend_, std::move(specs), options_, clock_.now());
  if (!planned) {
    fail(planned.error());
    return false;
  }
  plans_ = std::move(planned->plans);
  missing_count_ = planned->missing.size();
  TDR_EVENT(log::Level::Info, kTarget, "animation starting", {"animating", plans_.size()},
            {"missing", missing_count_});
  {
    std::vector<IconAnimationState> initial;
    initial.reserve(plans_.size());
    for (const AnimationPlan& p : plans_) initial.push_back({p.id, p.origin, p.current, p.target, 0.0f, false});
    state_.reset_for_run(std::move(planned->missing), std::move(initial));
  }

  // Animated icons in plan order, then the stationary ones: hiding the real
  // icons hides the whole desktop, so the overlay draws every icon.
  std::vector<backend::OverlayInstance> instances;
  instances.reserve(plans_.size() + planned->stationary.size());
  for (const AnimationPlan& p : plans_) {
    backend::OverlayInstance in;
    in.id = p.id;
    in.effect = effect_of(p);
    in.origin = p.origin;
    in.target = p.target;
    instances.push_back(std::move(in));
  }
  for (StationaryIcon& s : planned->stationary) {
    backend::OverlayInstance in;
    in.id = std::move(s.id);
    in.origin = s.position;
    in.target = s.position;
    in.stationary = true;
    instances.push_back(std::move(in));
  }

  const bool needs_overlay = prepared_.has_value() || std::any_of(plans_.begin(), plans_.end(), [](const AnimationPlan& p) {
                               return p.effect != nullptr;
                             });
  bool overlay = false;
  if (needs_overlay && options_.force_fallback) {
    fail(CoreError::make(ErrorKind::InvalidEffect, "preparation and effects require an overlay"));
    return false;
  }
  if (!options_.force_fallback) {
    const std::size_t count = instances.size();
    auto begun = backend_.begin_overlay_session(std::move(instances), options_.features());
    if (begun) {
      overlay = true;
      session_ = Session::Open;
      TDR_EVENT(log::Level::Debug, kTarget, "overlay session opened", {"plans", count});
    } else if (!needs_overlay && begun.error().kind == ErrorKind::OverlayUnavailable) {
      TDR_EVENT(log::Level::Warn, kTarget,
                "overlay renderer unavailable — icons will teleport to their targets without animation",
                {"reason", "backend reported OverlayUnavailable: " + begun.error().detail});
    } else {
      fail(begun.error());
      return false;
    }
  } else {
    TDR_EVENT(log::Level::Warn, kTarget,
              "overlay renderer unavailable — icons will teleport to their targets without animation",
              {"reason", "AnimationOptions::force_fallback is true — running without overlay"});
  }

  if (prepared_) {
    // A prepared run always has its overlay here: without one it failed
    // above.
    PreparedWaitOutcome waited = wait_prepared(ctx_, std::move(*prepared_), state_);
    prepared_.reset();
    switch (waited.kind) {
      case PreparedWaitOutcome::Kind::Failed:
        session_ = Session::None;  // discarded
        fail(*waited.error);
        return false;
      case PreparedWaitOutcome::Kind::Cancelled:
        session_ = Session::None;
        // Nothing was shown: no final commit, no after-flags.
        reason_ = FinishReason::stopped(StopMode::LeaveInPlace);
        finish(std::nullopt);
        return waited.end_worker;
      case PreparedWaitOutcome::Kind::OpenTimeline:
        timeline_ = std::make_unique<TimelineDriver>(std::move(*waited.timeline));
        break;
      case PreparedWaitOutcome::Kind::Start:
        break;
    }
  }

  if (overlay) {
    // The last check that the prepared session is still good before it is
    // shown.
    auto polled = backend_.poll_prepared_session();
    if (!polled) {
      backend_.discard_prepared_session();
      session_ = Session::None;
      fail(polled.error());
      return false;
    }
  }
  apply_flag_op(backend_, options_.before_flags);
  before_flags_applied_ = true;

  if (overlay) {
    std::vector<backend::FrameEntry> first;
    first.reserve(plans_.size());
    for (const AnimationPlan& p : plans_) first.push_back({p.id, p.origin, 0.0f, 0.0f});
    session_ = Session::Shown;
    auto shown = backend_.commit_overlay_frame(first);
    if (!shown) {
      first_frame_failed(shown.error());
      return false;
    }
  }

  start_ = clock_.now();
  for (AnimationPlan& p : plans_) p.start = start_;
  if (timeline_) timeline_->attach(plans_, start_);
  state_.emit_start(StartContext{plans_.size(), missing_count_});

  if (!overlay) {
    run_fallback();
    return false;
  }
  if (timeline_) {
    TimelineDriver::Ending ended = timeline_->run(ctx_, state_, plans_, tick_period(options_.tick_hz));
    reason_ = std::move(ended.reason);
    end_worker_ = ended.end_worker;
  } else {
    tick_loop();
  }
  finalize();
  return end_worker_;
}

void Run::run_fallback() {
  std::vector<backend::Move> moves;
  moves.reserve(plans_.size());
  for (const AnimationPlan& p : plans_) moves.push_back({p.id, p.target});
  auto unresolved = backend_.set_positions(moves);
  apply_flag_op(backend_, options_.after_flags);
  after_flags_applied_ = true;
  if (!unresolved) {
    fail(unresolved.error());
    return;
  }
  if (!unresolved->empty()) {
    TDR_EVENT(log::Level::Warn, kTarget, "fallback commit could not resolve every icon",
              {"unresolved", unresolved->size()});
  }
  for (AnimationPlan& p : plans_) {
    p.current = p.target;
    p.is_final = true;
  }
  reason_ = FinishReason::completed();
  finish(FinalCommitOutcome{{}, std::move(*unresolved)});
}

void Run::first_frame_failed(const CoreError& e) {
  if (e.kind == ErrorKind::OverlayCancelled) {
    teleport_unfinished(plans_);
    reason_ = FinishReason::stopped(StopMode::TeleportToTarget);
  } else {
    reason_ = FinishReason::error(e.message());
  }
  finish(close_session());
}

std::optional<FinalCommitOutcome> Run::close_session() {
  if (!session_closed_) {
    session_closed_ = true;
    if (auto outcome = backend_.finalize_overlay_session(current_moves(plans_))) closed_commit_ = std::move(*outcome);
  }
  if (!after_flags_applied_) {
    after_flags_applied_ = true;
    apply_flag_op(backend_, options_.after_flags);
  }
  return closed_commit_;
}

void Run::abandon(const CoreError& e) {
  if (published_) return;
  if (session_ == Session::Open) {
    backend_.discard_prepared_session();
    session_ = Session::None;
  }
  if (session_ == Session::None) {
    if (before_flags_applied_ && !after_flags_applied_) {
      after_flags_applied_ = true;
      apply_flag_op(backend_, options_.after_flags);
    }
    fail(e);
    return;
  }
  reason_ = FinishReason::error(e.message());
  finish(close_session());
}

bool Run::wait_for_deadline(Instant deadline) {
  // The tick is due once the deadline has passed, however many commands are
  // still queued; one queued command is served between two ticks even when
  // ticks take longer than a period.
  for (bool served = false; !served || clock_.now() < deadline; served = true) {
    std::optional<WorkerCommand> cmd = ctx_.commands.recv_until(clock_, deadline);
    if (!cmd) return true;
    const BusyAction action = handle_busy(backend_, std::move(*cmd), &state_);
    switch (action.kind) {
      case BusyAction::Kind::Continue:
        break;
      case BusyAction::Kind::Stop:
        reason_ = FinishReason::stopped(action.mode);
        if (action.mode == StopMode::TeleportToTarget) teleport_unfinished(plans_);
        return false;
      case BusyAction::Kind::Shutdown:
        reason_ = FinishReason::stopped(StopMode::LeaveInPlace);
        end_worker_ = true;
        return false;
    }
  }
  return true;
}

void Run::tick_loop() {
  const Instant period = tick_period(options_.tick_hz);
  const std::int64_t tolerance = position_tolerance(options_.position_tolerance_px);
  Instant deadline = start_ + period;
  std::vector<std::string> newly_final;
  // The ids never change during a run: the frame and the two snapshot
  // buffers that go back and forth with the handle state are given them
  // once, and a tick only rewrites numbers. The buffer handed back by the
  // first exchange is the one the run started with; from the third tick on
  // every buffer handed back is one this loop has aligned.
  std::vector<backend::FrameEntry> frame;
  frame.reserve(plans_.size());
  for (const AnimationPlan& p : plans_) frame.push_back({p.id, p.current, 0.0f, 0.0f});
  std::vector<IconAnimationState> snapshot;
  std::uint64_t ticks = 0;
  // The backend's finer timer for the run's ticks, given back however the
  // loop ends.
  struct Pacing {
    backend::DesktopBackend& backend;
    explicit Pacing(backend::DesktopBackend& b) : backend(b) { backend.begin_tick_pacing(); }
    ~Pacing() { backend.end_tick_pacing(); }
    Pacing(const Pacing&) = delete;
    Pacing& operator=(const Pacing&) = delete;
  } pacing(backend_);
  const Instant lead{backend_.tick_pacing_lead_ns()};

  for (;;) {
    // Commands are served until the last stretch, which the backend's
    // timer waits precisely; the wait after it only serves what came.
    if (lead > Instant{0}) {
      if (!wait_for_deadline(deadline - lead)) return;
      if (const Instant left = deadline - clock_.now(); left > Instant{0}) backend_.wait_tick(left.count());
    }
    if (!wait_for_deadline(deadline)) return;
    const Instant now = clock_.now();
    if (plans_.empty()) {
      reason_ = FinishReason::completed();
      return;
    }

    if (ticks < 2) align_ids(snapshot, plans_);
    ++ticks;
    const TickTotals totals =
        advance_plans(plans_, now, tolerance, secs_f32(now - start_), frame, snapshot, newly_final);
    auto committed = backend_.commit_overlay_frame(frame);
    if (!committed) {
      const CoreError& e = committed.error();
      if (e.kind == ErrorKind::OverlayCancelled) {
        TDR_EVENT(log::Level::Warn, kTarget, "overlay animation cancelled", {"reason", e.detail});
        teleport_unfinished(plans_);
        reason_ = FinishReason::stopped(StopMode::TeleportToTarget);
      } else {
        // A lost device draws no further frame: the icons go to their targets.
        if (e.device_lost) teleport_unfinished(plans_);
        reason_ = FinishReason::error("commit_overlay_frame failed: " + e.message());
      }
      return;
    }

    ticks_finalized_ += newly_final.size();
    const std::uint64_t active = totals.active;
    const float progress = totals.progress_sum / static_cast<float>(plans_.size());
    TDR_EVENT(log::Level::Trace, kTarget, "tick", {"progress", progress}, {"newly_final", newly_final.size()});
    state_.exchange_tick(progress, snapshot);
    state_.emit_tick(newly_final,
                     TickContext{std::chrono::duration<double>(now - start_).count(), progress, active,
                                 ticks_finalized_});

    if (active == 0) {
      reason_ = FinishReason::completed();
      return;
    }
    // Missed ticks are dropped, never replayed in a burst.
    deadline += period;
    const Instant after = clock_.now();
    if (deadline < after) deadline = after;
  }
}

void Run::finalize() {
  session_closed_ = true;
  auto outcome = backend_.finalize_overlay_session(current_moves(plans_));
  std::optional<FinalCommitOutcome> commit;
  if (!outcome) {
    const CoreError& e = outcome.error();
    // A timeline never ends Completed; its final commit is all it has.
    if (timeline_ || reason_->kind == FinishReason::Kind::Completed) {
      reason_ = FinishReason::error("finalize_overlay_session failed: " + e.message());
    } else {
      TDR_EVENT(log::Level::Warn, kTarget, "finalize_overlay_session failed on top of an existing failure",
                {"error", e.message()}, {"finish", reason_->debug()});
    }
  } else {
    if (!outcome->missing_ids.empty()) {
      TDR_EVENT(log::Level::Warn, kTarget,
                "final commit could not resolve every icon; they were left wherever the Shell last had them",
                {"unresolved", outcome->missing_ids.size()});
    }
    commit = std::move(*outcome);
  }
  closed_commit_ = commit;
  after_flags_applied_ = true;
  apply_flag_op(backend_, options_.after_flags);
  TDR_EVENT(log::Level::Info, kTarget, "animation finished", {"finish", reason_->debug()},
            {"ticks_finalized", ticks_finalized_});
  finish(std::move(commit));
}

}  // namespace

bool run_animation(WorkerContext& ctx, RunRequest request) {
  log::Span span(log::Level::Info, kTarget, "animation", {{"icons", request.specs.size()}});
  std::shared_ptr<HandleState> keep = request.state;
  Run run(ctx, request);
  try {
    return run.execute(std::move(request.specs));
  } catch (...) {
    // The backend's own failures arrive as errors; this is the engine's
    // (its allocations, a callback that threw).
    std::optional<CoreError> error;
    try {
      error = error_from_exception(ErrorKind::BackendUnavailable, "animation");
    } catch (...) {
      // The thread is being ended under us. Without this the handle's
      // waiters would wait forever for a run nobody drives any more; the
      // channel closes first, so that whoever they ask next learns it.
      ctx.commands.close();
      if (!run.published()) keep->fail(worker_crashed("worker ended during the animation"));
      throw;
    }
    run.abandon(*error);
    return run.end_worker();
  }
}

}  // namespace tdr::engine
