#pragma once
// Prepared runs and timelines. The caller's side: PreparedAnimation (what
// prepare() returns) and TimelineSession (what open_timeline() returns). The
// worker's side: the prepared wait before the start, and the timeline that
// replaces the clock-driven tick loop of an opened timeline.

#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "engine/prepared.hpp"
#include "engine/run.hpp"
#include "engine/worker.hpp"

namespace tdr::engine {

// ---- caller side ---------------------------------------------------------------

// A second start/open_timeline on the same PreparedAnimation. A misuse of the
// object rather than an engine error: the binding raises it as RuntimeError.
struct AlreadyConsumed {};
inline constexpr const char* kAlreadyConsumed = "prepared animation already consumed";

template <class T>
using PreparedResult = std::variant<AlreadyConsumed, CoreResult<T>>;

class TimelineSession;

// A run that has opened its overlay session and waits to be started. Only
// the first of start, open_timeline and cancel has an effect; dropping an
// unconsumed object cancels the run.
class PreparedAnimation {
 public:
  PreparedAnimation(Sender<PreparedControl> control, std::shared_ptr<HandleState> state)
      : control_(std::move(control)), state_(std::move(state)) {}
  PreparedAnimation(const PreparedAnimation&) = delete;
  PreparedAnimation& operator=(const PreparedAnimation&) = delete;

  // The run's shared state, started or not.
  const std::shared_ptr<HandleState>& state() const { return state_; }

  // Starts the run without waiting for it. WorkerCrashed "preparation
  // expired" when the run no longer listens.
  PreparedResult<std::shared_ptr<HandleState>> start();
  // Opens the run as a timeline and waits until the worker has drawn its
  // first frame. BackendUnavailable "preparation expired" when the run no
  // longer listens, "timeline opening failed: <finish reason>" when it ended
  // instead of opening.
  PreparedResult<TimelineSession> open_timeline();
  // Releases an unused session; does nothing once consumed.
  void cancel();

 private:
  std::optional<Sender<PreparedControl>> take();

  std::mutex mutex_;
  std::optional<Sender<PreparedControl>> control_;  // empty once consumed
  const std::shared_ptr<HandleState> state_;
};

// InvalidDuration unless finite and within [0, 1] / finite and above 0.
CoreResult<Unit> check_timeline_position(double position);
CoreResult<Unit> check_timeline_speed(double speed);

// The caller's end of an open timeline. Usable from any thread except the
// worker's; dropping it closes the timeline with RestoreOrigins.
class TimelineSession {
 public:
  TimelineSession(Sender<TimelineCommand> commands, std::shared_ptr<TimelineShared> shared,
                  std::shared_ptr<HandleState> state)
      : commands_(std::move(commands)), shared_(std::move(shared)), state_(std::move(state)) {}

  const TimelineShared& shared() const { return *shared_; }
  const std::shared_ptr<HandleState>& state() const { return state_; }

  // Each returns once the worker has published the frame that reflects it.
  CoreResult<Unit> seek(double position) const;
  CoreResult<std::shared_ptr<PlaybackSlot>> play_to(double position, double speed) const;
  CoreResult<Unit> pause() const;
  CoreResult<Unit> set_speed(double speed) const;
  // The overlay's current frame, without changing playback.
  CoreResult<backend::CapturedFrame> capture() const;
  CoreResult<backend::CapturedFrame> seek_and_capture(double position) const;
  // The backend's answer.
  CoreResult<Unit> set_real_icons_visible(bool visible) const;
  // Asks the run to close (unless it already has) and waits for its end.
  CoreResult<FinishReason> close(TimelineCloseMode mode) const;

 private:
  template <class Make>
  CoreResult<Unit> send_acked(Make&& make) const;
  CoreResult<backend::CapturedFrame> send_capture(std::optional<double> seek_to) const;

  Sender<TimelineCommand> commands_;
  std::shared_ptr<TimelineShared> shared_;
  std::shared_ptr<HandleState> state_;
};

// ---- worker side ---------------------------------------------------------------

// How the prepared wait ended.
struct PreparedWaitOutcome {
  enum class Kind : std::uint8_t { Start, OpenTimeline, Cancelled, Failed };
  Kind kind = Kind::Start;
  std::optional<prepared_control::OpenTimeline> timeline;  // OpenTimeline
  bool end_worker = false;                                  // Cancelled by Shutdown
  std::optional<CoreError> error;                           // Failed
};

// Sends the ready signal, then keeps the prepared overlay session alive until
// the caller starts, opens, cancels or abandons it, serving worker commands
// meanwhile. Cancelled and Failed have already discarded the session. The
// control channel is closed on return.
PreparedWaitOutcome wait_prepared(WorkerContext& ctx, PreparedPair pair, const HandleState& state);

// The worker-side record of an opened timeline.
class TimelineDriver {
 public:
  explicit TimelineDriver(prepared_control::OpenTimeline open);
  ~TimelineDriver() { end(); }
  TimelineDriver(const TimelineDriver&) = delete;
  TimelineDriver& operator=(const TimelineDriver&) = delete;

  // After the first frame: paused at 0, publishes the initial snapshot and
  // tells the caller that the timeline is open.
  void attach(const std::vector<AnimationPlan>& plans, Instant now);

  struct Ending {
    FinishReason reason;
    bool end_worker = false;
  };
  // Serves timeline and worker commands and draws frames until the timeline
  // is closed, the run is stopped or shut down, or the overlay fails.
  Ending run(WorkerContext& ctx, const HandleState& state, std::vector<AnimationPlan>& plans, Instant period);

  // Marks the timeline closed, settles the current playback and answers
  // what is still queued. Idempotent.
  void end();

 private:
  double position_at(Instant now);
  void bring_up_to_now(Instant now);
  void interrupt_playback();
  // True when the command ends the loop (Close).
  bool handle(backend::DesktopBackend& backend, TimelineCommand command, std::vector<AnimationPlan>& plans,
              Instant now, Ending& ending);

  std::shared_ptr<TimelineShared> shared_;
  Receiver<TimelineCommand> commands_;
  OneshotSender<Unit> opened_;

  bool playing_ = false;
  double target_ = 0;
  double speed_ = 1.0;
  double stored_ = 0;
  Instant stored_at_{0};
  double duration_ = 0;  // seconds: the longest plan
  std::shared_ptr<PlaybackSlot> current_;
  bool reached_ = false;
  bool command_arrived_ = false;
  std::vector<Ack> acks_;               // for the next published frame
  std::vector<CaptureReply> captures_;  // for the next committed frame
  bool ended_ = false;
};

}  // namespace tdr::engine
