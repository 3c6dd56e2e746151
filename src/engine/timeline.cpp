/*
 * Plays a prepared icon animation along a position from 0 to 1 that callers steer from their own
 * threads. Controller::prepare() starts a run that waits in wait_prepared() until its
 * PreparedAnimation is started, opened as a timeline or cancelled, which can happen once. Session
 * calls then become commands on a channel, and TimelineDriver::run() on the worker serves them,
 * works out the position, draws a frame and answers the callers afterwards. TimelineShared carries
 * the last shown state back under a mutex, and PlaybackSlot reports how one play_to() ended. The
 * driver needs attach() before run(), and end() to release whoever still waits.
 */
#include "engine/timeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/log.hpp"
#include "engine/controller.hpp"

namespace tdr::engine {

namespace {

constexpr const char* kTarget = "tdr_core::engine";
// How often a prepared session is kept alive, and how often a paused
// timeline checks on its overlay.
constexpr Instant kIdlePoll = std::chrono::milliseconds(50);

// Joins several lambdas into one callable, so that std::visit picks the handler by the type of the
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

CoreError unavailable(std::string detail) {
  return CoreError::make(ErrorKind::BackendUnavailable, std::move(detail));
}
CoreError session_closed() { return unavailable("timeline session is closed"); }
// For calls that wait on the worker: made from the worker itself, they would block the one thread
// that can answer them.
CoreError on_worker() { return unavailable("blocking timeline calls cannot run on the animation worker"); }

double secs_f64(Instant span) { return std::chrono::duration<double>(span).count(); }

// Each icon's current point is its origin and its progress 0, so a snapshot can be read before the
// first frame is drawn.
std::vector<IconAnimationState> initial_snapshot(const std::vector<AnimationPlan>& plans) {
  std::vector<IconAnimationState> out;
  out.reserve(plans.size());
  for (const AnimationPlan& p : plans) out.push_back({p.id, p.origin, p.origin, p.target, 0.0f, false});
  return out;
}

}  // namespace

// ---- shared records ------------------------------------------------------------

std::thread::id TimelineShared::worker_thread() const {
  std::lock_guard g(mutex_);
  return worker_;
}
// publish() writes position, speed, state and snapshot under one lock, but each getter locks for
// itself, so two getter calls in a row may see two different frames.
double TimelineShared::position() const {
  std::lock_guard g(mutex_);
  return position_;
}
double TimelineShared::speed() const {
  std::lock_guard g(mutex_);
  return speed_;
}
// Returns a copy, which the caller can keep while the worker publishes the next frame.
std::vector<IconAnimationState> TimelineShared::snapshot() const {
  std::lock_guard g(mutex_);
  return snapshot_;
}
bool TimelineShared::real_icons_visible() const {
  std::lock_guard g(mutex_);
  return real_icons_visible_;
}
TimelineState TimelineShared::state() const {
  std::lock_guard g(mutex_);
  return state_;
}
void TimelineShared::attach(std::thread::id worker) {
  std::lock_guard g(mutex_);
  worker_ = worker;
}
void TimelineShared::publish(double position, double speed, TimelineState state,
                             std::vector<IconAnimationState> snapshot) {
  std::lock_guard g(mutex_);
  position_ = position;
  speed_ = speed;
  // Closed is final: a publish that comes after close() still updates the numbers but cannot make
  // the session look open again.
  if (state_ != TimelineState::Closed) state_ = state;
  snapshot_ = std::move(snapshot);
}
void TimelineShared::set_real_icons_visible(bool visible) {
  std::lock_guard g(mutex_);
  real_icons_visible_ = visible;
}
void TimelineShared::close() {
  std::lock_guard g(mutex_);
  state_ = TimelineState::Closed;
}

// Empty for as long as the playback is still running.
std::optional<PlaybackOutcome> PlaybackSlot::outcome() const {
  std::lock_guard g(mutex_);
  return outcome_;
}

CoreResult<PlaybackOutcome> PlaybackSlot::wait() {
  if (std::this_thread::get_id() == worker_) return fail(on_worker());
  std::unique_lock lock(mutex_);
  // The condition is tested under the same mutex that complete() holds when it stores the outcome,
  // so a completion cannot slip in between the test and the sleep.
  if (!wait_done(lock, wake_, std::nullopt, [&] { return outcome_.has_value(); })) return fail(wait_given_up());
  return *outcome_;
}

CoreResult<std::optional<PlaybackOutcome>> PlaybackSlot::wait_for(TimeSpan timeout) {
  if (std::this_thread::get_id() == worker_) return fail(on_worker());
  using SteadyClock = std::chrono::steady_clock;
  const auto start = SteadyClock::now();
  // The time left before the clock's largest value. Adding a longer timeout to start would
  // overflow, so a saturated one of 18446744073709551615 ns, which is more than any signed 64-bit
  // count, leaves the deadline empty and the wait unlimited.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::time_point::max() - start);
  const std::uint64_t ns = timeout.as_nanos_saturating();
  // A limit beyond what the clock can represent is no limit at all.
  SteadyDeadline deadline;
  if (ns < static_cast<std::uint64_t>(room.count()))
    deadline = start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(ns));
  std::unique_lock lock(mutex_);
  if (!wait_done(lock, wake_, deadline, [&] { return outcome_.has_value(); })) {
    // A failed wait has two meanings. Once the deadline has passed it is an ordinary timeout,
    // returned as a success holding no outcome; before it, or with no deadline at all, the wait
    // was given up, which is an error.
    if (deadline && SteadyClock::now() >= *deadline) return std::optional<PlaybackOutcome>();
    return fail(wait_given_up());
  }
  return outcome_;
}

