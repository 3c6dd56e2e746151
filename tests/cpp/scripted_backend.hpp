#pragma once
// Test doubles for the engine: a desktop backend that answers as the test
// scripts it and records every call, a clock that blocks until the test moves
// it, and a log sink that keeps events.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/desktop_backend.hpp"
#include "capture_sink.hpp"
#include "common/log.hpp"
#include "engine/clock.hpp"
#include "engine/controller.hpp"
#include "engine/handle.hpp"
#include "engine/types.hpp"

namespace tdr::test {

using namespace std::chrono_literals;
using backend::FrameEntry;
using backend::IconSnapshot;
using backend::Move;
using engine::Instant;

struct Call {
  std::string op;
  Instant at{0};
  std::vector<Move> moves;                            // set_positions, finalize_overlay_session
  std::vector<FrameEntry> frame;                      // commit_overlay_frame
  std::vector<backend::OverlayInstance> instances;    // begin_overlay_session
  std::uint32_t mask = 0, values = 0;                 // apply_flags
  backend::Canvas canvas;                             // prepare_scene
  backend::OverlayFeatures features;                  // prepare_scene
  double seconds = 0;                                 // render_scene_frame, capture_overlay_frame
};

// What the backend answers, and what it was asked. Shared by the test and the
// backend (which lives on the worker thread); every field is read and written
// under `mu`. Hooks run outside the lock.
struct Script {
  std::mutex mu;
  std::shared_ptr<engine::Clock> clock;  // stamps calls

  std::vector<IconSnapshot> icons;
  std::optional<CoreError> list_icons_error;
  motion::DesktopInfo desktop;
  std::uint32_t flags = 0;
  std::optional<CoreError> begin_error;
  std::optional<CoreError> poll_error;
  std::optional<CoreError> set_positions_error;
  std::vector<std::string> unresolved;  // set_positions answer
  std::optional<CoreError> finalize_error;
  backend::FinalCommitOutcome finalize_outcome;
  std::optional<CoreError> prepare_scene_error;
  std::optional<CoreError> capture_error;     // capture_overlay_frame
  std::optional<CoreError> visibility_error;  // set_real_icons_visible
  // Answers a scene render; by default a blank canvas-sized frame.
  std::function<CoreResult<backend::CapturedFrame>(const std::vector<FrameEntry>&, double)> on_render;
  int scenes_dropped = 0;  // scene renderers destroyed
  // Answers commit number n (0 is the first frame); success when unset.
  std::function<CoreResult<Unit>(std::size_t n, const std::vector<FrameEntry>&)> on_commit;
  // Runs at the start of every operation, e.g. to throw or to move the clock.
  std::function<void(const std::string& op)> on_call;

  // When valid, the next list_icons (the first call of a run) waits for it.
  std::shared_future<void> gate;

  std::vector<Call> calls;
  bool destroyed = false;

  std::vector<Call> calls_of(const std::string& op) {
    std::lock_guard g(mu);
    std::vector<Call> out;
    for (const Call& c : calls)
      if (c.op == op) out.push_back(c);
    return out;
  }
  std::vector<std::string> ops() {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.op);
    return out;
  }
  // Ops other than the per-tick commits, to compare call sequences.
  std::vector<std::string> ops_without_frames() {
    auto all = ops();
    all.erase(std::remove(all.begin(), all.end(), "commit_overlay_frame"), all.end());
    return all;
  }
  void set_icons(std::vector<IconSnapshot> v) {
    std::lock_guard g(mu);
    icons = std::move(v);
  }
};

inline IconSnapshot icon(std::string id, std::int32_t x, std::int32_t y) {
  IconSnapshot s;
  s.id = std::move(id);
  s.display_name = s.id;
  s.path = "C:\\Users\\u\\Desktop\\" + s.id;
  s.position = {x, y};
  return s;
}

inline std::uint8_t lent_frame_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 131 + i / 4096) & 0xFF); }

