#pragma once
// The worker's command protocol: the commands callers send, the sender every
// controller and handle holds, the request helper that waits for a reply, and
// the worker-side dispatch shared by the idle loop and every active run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "engine/channel.hpp"
#include "engine/clock.hpp"
#include "engine/handle.hpp"
#include "engine/prepared.hpp"
#include "engine/scene.hpp"
#include "engine/types.hpp"

namespace tdr::engine {

template <class T>
using Reply = OneshotSender<CoreResult<T>>;

namespace command {

// An off-screen scene (scene.hpp); answered with its RenderSession.
using PrepareScene = PrepareSceneRequest;
struct ListIcons {
  Reply<std::vector<backend::IconSnapshot>> reply;
};
struct GetFlags {
  Reply<std::uint32_t> reply;
};
struct ApplyFlags {
  Reply<Unit> reply;
  std::uint32_t mask = 0;
  std::uint32_t values = 0;
};
struct SetPositions {
  Reply<std::vector<std::string>> reply;
  std::shared_ptr<const std::vector<backend::Move>> moves;  // let go of before the reply is sent
};
struct ListMonitors {
  Reply<std::vector<motion::MonitorInfo>> reply;
};
struct DesktopInfo {
  Reply<motion::DesktopInfo> reply;
};
struct PlatformFacts {
  Reply<backend::PlatformFacts> reply;
};
struct RenderSnapshot {
  Reply<backend::SnapshotResult> reply;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float dpi_scale = 1.0f;
  std::vector<backend::Move> moves;
  backend::OverlayFeatures features;
};
// `prepared` is set for prepare(); a refused Animate drops it with the rest
// of the payload, which the caller sees as a run that never got ready.
struct Animate {
  Reply<std::shared_ptr<HandleState>> reply;
  std::vector<IconAnimationSpec> specs;
  AnimationOptions options;
  std::optional<PreparedPair> prepared;
};
struct Stop {
  std::weak_ptr<HandleState> target;
  StopMode mode = StopMode::LeaveInPlace;
};
struct Shutdown {};

}  // namespace command

using WorkerCommand = std::variant<command::PrepareScene, command::ListIcons, command::GetFlags, command::ApplyFlags,
                                   command::SetPositions, command::ListMonitors, command::DesktopInfo,
                                   command::RenderSnapshot, command::PlatformFacts, command::Animate,
                                   command::Stop, command::Shutdown>;

// The sending end of the worker's command channel, shared by the controller,
// the worker itself and every animation's HandleState.
class CommandSender {
 public:
  explicit CommandSender(Sender<WorkerCommand> tx) : tx_(std::move(tx)) {}
  // False when the worker has ended (the command is dropped).
  bool send(WorkerCommand command) const { return tx_.send(std::move(command)); }
  void announce() const { tx_.announce(); }
  // The wait set the worker blocks on; a second channel the worker must wait
  // on together with the commands is built on it.
  const std::shared_ptr<WaitSet>& wait_set() const { return tx_.wait_set(); }

 private:
  Sender<WorkerCommand> tx_;
};

CoreError worker_crashed(std::string detail);

// Sends the command built by `make(reply_sender)` and blocks for the answer.
// WorkerCrashed "channel closed" when the worker is gone, "worker dropped
// response" when it ended without answering.
template <class T, class Make>
CoreResult<T> request(const CommandSender& commands, Make&& make) {
  auto [tx, rx] = make_oneshot<CoreResult<T>>();
  if (!commands.send(WorkerCommand(make(std::move(tx))))) return fail(worker_crashed("channel closed"));
  std::optional<CoreResult<T>> answer = rx.recv();
  if (!answer) return fail(worker_crashed("worker dropped response"));
  return std::move(*answer);
}

// What the worker owns while it runs.
struct WorkerContext {
  backend::DesktopBackend& backend;
  Receiver<WorkerCommand>& commands;
  std::shared_ptr<CommandSender> self;  // handed to every HandleState for Stop
  Clock& clock;
};

// The thread body: serves commands until Shutdown, then drops the backend. A
// C++ exception thrown while a request is served fails that request (a run
// ends with an error, its desktop restored) and the worker goes on.
void run_worker(Receiver<WorkerCommand> commands, std::shared_ptr<CommandSender> self,
                std::unique_ptr<backend::DesktopBackend> backend, std::shared_ptr<Clock> clock);

// Answers ListIcons, GetFlags, ListMonitors, DesktopInfo and RenderSnapshot.
// False, with `command` untouched, for every other command.
bool serve_read_only(backend::DesktopBackend& backend, WorkerCommand& command);

// The busy rule: what an active run does with a command that arrived while
// it waits. `active` is the run's shared state (null for a run no Stop can
// name).
struct BusyAction {
  enum class Kind : std::uint8_t { Continue, Stop, Shutdown };
  Kind kind = Kind::Continue;
  StopMode mode = StopMode::LeaveInPlace;
};
BusyAction handle_busy(backend::DesktopBackend& backend, WorkerCommand command, const HandleState* active);

// What a run that listens to the worker's commands and to a channel of its
// own (a prepared run's control, a timeline's commands, a scene's renders)
// takes next: whichever was sent first, so that a flood on one channel never
// holds back what was sent on the other. `gone`: every sender of the run's
// channel has left, after everything they sent. All empty when `deadline`
// passed with nothing to take. A run that must keep a deadline checks the
// clock after each message it serves: messages that keep arriving never
// make this wait.
template <class T>
struct Next {
  std::optional<WorkerCommand> command;
  std::optional<T> message;
  bool gone = false;
};

template <class T>
Next<T> next_of(Clock& clock, std::optional<Instant> deadline, Receiver<WorkerCommand>& commands,
                Receiver<T>& other) {
  WaitSet& ws = commands.wait_set();
  std::unique_lock lock(ws.mutex);
  // The worker holds a sender of its own command channel, so only the other
  // channel can lose every sender.
  const auto ready = [&] { return other.next_arrival_locked().has_value() || commands.has_value_locked(); };
  if (!ready()) {
    if (deadline) {
      clock.wait_until(lock, ws.cv, *deadline, ready);
    } else {
      ws.cv.wait(lock, ready);
    }
  }
  Next<T> next;
  const std::optional<std::uint64_t> mine = other.next_arrival_locked();
  const std::optional<std::uint64_t> theirs =
      commands.has_value_locked() ? commands.next_arrival_locked() : std::nullopt;
  if (mine && (!theirs || *mine < *theirs)) {
    next.message = other.pop_locked();
    next.gone = !next.message;
  } else if (theirs) {
    next.command = commands.pop_locked();
  }
  return next;
}

}  // namespace tdr::engine