// The first outcome wins: later calls change nothing and return false. Waiters are notified after
// the lock is released, so that they don't wake only to block on the mutex.
bool PlaybackSlot::complete(PlaybackOutcome outcome) {
  {
    std::lock_guard g(mutex_);
    if (outcome_) return false;
    outcome_ = outcome;
  }
  wake_.notify_all();
  return true;
}

// ---- caller side ---------------------------------------------------------------

CoreResult<std::unique_ptr<PreparedAnimation>> Controller::prepare(std::vector<IconAnimationSpec> specs,
                                                                   AnimationOptions options) {
  // The control channel shares the worker's wait set: the waiting run blocks
  // on both at once.
  auto control = make_channel<PreparedControl>(commands_->wait_set());
  // Of the two channels, the worker gets the receiving end of control and the sending end of
  // ready. This side keeps the opposite ends: one to say later what to do, the other to learn that
  // the overlay session is up.
  auto ready = make_oneshot<Unit>();
  auto state = request<std::shared_ptr<HandleState>>(*commands_, [&](auto reply) {
    return command::Animate{std::move(reply), std::move(specs), std::move(options),
                            PreparedPair{std::move(control.second), std::move(ready.first)}};
  });
  if (!state) return fail(std::move(state).error());
  // Nothing received means that the sender was destroyed unused; wait_prepared() is what sends on
  // it. The handle's finish reason then supplies the text of the error.
  if (!ready.second.recv()) {
    // The run ended before its overlay session was ready; say how.
    const std::optional<FinishReason> why = (*state)->wait_for(std::nullopt);
    if (!why) return fail(wait_given_up());
    return fail(unavailable("preparation failed: " + why->debug()));
  }
  return std::make_unique<PreparedAnimation>(std::move(control.first), std::move(*state));
}

// Moves the control sender out under the lock and leaves nothing behind. If start(),
// open_timeline() and cancel() race, exactly one gets the sender; the others find it empty and
// send nothing.
std::optional<Sender<PreparedControl>> PreparedAnimation::take() {
  std::lock_guard g(mutex_);
  return std::exchange(control_, std::nullopt);
}

PreparedResult<std::shared_ptr<HandleState>> PreparedAnimation::start() {
  auto control = take();
  if (!control) return AlreadyConsumed{};
  if (!control->send(prepared_control::Start{}))
    return CoreResult<std::shared_ptr<HandleState>>(
        fail(CoreError::make(ErrorKind::WorkerCrashed, "preparation expired")));
  // The same handle state that prepare() received: starting goes on with the existing run and
  // makes no new one.
  return CoreResult<std::shared_ptr<HandleState>>(state_);
}