// Records its renders (op "render_scene_frame") in the script.
class ScriptedSceneRenderer final : public backend::SceneRenderer {
 public:
  ScriptedSceneRenderer(std::shared_ptr<Script> s, backend::Canvas canvas) : s_(std::move(s)), canvas_(canvas) {}
  ~ScriptedSceneRenderer() override {
    std::lock_guard g(s_->mu);
    ++s_->scenes_dropped;
  }
  CoreResult<backend::CapturedFrame> render_scene_frame(const std::vector<FrameEntry>& entries, double seconds,
                                                        const backend::PixelDestination& into) override {
    std::function<void(const std::string&)> hook;
    std::function<CoreResult<backend::CapturedFrame>(const std::vector<FrameEntry>&, double)> answer;
    {
      std::lock_guard g(s_->mu);
      hook = s_->on_call;
      answer = s_->on_render;
    }
    if (hook) hook("render_scene_frame");
    {
      std::lock_guard g(s_->mu);
      Call c;
      c.op = "render_scene_frame";
      c.frame = entries;
      c.seconds = seconds;
      s_->calls.push_back(std::move(c));
    }
    if (answer) return answer(entries, seconds);
    backend::CapturedFrame f;
    f.width = canvas_.width;
    f.height = canvas_.height;
    f.seconds = seconds;
    const std::size_t size = std::size_t{f.width} * f.height * 4;
    if (into.data && into.size == size) {
      // Lent memory gets lent_frame_byte(i) at offset i, through the same
      // copy the real renderer reads back with: a misplaced row shows.
      std::vector<std::uint8_t> drawn(size);
      for (std::size_t i = 0; i < size; ++i) drawn[i] = lent_frame_byte(i);
      const std::size_t row = std::size_t{f.width} * 4;
      into.copy({drawn.data(), row, into.data, row, row, f.height});
      f.in_destination = true;
      return f;
    }
    f.pixels.assign(size, 0);
    return f;
  }

 private:
  std::shared_ptr<Script> s_;
  backend::Canvas canvas_;
};

class ScriptedBackend final : public backend::DesktopBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~ScriptedBackend() override {
    std::lock_guard g(s_->mu);
    s_->destroyed = true;
  }

  CoreResult<std::vector<IconSnapshot>> list_icons() override {
    auto lock = enter("list_icons");
    if (s_->list_icons_error) return fail(*s_->list_icons_error);
    return s_->icons;
  }
  CoreResult<std::uint32_t> get_flags() override {
    auto lock = enter("get_flags");
    return s_->flags;
  }
  CoreResult<Unit> apply_flags(std::uint32_t mask, std::uint32_t values) override {
    auto lock = enter("apply_flags", [&](Call& c) {
      c.mask = mask;
      c.values = values;
    });
    s_->flags = (s_->flags & ~mask) | (values & mask);
    return Unit{};
  }
  CoreResult<std::vector<std::string>> set_positions(const std::vector<Move>& moves) override {
    auto lock = enter("set_positions", [&](Call& c) { c.moves = moves; });
    if (s_->set_positions_error) return fail(*s_->set_positions_error);
    return s_->unresolved;
  }
  CoreResult<std::vector<motion::MonitorInfo>> list_monitors() override {
    auto lock = enter("list_monitors");
    return s_->desktop.monitors;
  }
  CoreResult<motion::DesktopInfo> desktop_info(const std::vector<IconSnapshot>&) override {
    auto lock = enter("desktop_info");
    return s_->desktop;
  }
  CoreResult<Unit> begin_overlay_session(std::vector<backend::OverlayInstance> instances,
                                         const backend::OverlayFeatures&) override {
    auto lock = enter("begin_overlay_session", [&](Call& c) { c.instances = instances; });
    if (s_->begin_error) return fail(*s_->begin_error);
    return Unit{};
  }
  CoreResult<Unit> commit_overlay_positions(const std::vector<Move>&) override {
    auto lock = enter("commit_overlay_positions");
    return Unit{};
  }
  CoreResult<Unit> commit_overlay_frame(const std::vector<FrameEntry>& frame) override {
    std::size_t n = 0;
    std::function<CoreResult<Unit>(std::size_t, const std::vector<FrameEntry>&)> hook;
    {
      auto lock = enter("commit_overlay_frame", [&](Call& c) { c.frame = frame; });
      for (const Call& c : s_->calls) n += c.op == "commit_overlay_frame";
      --n;
      hook = s_->on_commit;
    }
    return hook ? hook(n, frame) : CoreResult<Unit>(Unit{});
  }
  void discard_prepared_session() override { auto lock = enter("discard_prepared_session"); }
  CoreResult<Unit> poll_prepared_session() override {
    auto lock = enter("poll_prepared_session");
    if (s_->poll_error) return fail(*s_->poll_error);
    return Unit{};
  }
  CoreResult<std::unique_ptr<backend::SceneRenderer>> prepare_scene(const backend::Canvas& canvas,
                                                                    std::vector<backend::OverlayInstance> instances,
                                                                    const backend::OverlayFeatures& features) override {
    auto lock = enter("prepare_scene", [&](Call& c) {
      c.instances = instances;
      c.canvas = canvas;
      c.features = features;
    });
    if (s_->prepare_scene_error) return fail(*s_->prepare_scene_error);
    return std::unique_ptr<backend::SceneRenderer>(std::make_unique<ScriptedSceneRenderer>(s_, canvas));
  }
  // A 1 x 1 frame stamped with the time asked for.
  CoreResult<backend::CapturedFrame> capture_overlay_frame(double seconds) override {
    auto lock = enter("capture_overlay_frame", [&](Call& c) { c.seconds = seconds; });
    if (s_->capture_error) return fail(*s_->capture_error);
    backend::CapturedFrame f;
    f.width = 1;
    f.height = 1;
    f.pixels.assign(4, 0xFF);
    f.seconds = seconds;
    return f;
  }
  CoreResult<Unit> set_real_icons_visible(bool visible) override {
    auto lock = enter("set_real_icons_visible", [&](Call& c) { c.values = visible; });
    if (s_->visibility_error) return fail(*s_->visibility_error);
    return Unit{};
  }
  CoreResult<Unit> poll_overlay() override {
    auto lock = enter("poll_overlay");
    if (s_->poll_error) return fail(*s_->poll_error);
    return Unit{};
  }
  CoreResult<backend::FinalCommitOutcome> finalize_overlay_session(const std::vector<Move>& final_positions) override {
    auto lock = enter("finalize_overlay_session", [&](Call& c) { c.moves = final_positions; });
    if (s_->finalize_error) return fail(*s_->finalize_error);
    return s_->finalize_outcome;
  }
  CoreResult<backend::SnapshotResult> render_overlay_snapshot(std::uint32_t width, std::uint32_t height, float,
                                                              const std::vector<Move>&,
                                                              const backend::OverlayFeatures&) override {
    auto lock = enter("render_overlay_snapshot");
    backend::SnapshotResult r;
    r.width = width;
    r.height = height;
    return r;
  }

 private:
  // Runs the hook, then records the call and returns with the script locked.
  std::unique_lock<std::mutex> enter(const std::string& op, const std::function<void(Call&)>& fill = {}) {
    std::function<void(const std::string&)> hook;
    std::shared_future<void> gate;
    {
      std::lock_guard g(s_->mu);
      hook = s_->on_call;
      if (op == "list_icons") std::swap(gate, s_->gate);
    }
    if (gate.valid()) gate.wait();
    if (hook) hook(op);
    std::unique_lock lock(s_->mu);
    Call c;
    c.op = op;
    c.at = s_->clock ? s_->clock->now() : Instant{0};
    if (fill) fill(c);
    s_->calls.push_back(std::move(c));
    return lock;
  }
  std::shared_ptr<Script> s_;
};

