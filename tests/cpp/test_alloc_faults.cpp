// Allocation failures at chosen places on the worker. This binary replaces
// the global operator new with one that can be told to fail the k-th
// allocation of one thread; a log sink arms it when the worker reaches a
// given event. Every k up to the first that no longer fires is tried, so
// each allocation between that event and the end of the step fails once.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/log.hpp"
#include "engine/controller.hpp"
#include "platform/virtual/shell/virtual_desktop.hpp"
#include "windows/windows_backend.hpp"

namespace {

// -1: disarmed; otherwise the number of allocations to let through first.
thread_local long t_fail_in = -1;
thread_local bool t_fired = false;

void* allocate(std::size_t size) {
  if (t_fail_in >= 0 && t_fail_in-- == 0) {
    t_fired = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Under AddressSanitizer, memory the runtime's own operator new handed out
// (inside the C++ library) comes back through the delete below.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tdr::test {
namespace {

using platform::virtual_desktop::VirtualDesktop;

// Arms the failure on the thread that emits `arm_on`, once per arm() call;
// disarms it (and records whether it fired) at `disarm_on`.
class ArmingSink final : public log::Sink {
 public:
  void write(const log::Event& e) override {
    std::lock_guard g(mu_);
    // Any later event of the armed thread tells whether the failure fired.
    if (t_fired) {
      t_fired = false;
      fired_ = true;
    }
    if (armed_ >= 0 && e.message == arm_on_) {
      t_fail_in = armed_;
      armed_ = -1;
    } else if (e.message == disarm_on_ && t_fail_in >= 0) {
      t_fail_in = -1;
    }
  }
  void arm(std::string arm_on, std::string disarm_on, long k) {
    std::lock_guard g(mu_);
    arm_on_ = std::move(arm_on);
    disarm_on_ = std::move(disarm_on);
    armed_ = k;
    fired_ = false;
  }
  bool fired() {
    std::lock_guard g(mu_);
    return fired_;
  }
  static ArmingSink& get() {
    static std::shared_ptr<ArmingSink> sink = [] {
      auto s = std::make_shared<ArmingSink>();
      log::install(s, log::Filter::parse("tdr_core=debug,tdr_platform_windows=debug"));
      return s;
    }();
    return *sink;
  }

 private:
  std::mutex mu_;
  std::string arm_on_, disarm_on_;
  long armed_ = -1;
  bool fired_ = false;
};

// Whatever allocation fails while the first frame hides the real icons and
// then moves them to their targets, the run ends and the desktop is given
// back: the icons and the ListView shown,
// the flag word as it was, no overlay window, and the worker still serving.
TEST(AllocFaults, FirstFrameFailingAnywhereGivesTheDesktopBack) {
  ArmingSink& sink = ArmingSink::get();
  bool fired = true;
  long k = 0;
  for (; fired && k < 500; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    auto desk = VirtualDesktop::create(platform::virtual_desktop::sample_desktop());
    const auto flags = desk->flags();
    auto made = engine::Controller::spawn(std::make_unique<windows::WindowsBackend>(desk));
    ASSERT_TRUE(made.ok());
    engine::Controller& c = **made;
    auto icons = c.list_icons();
    ASSERT_TRUE(icons.ok());
    engine::IconAnimationSpec spec;
    spec.id = (*icons)[4].id;
    spec.target = {600, 300};
    spec.duration = motion::Duration::fixed(TimeSpan::from_millis(1));
    spec.curve_x = spec.curve_y = motion::Curve::easing(motion::Easing::Linear);

    sink.arm("overlay shown", "teleported real icons to targets", k);
    auto h = c.animate({spec}, {});
    ASSERT_TRUE(h.ok());
    const auto reason = (*h)->wait_for(TimeSpan::from_millis(30000));
    ASSERT_TRUE(reason.has_value());
    fired = sink.fired();
    EXPECT_TRUE(desk->icons_visible());
    EXPECT_TRUE(desk->listview_visible());
    EXPECT_EQ(desk->flags(), flags);
    EXPECT_EQ(desk->FindWindowW(u"TandrilOverlay", nullptr), 0u);
    EXPECT_TRUE(c.list_icons().ok());
  }
  RecordProperty("allocations_tried", static_cast<int>(k));
  // The window between the two events held some allocations, and all of
  // them were tried.
  EXPECT_GT(k, 1);
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace tdr::test