PreparedResult<TimelineSession> PreparedAnimation::open_timeline() {
  auto control = take();
  if (!control) return AlreadyConsumed{};
  auto shared = std::make_shared<TimelineShared>();
  // Read by the worker together with its own commands, so on the same wait
  // set.
  auto commands = make_channel<TimelineCommand>(control->wait_set());
  auto opened = make_oneshot<Unit>();
  if (!control->send(prepared_control::OpenTimeline{shared, std::move(commands.second), std::move(opened.first)}))
    return CoreResult<TimelineSession>(fail(unavailable("preparation expired")));
  control.reset();
  // TimelineDriver::attach() answers this after it has stored the worker's id and the first
  // snapshot, so a session handed out here has both from its first call on.
  if (!opened.second.recv()) {
    const std::optional<FinishReason> why = state_->wait_for(std::nullopt);
    if (!why) return CoreResult<TimelineSession>(fail(wait_given_up()));
    return CoreResult<TimelineSession>(fail(unavailable("timeline opening failed: " + why->debug())));
  }
  return CoreResult<TimelineSession>(TimelineSession(std::move(commands.first), std::move(shared), state_));
}

// Does nothing when the animation was already started, opened or cancelled. A failed send is
// ignored because the run has then stopped listening anyway.
void PreparedAnimation::cancel() {
  if (auto control = take()) (void)control->send(prepared_control::Cancel{});
}

CoreResult<Unit> check_timeline_position(double position) {
  if (std::isfinite(position) && position >= 0.0 && position <= 1.0) return Unit{};
  return fail(CoreError::make(ErrorKind::InvalidDuration, "timeline position must be finite and within [0, 1]"));
}

// Zero is refused because such a playback would never reach its target. Negative speeds aren't
// needed for playing backwards: the direction follows from whether the target lies below the
// current position.
CoreResult<Unit> check_timeline_speed(double speed) {
  if (std::isfinite(speed) && speed > 0.0) return Unit{};
  return fail(CoreError::make(ErrorKind::InvalidDuration, "timeline speed must be finite and positive"));
}

// Builds a command around a fresh ack, sends it and blocks until the worker answers. For commands
// that move or pace the playback the answer comes after the next frame, so the caller returns when
// the effect is on the overlay. An ack destroyed unanswered, as happens to commands still queued
// when the channel closes, reads as a closed session.
template <class Make>
CoreResult<Unit> TimelineSession::send_acked(Make&& make) const {
  if (shared_->on_worker_thread()) return fail(on_worker());
  auto ack = make_oneshot<CoreResult<Unit>>();
  if (!commands_.send(TimelineCommand(make(std::move(ack.first))))) return fail(session_closed());
  std::optional<CoreResult<Unit>> answer = ack.second.recv();
  if (!answer) return fail(session_closed());
  return std::move(*answer);
}

CoreResult<Unit> TimelineSession::seek(double position) const {
  if (auto ok = check_timeline_position(position); !ok) return ok;
  return send_acked([&](Ack ack) { return timeline_command::Seek{std::move(ack), position}; });
}

CoreResult<std::shared_ptr<PlaybackSlot>> TimelineSession::play_to(double position, double speed) const {
  if (auto ok = check_timeline_position(position); !ok) return fail(std::move(ok).error());
  if (auto ok = check_timeline_speed(speed); !ok) return fail(std::move(ok).error());
  // The slot takes the worker's id so that its waits can refuse that thread. One share travels
  // with the command and the other goes to the caller, who gets it after the first frame of the
  // playback, not at its end.
  auto slot = std::make_shared<PlaybackSlot>(shared_->worker_thread());
  auto sent = send_acked([&](Ack ack) { return timeline_command::PlayTo{std::move(ack), position, speed, slot}; });
  if (!sent) return fail(std::move(sent).error());
  return slot;
}

// Also ends a running playback as Interrupted; going on from here takes a new play_to().
CoreResult<Unit> TimelineSession::pause() const {
  return send_acked([](Ack ack) { return timeline_command::Pause{std::move(ack)}; });
}

// Unlike seek() and pause(), this leaves a running playback and its slot alive. The speed lasts
// until the next set_speed() or play_to().
CoreResult<Unit> TimelineSession::set_speed(double speed) const {
  if (auto ok = check_timeline_speed(speed); !ok) return ok;
  return send_acked([&](Ack ack) { return timeline_command::SetSpeed{std::move(ack), speed}; });
}

// Uses two replies: the ack tells whether the command was carried out, the second brings the
// pixels. When the ack reports an error, that error is returned and the second is never read.
CoreResult<backend::CapturedFrame> TimelineSession::send_capture(std::optional<double> seek_to) const {
  auto result = make_oneshot<CoreResult<backend::CapturedFrame>>();
  auto sent = send_acked([&](Ack ack) -> TimelineCommand {
    if (seek_to) return timeline_command::SeekAndCapture{std::move(ack), *seek_to, std::move(result.first)};
    return timeline_command::Capture{std::move(ack), std::move(result.first)};
  });
  if (!sent) return fail(std::move(sent).error());
  std::optional<CoreResult<backend::CapturedFrame>> frame = result.second.recv();
  if (!frame) return fail(session_closed());
  return std::move(*frame);
}

