// Tick pacing: a run's waits between ticks, finer than the system tick.
// Windows wakes a timed wait on its timer tick, 15.6 ms unless a program
// asks for less, so a 60 Hz run would tick at 15.6 and 31.2 ms by turns. A
// high-resolution waitable timer fires on time without touching the
// system-wide resolution; where there is none (before Windows 10 1803), the
// system timer is raised to 1 ms for the run's length and given back after.

#include "common/log.hpp"
#include "windows/windows_backend.hpp"

namespace tdr::windows {

using namespace platform;

namespace {

constexpr const char* kTarget = "tdr_platform_windows::backend";
// The last stretch of each tick waited on the timer: longer than one
// system tick, so that the engine's own (coarse) wait never overshoots
// into the tick.
constexpr std::int64_t kLeadNs = 17'000'000;

}  // namespace

void WindowsBackend::begin_tick_pacing() {
  if (pacing_timer_ || period_raised_) return;
  pacing_timer_ = platform_->CreateWaitableTimerExW(kCREATE_WAITABLE_TIMER_HIGH_RESOLUTION, kTIMER_ALL_ACCESS);
  if (pacing_timer_) {
    TDR_EVENT(log::Level::Debug, kTarget, "ticks paced by a high-resolution waitable timer");
    return;
  }
  const DWORD error = platform_->GetLastError();
  period_raised_ = platform_->timeBeginPeriod(1) == kTIMERR_NOERROR;
  TDR_EVENT(log::Level::Debug, kTarget, "no high-resolution waitable timer; system timer at 1 ms for the run",
            {"error", error}, {"raised", period_raised_});
}

void WindowsBackend::end_tick_pacing() {
  if (pacing_timer_) {
    (void)platform_->CloseHandle(pacing_timer_);
    pacing_timer_ = 0;
  }
  if (period_raised_) {
    (void)platform_->timeEndPeriod(1);
    period_raised_ = false;
  }
}

std::int64_t WindowsBackend::tick_pacing_lead_ns() const { return pacing_timer_ ? kLeadNs : 0; }

void WindowsBackend::wait_tick(std::int64_t nanoseconds) {
  if (!pacing_timer_ || nanoseconds <= 0) return;
  // In 100 ns units, relative (negative); the wait is bounded all the same.
  if (!platform_->SetWaitableTimer(pacing_timer_, -((nanoseconds + 99) / 100))) return;
  const auto bound = static_cast<DWORD>(nanoseconds / 1'000'000 + 50);
  (void)platform_->WaitForSingleObject(pacing_timer_, bound);
}

}  // namespace tdr::windows
