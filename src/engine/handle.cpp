#include "engine/handle.hpp"

#include <chrono>

#include "engine/contain.hpp"
#include "engine/interrupt.hpp"
#include "engine/worker.hpp"

namespace tdr::engine {

namespace {

// Copies a callback list under its lock so that the calls run outside it and
// a callback may register more callbacks (effective from the next event).
template <class Cb>
std::vector<Cb> copy_list(std::mutex& m, const std::vector<Cb>& list) {
  std::lock_guard g(m);
  return list;
}

}  // namespace

HandleState::HandleState(std::shared_ptr<CommandSender> commands) : commands_(std::move(commands)) {}

bool HandleState::is_running() const {
  std::lock_guard g(state_mutex_);
  return running_;
}

float HandleState::progress() const {
  std::lock_guard g(state_mutex_);
  return progress_;
}

std::vector<IconAnimationState> HandleState::snapshot() const {
  std::lock_guard g(state_mutex_);
  return snapshot_;
}

std::vector<std::string> HandleState::missing_icons() const {
  std::lock_guard g(state_mutex_);
  return missing_;
}

std::optional<FinishReason> HandleState::finish_reason() const {
  std::lock_guard g(state_mutex_);
  return finish_reason_;
}

std::optional<FinalCommitOutcome> HandleState::final_commit() const {
  std::lock_guard g(state_mutex_);
  return final_commit_;
}

FinishReason HandleState::inherited_reason() const {
  // The child's only thread: nothing writes these any more, and the lock
  // may have been held by the parent's worker when the process forked.
  if (!running_) return finish_reason_.value_or(FinishReason::completed());
  return FinishReason::error("the run goes on in the parent process, not in this forked child");
}

FinishReason HandleState::wait() {
  if (inherited(generation_)) return inherited_reason();
  std::unique_lock lock(state_mutex_);
  wake_.wait(lock, [&] { return !running_; });
  return finish_reason_.value_or(FinishReason::completed());
}

std::optional<FinishReason> HandleState::wait_for(std::optional<TimeSpan> timeout) {
  using Clock = std::chrono::steady_clock;
  SteadyDeadline deadline;
  if (timeout) {
    const auto start = Clock::now();
    // A limit beyond what the clock can represent is no limit at all.
    const auto max_wait = Clock::time_point::max() - start;
    const std::uint64_t ns = timeout->as_nanos_saturating();
    if (ns < static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(max_wait).count()))
      deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
  }
  if (inherited(generation_)) return inherited_reason();
  std::unique_lock lock(state_mutex_);
  if (!wait_done(lock, wake_, deadline, [&] { return !running_; })) return std::nullopt;
  return finish_reason_.value_or(FinishReason::completed());
}

void HandleState::stop(StopMode mode) {
  if (commands_) (void)commands_->send(command::Stop{weak_from_this(), mode});
}

void HandleState::on_start(StartCallback cb) {
  std::unique_lock g(callbacks_mutex_);
  if (callbacks_closed_) {
    g.unlock();
    return;  // `cb` goes here, outside the lock
  }
  on_start_.push_back(std::move(cb));
}

void HandleState::on_tick(TickCallback cb) {
  std::unique_lock g(callbacks_mutex_);
  if (callbacks_closed_) {
    g.unlock();
    return;  // `cb` goes here, outside the lock
  }
  on_tick_.push_back(std::move(cb));
}

void HandleState::on_icon_complete(IconCallback cb) {
  std::unique_lock g(callbacks_mutex_);
  if (callbacks_closed_) {
    g.unlock();
    return;  // `cb` goes here, outside the lock
  }
  on_icon_complete_.push_back(std::move(cb));
}

void HandleState::on_finish(FinishCallback cb) {
  std::unique_lock g(callbacks_mutex_);
  if (callbacks_closed_) {
    g.unlock();
    return;  // `cb` goes here, outside the lock
  }
  on_finish_.push_back(std::move(cb));
}

void HandleState::reset_for_run(std::vector<std::string> missing, std::vector<IconAnimationState> snapshot) {
  std::lock_guard g(state_mutex_);
  running_ = true;
  progress_ = 0;
  missing_ = std::move(missing);
  snapshot_ = std::move(snapshot);
  finish_reason_.reset();
}

void HandleState::exchange_tick(float progress, std::vector<IconAnimationState>& snapshot) {
  std::lock_guard g(state_mutex_);
  progress_ = progress;
  snapshot_.swap(snapshot);
}

void HandleState::emit_start(const StartContext& ctx) {
  for (auto& cb : copy_list(callbacks_mutex_, on_start_)) cb(ctx);
}

void HandleState::emit_tick(const std::vector<std::string>& newly_final, const TickContext& ctx) {
  for (const std::string& id : newly_final) {
    for (auto& cb : copy_list(callbacks_mutex_, on_icon_complete_)) cb(id);
  }
  for (auto& cb : copy_list(callbacks_mutex_, on_tick_)) cb(ctx);
}

void HandleState::fail(const CoreError& error) {
  const FinishReason reason = FinishReason::error(error.message());
  {
    std::lock_guard g(state_mutex_);
    finish_reason_ = reason;
  }
  finish_callbacks(reason);
}

void HandleState::finish(const std::vector<IconAnimationState>& plans, const FinishReason& reason,
                         std::optional<FinalCommitOutcome> final_commit,
                         const std::function<void()>& timeline_closed) {
  {
    std::lock_guard g(state_mutex_);
    progress_ = 1.0f;
    finish_reason_ = reason;
    final_commit_ = std::move(final_commit);
    for (std::size_t i = 0; i < snapshot_.size(); ++i) {
      IconAnimationState& entry = snapshot_[i];
      // The snapshot is normally in plan order; search only when it is not.
      const IconAnimationState* plan = i < plans.size() && plans[i].id == entry.id ? &plans[i] : nullptr;
      for (std::size_t j = 0; !plan && j < plans.size(); ++j) {
        if (plans[j].id == entry.id) plan = &plans[j];
      }
      if (!plan) continue;
      entry.current = plan->current;
      entry.is_final = plan->is_final;
      if (plan->is_final) entry.t = 1.0f;
    }
  }
  finish_callbacks(reason, timeline_closed);
}

void HandleState::finish_callbacks(const FinishReason& reason, const std::function<void()>& before) {
  // Waiters are released whatever the callbacks do: the run is over.
  struct EndOnExit {
    HandleState& state;
    ~EndOnExit() { state.end_running(); }
  } end{*this};
  if (before) before();
  for (auto& cb : copy_list(callbacks_mutex_, on_finish_)) {
    // One failing callback neither stops the others nor changes the end.
    try {
      cb(reason);
    } catch (...) {
      (void)error_from_exception(ErrorKind::BackendUnavailable, "on_finish callback");
    }
  }
}

void HandleState::release_callbacks() {
  std::vector<StartCallback> start;
  std::vector<TickCallback> tick;
  std::vector<IconCallback> icon;
  std::vector<FinishCallback> finish;
  {
    std::lock_guard g(callbacks_mutex_);
    callbacks_closed_ = true;
    start.swap(on_start_);
    tick.swap(on_tick_);
    icon.swap(on_icon_complete_);
    finish.swap(on_finish_);
  }
  // Destroyed here, in reverse order, outside the lock.
}

void HandleState::end_running() {
  // Before waiters wake: whoever waited for the end finds what the callbacks
  // held already let go.
  release_callbacks();
  {
    std::lock_guard g(state_mutex_);
    running_ = false;
  }
  wake_.notify_all();
}

}  // namespace tdr::engine