CoreResult<backend::CapturedFrame> TimelineSession::capture() const { return send_capture(std::nullopt); }

CoreResult<backend::CapturedFrame> TimelineSession::seek_and_capture(double position) const {
  if (auto ok = check_timeline_position(position); !ok) return fail(std::move(ok).error());
  return send_capture(position);
}

CoreResult<Unit> TimelineSession::set_real_icons_visible(bool visible) const {
  return send_acked([&](Ack ack) { return timeline_command::SetRealIconsVisible{std::move(ack), visible}; });
}

// Waits for the whole run to finish, not just for the command to be taken. A second close finds
// the state Closed, sends nothing and waits on the same handle. A failed send is no error either,
// since the run is then already ending.
CoreResult<FinishReason> TimelineSession::close(TimelineCloseMode mode) const {
  if (shared_->on_worker_thread()) return fail(on_worker());
  if (shared_->state() != TimelineState::Closed) {
    // Acknowledged before the final commit; the end is what we wait for.
    (void)commands_.send(timeline_command::Close{Ack{}, mode});
  }
  std::optional<FinishReason> reason = state_->wait_for(std::nullopt);
  if (!reason) return fail(wait_given_up());
  return std::move(*reason);
}

// ---- worker side: the prepared wait ----------------------------------------------

PreparedWaitOutcome wait_prepared(WorkerContext& ctx, PreparedPair pair, const HandleState& state) {
  using Kind = PreparedWaitOutcome::Kind;
  backend::DesktopBackend& backend = ctx.backend;
  // Drops the prepared overlay session before reporting, so none of the cancelling paths leaves it
  // behind. end_worker is set only for a shutdown.
  const auto cancelled = [&](bool end_worker) {
    backend.discard_prepared_session();
    PreparedWaitOutcome out;
    out.kind = Kind::Cancelled;
    out.end_worker = end_worker;
    return out;
  };

  (void)pair.ready.send(Unit{});  // a caller that gave up abandons the control sender too
  // The keep-alive deadline is not pushed back by commands served meanwhile,
  // and it is checked after each of them, so a busy caller cannot starve the
  // session's poll.
  Instant deadline = ctx.clock.now() + kIdlePoll;
  for (;;) {
    Next<PreparedControl> next = next_of(ctx.clock, deadline, ctx.commands, pair.control);
    if (next.message) {
      PreparedWaitOutcome out;
      const bool cancel = std::visit(Overloaded{
                                         [&](prepared_control::Start&) {
                                           out.kind = Kind::Start;
                                           return false;
                                         },
                                         [&](prepared_control::OpenTimeline& o) {
                                           out.kind = Kind::OpenTimeline;
                                           // Moved out because the message dies with this pass of
                                           // the loop, while the timeline needs its channel ends
                                           // afterwards.
                                           out.timeline.emplace(std::move(o));
                                           return false;
                                         },
                                         [](prepared_control::Cancel&) { return true; },
                                     },
                                     *next.message);
      if (cancel) return cancelled(false);
      return out;
    }
    if (next.gone) return cancelled(false);  // the PreparedAnimation was dropped unconsumed
    if (next.command) {
      const BusyAction action = handle_busy(backend, std::move(*next.command), &state);
      if (action.kind == BusyAction::Kind::Stop) return cancelled(false);
      if (action.kind == BusyAction::Kind::Shutdown) return cancelled(true);
      // Commands that finish early go back to waiting for the rest of the interval; one that ends
      // at or after the deadline falls through to the poll.
      if (ctx.clock.now() < deadline) continue;
    }
    auto polled = backend.poll_prepared_session();
    if (!polled) {
      backend.discard_prepared_session();
      PreparedWaitOutcome out;
      out.kind = Kind::Failed;
      out.error = std::move(polled).error();
      return out;
    }
    // Counted from the end of the poll, not from the old deadline: a poll that ends at 57 ms makes
    // the next one due at 107 ms.
    deadline = ctx.clock.now() + kIdlePoll;
  }
}

