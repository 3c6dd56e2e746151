#pragma once
// HandleState: the shared record of one animation run. The worker writes it;
// any thread reads it, waits on it, stops the run and registers callbacks.
// Two locks, never held together: the state lock and the callbacks lock.
// Callbacks always run outside both.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fork.hpp"
#include "common/timespan.hpp"
#include "engine/types.hpp"

namespace tdr::engine {

class CommandSender;  // the worker's command channel (worker.hpp)

class HandleState : public std::enable_shared_from_this<HandleState> {
 public:
  using StartCallback = std::function<void(const StartContext&)>;
  using TickCallback = std::function<void(const TickContext&)>;
  using IconCallback = std::function<void(const std::string&)>;
  using FinishCallback = std::function<void(const FinishReason&)>;

  explicit HandleState(std::shared_ptr<CommandSender> commands);

  // Readers: copy under the state lock.
  bool is_running() const;
  float progress() const;
  std::vector<IconAnimationState> snapshot() const;
  std::vector<std::string> missing_icons() const;
  std::optional<FinishReason> finish_reason() const;
  std::optional<FinalCommitOutcome> final_commit() const;

  // Waiters (never from the worker thread): the finish reason, Completed if
  // none was recorded. wait blocks until the end; wait_for gives up (nullopt)
  // once `timeout` has passed (none: no limit) or when the thread's
  // interrupt check says so (interrupt.hpp).
  // In a forked child a run of the parent's never ends there: a wait on it
  // answers at once, with its reason when it had ended before the fork,
  // else an error saying that it goes on in the parent.
  FinishReason wait();
  std::optional<FinishReason> wait_for(std::optional<TimeSpan> timeout);

  // The worker made this state; a wait there could only end once the run
  // has finished.
  bool on_worker_thread() const { return worker_ == std::this_thread::get_id(); }

  // Sends Stop naming this state; does not wait; a failed send is ignored.
  void stop(StopMode mode);

  // Appended under the callbacks lock; never replayed for past events. Once
  // the run has ended no callback can fire any more: the lists are released
  // then (a callable often refers to its own handle, a cycle the Python
  // collector cannot see through this record), and later registrations are
  // dropped at once.
  void on_start(StartCallback cb);
  void on_tick(TickCallback cb);
  void on_icon_complete(IconCallback cb);
  void on_finish(FinishCallback cb);

  // ---- worker side ----
  void reset_for_run(std::vector<std::string> missing, std::vector<IconAnimationState> snapshot);
  // Publishes a tick's progress and snapshot and hands the previous
  // snapshot back in `snapshot`, so the worker can reuse its buffers instead
  // of allocating every tick.
  void exchange_tick(float progress, std::vector<IconAnimationState>& snapshot);
  void emit_start(const StartContext& ctx);
  void emit_tick(const std::vector<std::string>& newly_final, const TickContext& ctx);
  // The run ended before its final commit.
  void fail(const CoreError& error);
  // The normal end: progress 1, reason, final commit, snapshot entries of the
  // plans; then `timeline_closed` (a timeline's own end); then on_finish
  // callbacks; then running = false and waiters woken.
  void finish(const std::vector<IconAnimationState>& plans, const FinishReason& reason,
              std::optional<FinalCommitOutcome> final_commit, const std::function<void()>& timeline_closed = {});

 private:
  std::shared_ptr<CommandSender> commands_;
  const std::thread::id worker_ = std::this_thread::get_id();
  const std::uint64_t generation_ = fork_generation();
  // The answer of a wait in a forked child (see wait).
  FinishReason inherited_reason() const;
  mutable std::mutex state_mutex_;
  std::condition_variable wake_;
  std::vector<IconAnimationState> snapshot_;
  std::vector<std::string> missing_;
  std::optional<FinalCommitOutcome> final_commit_;
  std::optional<FinishReason> finish_reason_;
  float progress_ = 0;
  bool running_ = true;

  // Releases every callback list (outside the callbacks lock: a released
  // callable may run code that registers another) and refuses new ones.
  void release_callbacks();
  // Ends the run: callbacks released, running = false, waiters woken.
  void end_running();
  // `before`, then the on_finish callbacks (an exception one throws is
  // logged and the next runs), then end_running() even when something threw.
  void finish_callbacks(const FinishReason& reason, const std::function<void()>& before = {});

  std::mutex callbacks_mutex_;
  bool callbacks_closed_ = false;
  std::vector<StartCallback> on_start_;
  std::vector<TickCallback> on_tick_;
  std::vector<IconCallback> on_icon_complete_;
  std::vector<FinishCallback> on_finish_;
};

}  // namespace tdr::engine
