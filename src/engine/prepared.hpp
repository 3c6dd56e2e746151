#pragma once
// What a prepared run and its timeline share with the threads that drive
// them: the control messages a PreparedAnimation sends to its waiting run,
// the timeline's commands, its published record and the completion slot of
// one play_to. The worker side lives in timeline.hpp.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "common/timespan.hpp"
#include "engine/channel.hpp"
#include "engine/interrupt.hpp"
#include "engine/types.hpp"

namespace tdr::engine {

enum class TimelineState : std::uint8_t { Paused = 0, Playing = 1, Closed = 2 };
enum class PlaybackOutcome : std::uint8_t { Reached = 0, Interrupted = 1, Closed = 2 };
enum class TimelineCloseMode : std::uint8_t { RestoreOrigins = 0, LeaveInPlace = 1, TeleportToTarget = 2 };

// The record a TimelineSession reads; the worker writes it once per published
// frame. One lock, held only to copy in or out.
class TimelineShared {
 public:
  std::thread::id worker_thread() const;
  bool on_worker_thread() const { return worker_thread() == std::this_thread::get_id(); }
  double position() const;
  double speed() const;
  std::vector<IconAnimationState> snapshot() const;
  bool real_icons_visible() const;
  TimelineState state() const;

  // ---- worker side ----
  void attach(std::thread::id worker);
  void publish(double position, double speed, TimelineState state, std::vector<IconAnimationState> snapshot);
  void set_real_icons_visible(bool visible);
  void close();

 private:
  mutable std::mutex mutex_;
  std::thread::id worker_;
  double position_ = 0;
  double speed_ = 1.0;
  std::vector<IconAnimationState> snapshot_;
  bool real_icons_visible_ = false;
  TimelineState state_ = TimelineState::Paused;
};

// The outcome of one play_to, shared by the worker and one PlaybackHandle.
// Settles once; later completions are ignored.
class PlaybackSlot {
 public:
  // `worker` is the thread that completes the slot; waiting there is refused.
  explicit PlaybackSlot(std::thread::id worker) : worker_(worker) {}

  std::thread::id worker_thread() const { return worker_; }
  std::optional<PlaybackOutcome> outcome() const;
  // Blocks until settled; wait_for gives up (nullopt) when `timeout` passes.
  // BackendUnavailable on the worker thread, which could never settle it.
  // Both give up (wait_given_up) when the thread's interrupt check says so
  // (interrupt.hpp).
  CoreResult<PlaybackOutcome> wait();
  CoreResult<std::optional<PlaybackOutcome>> wait_for(TimeSpan timeout);

  // False when the slot had already settled.
  bool complete(PlaybackOutcome outcome);

 private:
  const std::thread::id worker_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<PlaybackOutcome> outcome_;
};

using Ack = OneshotSender<CoreResult<Unit>>;
using CaptureReply = OneshotSender<CoreResult<backend::CapturedFrame>>;

namespace timeline_command {

struct Capture {
  Ack ack;
  CaptureReply result;
};
struct SeekAndCapture {
  Ack ack;
  double position = 0;
  CaptureReply result;
};
struct PlayTo {
  Ack ack;
  double position = 0;
  double speed = 1.0;
  std::shared_ptr<PlaybackSlot> slot;
};
struct Seek {
  Ack ack;
  double position = 0;
};
struct Pause {
  Ack ack;
};
struct SetSpeed {
  Ack ack;
  double speed = 1.0;
};
struct SetRealIconsVisible {
  Ack ack;
  bool visible = false;
};
struct Close {
  Ack ack;
  TimelineCloseMode mode = TimelineCloseMode::RestoreOrigins;
};

}  // namespace timeline_command

using TimelineCommand =
    std::variant<timeline_command::Capture, timeline_command::SeekAndCapture, timeline_command::PlayTo,
                 timeline_command::Seek, timeline_command::Pause, timeline_command::SetSpeed,
                 timeline_command::SetRealIconsVisible, timeline_command::Close>;

namespace prepared_control {

// The timeline starts paused at position 0.
struct OpenTimeline {
  std::shared_ptr<TimelineShared> shared;
  Receiver<TimelineCommand> commands;
  OneshotSender<Unit> opened;
};
struct Start {};
struct Cancel {};

}  // namespace prepared_control

using PreparedControl = std::variant<prepared_control::OpenTimeline, prepared_control::Start, prepared_control::Cancel>;

// Carried by the Animate of a prepared run: the run listens on `control`
// while it waits, and sends `ready` once its overlay session is open.
struct PreparedPair {
  Receiver<PreparedControl> control;
  OneshotSender<Unit> ready;
};

}  // namespace tdr::engine