// ---- worker side: the timeline -----------------------------------------------------

TimelineDriver::TimelineDriver(prepared_control::OpenTimeline open)
    : shared_(std::move(open.shared)), commands_(std::move(open.commands)), opened_(std::move(open.opened)) {}

// Resets the playback to paused at 0 with speed 1. The timeline is as long as its longest icon:
// plans of 0.2 s and 0.5 s give 0.5 s. The worker's id and first snapshot must be stored before
// opened_ is sent, because that lets the caller's open_timeline() return.
void TimelineDriver::attach(const std::vector<AnimationPlan>& plans, Instant now) {
  playing_ = false;
  stored_ = 0;
  speed_ = 1.0;
  stored_at_ = now;
  duration_ = 0;
  for (const AnimationPlan& p : plans) duration_ = std::max(duration_, p.duration.as_secs_f64());
  shared_->attach(std::this_thread::get_id());
  shared_->publish(0.0, speed_, TimelineState::Paused, initial_snapshot(plans));
  (void)opened_.send(Unit{});  // a caller that gave up dropped the session too, which closes it
}

double TimelineDriver::position_at(Instant now) {
  if (!playing_) return stored_;
  const double p = stored_;
  const double q = target_;
  double position = q;
  if (duration_ != 0) {
    const double step = secs_f64(now - stored_at_) * speed_ / duration_;
    // std::min/std::max keep their first argument when the comparison fails
    // (a NaN), which is the rule for a position that is no number.
    position = p <= q ? std::min(p + step, q) : std::max(p - step, q);
  }
  // Exact comparison works here because min and max return q itself once the step reaches or
  // passes it. Playing to the position already held therefore arrives in the first frame.
  if (position == q) {
    stored_ = q;
    stored_at_ = now;
    playing_ = false;
    reached_ = true;
  }
  return position;
}

// Moves the base point to now, so that a change made next affects only the time after it. The
// position must be computed first, since it depends on the old stored_at_.
void TimelineDriver::bring_up_to_now(Instant now) {
  if (playing_) stored_ = position_at(now);
  stored_at_ = now;
}

// Ends the current playback, if any, and wakes its waiters. It must run before current_ takes a
// new slot, or the new playback would be the one reported as interrupted.
void TimelineDriver::interrupt_playback() {
  // A target reached but not yet shown does not count: the playback was
  // superseded before a frame reported it.
  reached_ = false;
  if (current_) current_->complete(PlaybackOutcome::Interrupted);
  current_.reset();
}

// Applies one session command and returns true only for Close, which ends run(). Commands that
// change the playback leave their ack in acks_ until the next frame is shown. command_arrived_
// makes that frame a real commit even while paused.
bool TimelineDriver::handle(backend::DesktopBackend& backend, TimelineCommand command,
                            std::vector<AnimationPlan>& plans, Instant now, Ending& ending) {
  command_arrived_ = true;
  // Answered at once, without waiting for a frame. The time passed along comes from the published
  // position, which is that of the last frame shown and not of this moment.
  if (auto* c = std::get_if<timeline_command::Capture>(&command)) {
    (void)c->result.send(backend.capture_overlay_frame(duration_ * shared_->position()));
    (void)c->ack.send(Unit{});
    return false;
  }
  if (auto* c = std::get_if<timeline_command::SetRealIconsVisible>(&command)) {
    auto done = backend.set_real_icons_visible(c->visible);
    // The shared flag follows the backend: after a failure it keeps its old value and the caller
    // gets the error.
    if (done) shared_->set_real_icons_visible(c->visible);
    (void)c->ack.send(std::move(done));
    return false;
  }

  bring_up_to_now(now);
  // std::visit demands a handler for every alternative; the first two are there only for that,
  // since their commands returned above.
  return std::visit(
      Overloaded{
          [](timeline_command::Capture&) { return false; },
          [](timeline_command::SetRealIconsVisible&) { return false; },
          [&](timeline_command::SeekAndCapture& c) {
            // Both the ack and the capture wait for the frame at the new position, which run()
            // draws next.
            acks_.push_back(std::move(c.ack));
            interrupt_playback();
            stored_ = c.position;
            playing_ = false;
            captures_.push_back(std::move(c.result));
            return false;
          },
          [&](timeline_command::PlayTo& c) {
            acks_.push_back(std::move(c.ack));
            interrupt_playback();
            // The start is not set here: bring_up_to_now() has just made stored_ and stored_at_
            // the present position and time.
            target_ = c.position;
            speed_ = c.speed;
            playing_ = true;
            current_ = std::move(c.slot);
            return false;
          },
          [&](timeline_command::Seek& c) {
            acks_.push_back(std::move(c.ack));
            interrupt_playback();
            stored_ = c.position;
            playing_ = false;
            return false;
          },
          [&](timeline_command::Pause& c) {
            // Clearing playing_ is enough to hold the position, because stored_ was brought up to
            // this moment before the visit.
            acks_.push_back(std::move(c.ack));
            interrupt_playback();
            playing_ = false;
            return false;
          },
          [&](timeline_command::SetSpeed& c) {
            acks_.push_back(std::move(c.ack));
            // The time already played is in stored_ at the old speed. On a 4 s timeline, 1 s at
            // speed 1 gives 0.25; at speed 2 the next second adds 0.5 and gives 0.75.
            speed_ = c.speed;
            return false;
          },
          [&](timeline_command::Close& c) {
            acks_.push_back(std::move(c.ack));
            // With neither of these two modes, each icon keeps the point it had in the last frame.
            for (AnimationPlan& p : plans) {
              if (c.mode == TimelineCloseMode::RestoreOrigins) p.current = p.origin;
              if (c.mode == TimelineCloseMode::TeleportToTarget) p.current = p.target;
            }
            // Restoring the origins is reported as LeaveInPlace too: the plans already carry the
            // origin as their current point.
            ending.reason = FinishReason::stopped(c.mode == TimelineCloseMode::TeleportToTarget
                                                      ? StopMode::TeleportToTarget
                                                      : StopMode::LeaveInPlace);
            // No further frame will come from this loop, so commands still waiting for one are
            // acknowledged here together with the close.
            for (Ack& a : acks_) (void)a.send(Unit{});
            acks_.clear();
            return true;
          },
      },
      command);
}