// A clock whose time never moves, so that a run waits between its first
// ticks until a command arrives: it holds a run for as long as a test needs
// and ends only through Stop or Shutdown.
class FrozenClock final : public engine::Clock {
 public:
  Instant now() override { return Instant{0}; }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant,
                  const std::function<bool()>& ready) override {
    cv.wait(lock, ready);
  }
};

inline engine::IconAnimationSpec spec(std::string id, motion::Point target, std::chrono::milliseconds duration,
                                      motion::Curve curve = motion::Curve::easing(motion::Easing::Linear)) {
  engine::IconAnimationSpec s;
  s.id = std::move(id);
  s.target = target;
  s.duration = motion::Duration::fixed(TimeSpan::from_millis(static_cast<std::uint64_t>(duration.count())));
  s.curve_x = curve;
  s.curve_y = curve;
  return s;
}

// A sprite effect that passes validation (the engine never looks inside).
inline effects::Effect sprite_effect() {
  effects::Effect e;
  e.vertex = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  e.pixel = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{4, 5, 6});
  return e;
}

// A controller over a scripted backend, with a clock of the test's choice.
template <class ClockT>
struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<ClockT> clock = std::make_shared<ClockT>();
  std::unique_ptr<engine::Controller> controller;

  Rig() {
    CaptureSink::get().take();
    script->clock = clock;
  }
  // Spawns the worker; configure the script before, or under its lock after.
  engine::Controller& start() {
    auto c = engine::Controller::spawn(std::make_unique<ScriptedBackend>(script), clock);
    EXPECT_TRUE(c.ok());
    controller = std::move(c).value();
    return *controller;
  }
  // Starts a run; `setup` registers callbacks while the worker is held at
  // the run's first backend call, so that none of its events is missed.
  std::shared_ptr<engine::HandleState> animate(
      std::vector<engine::IconAnimationSpec> specs, engine::AnimationOptions options = {},
      const std::function<void(const std::shared_ptr<engine::HandleState>&)>& setup = {}) {
    std::promise<void> release;
    {
      std::lock_guard g(script->mu);
      script->gate = release.get_future().share();
    }
    auto h = controller->animate(std::move(specs), std::move(options));
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().message());
    if (h.ok() && setup) setup(*h);
    release.set_value();
    return h.ok() ? std::move(h).value() : nullptr;
  }
};

}  // namespace tdr::test