// Alternates between serving commands and drawing until a close, a dropped session, a stop, a
// shutdown or an overlay failure. It relies on attach() for the starting time and the duration.
// Each exit leaves the icons' last points in plans and the cause in the returned Ending; replies
// still pending are left for end().
TimelineDriver::Ending TimelineDriver::run(WorkerContext& ctx, const HandleState& state,
                                           std::vector<AnimationPlan>& plans, Instant period) {
  Clock& clock = ctx.clock;
  backend::DesktopBackend& backend = ctx.backend;
  Ending ending;
  std::vector<backend::FrameEntry> frame;
  std::vector<IconAnimationState> snapshot;
  Instant deadline = stored_at_ + kIdlePoll;  // opens paused

  for (;;) {
    // Commands until the deadline, in the order they were sent; a close,
    // stop or shutdown ends the loop. The frame is due once the deadline has
    // passed, however much is still queued, but one queued command is
    // served between two frames even when frames take longer than a period.
    for (bool served = false; !served || clock.now() < deadline; served = true) {
      Next<TimelineCommand> next = next_of(clock, deadline, ctx.commands, commands_);
      if (next.message) {
        if (handle(backend, std::move(*next.message), plans, clock.now(), ending)) return ending;
        continue;
      }
      if (next.gone) {
        // The session was dropped without closing: restore the origins.
        for (AnimationPlan& p : plans) p.current = p.origin;
        ending.reason = FinishReason::stopped(StopMode::LeaveInPlace);
        return ending;
      }
      // Neither a message nor a command came before the deadline, so the frame is due.
      if (!next.command) break;
      const BusyAction action = handle_busy(backend, std::move(*next.command), &state);
      if (action.kind == BusyAction::Kind::Stop) {
        ending.reason = FinishReason::stopped(action.mode);
        if (action.mode == StopMode::TeleportToTarget) {
          // Only teleporting rewrites the plans; any other stop mode keeps the points of the last
          // frame.
          for (AnimationPlan& p : plans) {
            p.current = p.target;
            p.is_final = true;
          }
        }
        return ending;
      }
      if (action.kind == BusyAction::Kind::Shutdown) {
        for (AnimationPlan& p : plans) p.current = p.origin;
        ending.reason = FinishReason::stopped(StopMode::LeaveInPlace);
        ending.end_worker = true;
        return ending;
      }
    }

    const Instant now = clock.now();
    // Must be read before position_at(), which clears playing_ on arrival. Read afterwards, the
    // frame at the target would only be polled, never committed. A paused timeline without
    // commands needs no new frame, just a check on the overlay.
    const bool needed = playing_ || command_arrived_;
    command_arrived_ = false;
    const double position = position_at(now);
    // One time in seconds shared by all icons, each of which divides it by its own length. At
    // position 0.6 of a 0.5 s timeline T is 0.3 s: an icon of 0.2 s is already at its target, one
    // of 0.5 s at 0.6 of its way.
    const double T = duration_ * position;

    frame.clear();
    snapshot.clear();
    for (AnimationPlan& p : plans) {
      const double d = p.duration.as_secs_f64();
      // An icon of zero length has nothing to divide by: it sits at its origin at position 0 and
      // at its target at any position above.
      float t = position > 0 ? 1.0f : 0.0f;
      if (d != 0) {
        const double td = std::clamp(T / d, 0.0, 1.0);
        t = static_cast<float>(td);
        // Values up to 2^-150 round to 0 in single precision, and those from 1 - 2^-25 round to 1.
        // Taking the stored points there keeps the curves from shifting an icon off its exact
        // origin or target.
        if (td <= std::ldexp(1.0, -150)) {
          p.current = p.origin;
        } else if (td >= 1.0 - std::ldexp(1.0, -25)) {
          p.current = p.target;
        } else {
          p.current = evaluate(p, t);
        }
      } else {
        p.current = position > 0 ? p.target : p.origin;
      }
      frame.push_back({p.id, p.current, t, static_cast<float>(T)});
      snapshot.push_back({p.id, p.origin, p.current, p.target, t, false});
    }

    auto shown = needed ? backend.commit_overlay_frame(frame) : backend.poll_overlay();
    if (!shown) {
      const CoreError& e = shown.error();
      // When the overlay was cancelled or the device lost, the icons are sent to their targets for
      // good. Other errors leave them at the points just computed.
      if (e.kind == ErrorKind::OverlayCancelled || e.device_lost) {
        for (AnimationPlan& p : plans) {
          p.current = p.target;
          p.is_final = true;
        }
      }
      // A cancelled overlay counts as a stop, not an error. Its waiting acks and captures are not
      // answered here; end() tells them that the session closed.
      if (e.kind == ErrorKind::OverlayCancelled) {
        TDR_EVENT(log::Level::Warn, kTarget, "overlay animation cancelled", {"reason", e.detail});
        ending.reason = FinishReason::stopped(StopMode::TeleportToTarget);
      } else {
        ending.reason = FinishReason::error("commit_overlay_frame failed: " + e.message());
        // A seek or capture waiting for this frame learns why there is none.
        for (CaptureReply& c : captures_) (void)c.send(fail(e));
        captures_.clear();
        for (Ack& a : acks_) (void)a.send(fail(e));
        acks_.clear();
      }
      return ending;
    }

    // Must follow the commit, so that the capture shows the frame its caller asked for.
    for (CaptureReply& c : captures_) (void)c.send(backend.capture_overlay_frame(T));
    captures_.clear();
    // Published before any waiter is released: a caller returning from seek(0.3) then reads 0.3
    // from the shared position and not the frame before.
    shared_->publish(position, speed_, playing_ ? TimelineState::Playing : TimelineState::Paused,
                     std::move(snapshot));
    snapshot = {};
    // Reached is reported only here, after the frame at the target was committed.
    if (reached_) {
      reached_ = false;
      if (current_) current_->complete(PlaybackOutcome::Reached);
      current_.reset();
    }
    for (Ack& a : acks_) (void)a.send(Unit{});
    acks_.clear();
    // Counted from before the drawing, so the time it took is part of the period: with a period of
    // 16 ms, a frame that takes 5 ms leaves 11 ms for commands.
    deadline = now + (playing_ ? period : kIdlePoll);
  }
}

// Releases everyone still waiting on the timeline; further calls do nothing. The state becomes
// Closed first, so a caller woken by its slot or ack already sees the session as closed.
void TimelineDriver::end() {
  if (ended_) return;
  ended_ = true;
  shared_->close();
  if (current_) current_->complete(PlaybackOutcome::Closed);
  current_.reset();
  for (Ack& a : acks_) (void)a.send(fail(session_closed()));
  acks_.clear();
  captures_.clear();  // dropped: their callers learn that the session closed
  commands_.close();  // refuses later commands and drops the queued ones
}

}  // namespace tdr::engine
