// Off-screen scenes: the canvas rule, preparation and its failures, the
// exact time rules of render_at, close and drop, the busy rule while a scene
// is open, and the worker ending under an open scene.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "engine/interrupt.hpp"
#include "engine/scene.hpp"
#include "engine/worker.hpp"
#include "scripted_backend.hpp"

using namespace tdr;
using namespace tdr::engine;
using namespace tdr::test;

namespace {

// The one message for a refused time, whether it is negative, too late or not finite.
constexpr const char* kTimeRule = "invalid duration: scene time must be finite and within its duration";

backend::Canvas canvas(std::uint32_t w = 64, std::uint32_t h = 32, float dpi = 1.0f, std::uint32_t icon = 48) {
  return {w, h, dpi, icon};
}

// origin is where the icon starts in the scene, which is independent of where it sits on the
// desktop.
SceneSpec scene_spec(std::string id, motion::Point origin, motion::Point target, std::chrono::milliseconds d) {
  return {spec(std::move(id), target, d), origin};
}

// a: 2 s along x; b: 1 s along y; q: 50 ns long (distance policy at a huge
// speed), so it is at its target at any time after 0. The desktop also has
// an icon the scene does not use.
std::vector<SceneSpec> three_icons() {
  // The 1ms is only a placeholder for the helper; the next line replaces the duration. The path
  // from (5, 5) to (5, 55) is 50 long, and 50 / 1e9 s is the 50 ns.
  SceneSpec q{spec("q", {5, 55}, 1ms), {5, 5}};
  q.spec.duration = motion::Duration::distance(1e9f);
  return {scene_spec("a", {0, 0}, {100, 0}, 2s), scene_spec("b", {10, 10}, {10, 110}, 1s), q};
}

void desktop(Script& s) {
  // These positions differ from the origins in three_icons(), so a scene that used desktop
  // positions by mistake would fail the origin checks.
  s.icons = {icon("a", 300, 300), icon("b", 400, 300), icon("q", 500, 300), icon("other", 600, 300)};
}

// The part of a FrameEntry that differs from icon to icon. The elapsed time is the same for the
// whole frame and is checked separately.
struct Entry {
  std::string id;
  motion::Point position;
  float t;
};

std::vector<Entry> entries_of(const std::vector<FrameEntry>& frame) {
  std::vector<Entry> out;
  for (const FrameEntry& e : frame) out.push_back({e.id, e.position, e.t});
  return out;
}

// Exact on t as well, so expected values must be written with the rounding the engine uses, as in
// static_cast<float>(1e-6 / 2.0).
bool operator==(const Entry& a, const Entry& b) { return a.id == b.id && a.position == b.position && a.t == b.t; }

// GoogleTest finds this by argument-dependent lookup and prints it when frames differ; without it
// a failure would show raw bytes.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.id << "@(" << e.position.x << "," << e.position.y << ") t=" << e.t;
}

// Success becomes nullopt, so one EXPECT_EQ covers both a served and a refused request.
std::optional<ErrorKind> kind_of(const auto& result) {
  if (result.ok()) return std::nullopt;
  return result.error().kind;
}

// Success reads as "ok", so when a call fails unexpectedly the comparison prints its error
// message.
std::string message_of(const auto& result) { return result.ok() ? "ok" : result.error().message(); }

}  // namespace

TEST(SceneCanvas, LimitsAreInclusive) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    backend::Canvas c;
    bool ok;
  };
  // Each refused row breaks a single rule. 8192 x 4097 has legal sides but 8192 pixels too many,
  // while 8193 x 1 has few pixels but a side that is too long. Thus no rule can hide behind
  // another.
  const Case cases[] = {
      {canvas(8192, 4096), true},  // exactly 33554432 pixels
      {canvas(1, 1), true},
      {canvas(4096, 8192), true},
      {canvas(64, 64, 0.5f), true},
      {canvas(64, 64, 4.0f), true},
      {canvas(64, 64, 1.0f, 16), true},
      {canvas(64, 64, 1.0f, 256), true},
      {canvas(8192, 4097), false},
      {canvas(8193, 1), false},
      {canvas(0, 64), false},
      {canvas(64, 0), false},
      {canvas(64, 64, 0.49f), false},
      {canvas(64, 64, 4.01f), false},
      {canvas(64, 64, nan), false},
      {canvas(64, 64, inf), false},
      {canvas(64, 64, 1.0f, 15), false},
      {canvas(64, 64, 1.0f, 257), false},
  };
  for (const Case& k : cases) {
    auto r = check_canvas(k.c);
    const std::string label = std::to_string(k.c.width) + "x" + std::to_string(k.c.height) + " dpi " +
                              std::to_string(k.c.dpi_scale) + " icon " + std::to_string(k.c.icon_size);
    ASSERT_EQ(r.ok(), k.ok) << label;
    if (!k.ok) {
      // The text is the same whichever rule was broken, so the label is what identifies the row.
      EXPECT_EQ(r.error().message(),
                "invalid effect: canvas requires dimensions 1..8192, at most 33554432 pixels, DPI scale 0.5..4 and "
                "icon size 16..256 DIP")
          << label;
    }
  }
}

TEST(ScenePreparation, OnlyTheSceneIconsReachTheBackendAtTheirSceneOrigins) {
  Rig<ManualClock> rig;
  desktop(*rig.script);
  Controller& c = rig.start();
  auto specs = three_icons();
  // Only the middle spec gets an effect, so the loop below can tell whether effects stay with
  // their own icon.
  specs[1].spec.effect = sprite_effect();
  auto session = c.prepare_scene(canvas(640, 480, 1.5f, 32), specs, {false, true, false});
  ASSERT_TRUE(session.ok()) << session.error().message();
  EXPECT_EQ(session->duration(), 2.0);  // the longest spec

  // The whole list of backend calls: the desktop is read once to look up the icons, then the scene
  // is prepared.
  EXPECT_EQ(rig.script->ops(), (std::vector<std::string>{"list_icons", "prepare_scene"}));
  const Call call = rig.script->calls_of("prepare_scene").at(0);
  EXPECT_EQ((std::tuple{call.canvas.width, call.canvas.height, call.canvas.dpi_scale, call.canvas.icon_size}),
            (std::tuple{640u, 480u, 1.5f, 32u}));
  EXPECT_EQ((std::tuple{call.features.draw_labels, call.features.draw_shortcut_overlay,
                        call.features.draw_shield_overlay}),
            (std::tuple{false, true, false}));
  // Spec order, scene origins (not desktop positions), no stationary icons.
  ASSERT_EQ(call.instances.size(), 3u);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const backend::OverlayInstance& in = call.instances[i];
    EXPECT_EQ(in.id, specs[i].spec.id);
    EXPECT_EQ(in.origin, specs[i].origin) << in.id;
    EXPECT_EQ(in.target, specs[i].spec.target) << in.id;
    EXPECT_EQ(in.effect.has_value(), i == 1) << in.id;
    // The box is in pixels: 32 DIP at a scale of 1.5 is 48.
    EXPECT_EQ((std::tuple{in.box_width, in.box_height, in.stationary}), (std::tuple{48u, 48u, false})) << in.id;
  }
  // Nothing on the desktop was touched.
  EXPECT_TRUE(rig.script->calls_of("set_positions").empty());
  EXPECT_TRUE(rig.script->calls_of("set_real_icons_visible").empty());
  EXPECT_TRUE(rig.script->calls_of("begin_overlay_session").empty());
}

TEST(ScenePreparation, TheFirstFailureIsTheAnswerAndNothingStaysOpen) {
  struct Case {
    const char* name;
    backend::Canvas canvas;
    std::function<void(std::vector<SceneSpec>&, Script&)> setup;
    ErrorKind kind;
    std::string message;
    // An empty list means the request was refused before the backend was asked for anything.
    std::vector<std::string> ops;  // backend calls made
  };
  const auto no_change = [](std::vector<SceneSpec>&, Script&) {};
  // The rows follow the order of the checks. Canvas, ids, effects and durations need no backend
  // call, then list_icons looks up the icons, and prepare_scene comes last.
  const std::vector<Case> cases = {
      {"canvas", canvas(8192, 4097), no_change, ErrorKind::InvalidEffect,
       "invalid effect: canvas requires dimensions 1..8192, at most 33554432 pixels, DPI scale 0.5..4 and icon "
       "size 16..256 DIP",
       {}},
      {"duplicate id", canvas(),
       [](auto& specs, Script&) { specs.push_back(scene_spec("a", {1, 1}, {2, 2}, 1s)); }, ErrorKind::InvalidEffect,
       "invalid effect: duplicate scene icon id", {}},
      {"invalid effect", canvas(),
       [](auto& specs, Script&) {
         // The effect is valid except for its padding, which is above the limit of 256.
         specs[2].spec.effect = sprite_effect();
         specs[2].spec.effect->padding_px = 300;
       },
       ErrorKind::InvalidEffect, "invalid effect: empty shader, non-finite constants or padding > 256", {}},
      {"duration", canvas(), [](auto& specs, Script&) { specs[1].spec.duration = motion::Duration::distance(0.0f); },
       ErrorKind::InvalidDuration, "invalid duration: distance duration requires positive finite speed, got 0", {}},
      {"icon not on the desktop", canvas(),
       [](auto& specs, Script&) { specs.push_back(scene_spec("ghost", {0, 0}, {1, 1}, 1s)); },
       ErrorKind::BackendUnavailable, "desktop backend is unavailable: scene contains an unavailable desktop icon",
       {"list_icons"}},
      {"list_icons", canvas(),
       [](auto&, Script& s) { s.list_icons_error = CoreError::com(0x80004005u, "IFolderView::Items failed"); },
       ErrorKind::ComError, "COM error (0x80004005): IFolderView::Items failed", {"list_icons"}},
      {"prepare_scene", canvas(),
       [](auto&, Script& s) { s.prepare_scene_error = CoreError::make(ErrorKind::OverlayUnavailable, "no GPU"); },
       ErrorKind::OverlayUnavailable, "overlay renderer unavailable: no GPU", {"list_icons", "prepare_scene"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig<ManualClock> rig;
    desktop(*rig.script);
    auto specs = three_icons();
    // Runs before rig.start(), so the script is complete before the worker begins to use it.
    k.setup(specs, *rig.script);
    Controller& c = rig.start();
    auto session = c.prepare_scene(k.canvas, specs, {});
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().kind, k.kind);
    EXPECT_EQ(session.error().message(), k.message);
    // Compared before the write below, which reaches the backend too and would lengthen the list.
    EXPECT_EQ(rig.script->ops(), k.ops);
    // The worker is idle again: a write goes through.
    EXPECT_TRUE(c.apply_flags(0x1, 0x1).ok());
  }
}

TEST(ScenePreparation, AnEmptySceneLastsNoTime) {
  Rig<ManualClock> rig;
  Controller& c = rig.start();  // an empty desktop is fine: there is nothing to look for
  auto session = c.prepare_scene(canvas(), {}, {});
  ASSERT_TRUE(session.ok()) << session.error().message();
  EXPECT_EQ(session->duration(), 0.0);
  EXPECT_EQ(rig.script->ops(), (std::vector<std::string>{"list_icons", "prepare_scene"}));
  auto frame = session->render_at(0.0);
  ASSERT_TRUE(frame.ok());
  // The frame is still drawn, just without entries.
  EXPECT_TRUE(rig.script->calls_of("render_scene_frame").at(0).frame.empty());
  // With a duration of 0, time 0 is the only one allowed.
  EXPECT_EQ(message_of(session->render_at(0.001)), kTimeRule);
}

TEST(ScenePreparation, ACallerThatGaveUpLeavesNothingOpen) {
  // Built by hand instead of with Rig, because the test needs the reply channel itself in order to
  // abandon it.
  auto script = std::make_shared<Script>();
  desktop(*script);
  auto [tx, rx] = make_channel<WorkerCommand>();
  auto commands = std::make_shared<CommandSender>(tx);
  std::thread worker(run_worker, std::move(rx), std::make_shared<CommandSender>(tx),
                     std::make_unique<ScriptedBackend>(script), std::make_shared<ManualClock>());
  {
    // The receiving half is destroyed before the command is sent, so the worker is certain to find
    // nobody waiting when it has the scene ready.
    auto [reply, answer] = make_oneshot<CoreResult<RenderSession>>();
    { auto gone = std::move(answer); }
    // Sending succeeds all the same: the command channel is open, only the reply has no taker.
    ASSERT_TRUE(commands->send(command::PrepareScene{std::move(reply), canvas(), three_icons(), {}}));
  }
  // Served in order: by now the scene was prepared, found nobody to take it,
  // and the worker went back to idle.
  auto flags = request<Unit>(*commands, [](auto r) { return command::ApplyFlags{std::move(r), 0x1, 0x1}; });
  EXPECT_TRUE(flags.ok());
  // Together with the drop count below this shows that the scene really was opened and then
  // released, not skipped.
  EXPECT_EQ(script->calls_of("prepare_scene").size(), 1u);
  {
    // The worker thread is still running and shares the script, so its fields are read under the
    // mutex.
    std::lock_guard g(script->mu);
    EXPECT_EQ(script->scenes_dropped, 1);
  }
  // join() returns only when run_worker() does, so the shutdown has to be sent first.
  commands->send(command::Shutdown{});
  worker.join();
}

TEST(SceneTime, FramesArePureFunctionsOfTheRequestedTime) {
  Rig<ManualClock> rig;
  desktop(*rig.script);
  Controller& c = rig.start();
  auto session = c.prepare_scene(canvas(), three_icons(), {});
  ASSERT_TRUE(session.ok()) << session.error().message();

  struct Case {
    double seconds;
    std::vector<Entry> expected;
  };
  // At 0.5 s, a is a quarter through its 2 s and stands at x = 25, while b is halfway through its
  // 1 s at y = 10 + 50. From 1.0 s on b rests at its target with t held at 1. At 1e-6 s, a has
  // covered only 0.00005, which comes out as 0, yet its t is already above 0.
  const std::vector<Case> cases = {
      {0.0, {{"a", {0, 0}, 0.0f}, {"b", {10, 10}, 0.0f}, {"q", {5, 5}, 0.0f}}},
      {-0.0, {{"a", {0, 0}, 0.0f}, {"b", {10, 10}, 0.0f}, {"q", {5, 5}, 0.0f}}},
      {1e-6,
       {{"a", {0, 0}, static_cast<float>(1e-6 / 2.0)}, {"b", {10, 10}, static_cast<float>(1e-6)},
        {"q", {5, 55}, 1.0f}}},
      {0.5, {{"a", {25, 0}, 0.25f}, {"b", {10, 60}, 0.5f}, {"q", {5, 55}, 1.0f}}},
      {1.0, {{"a", {50, 0}, 0.5f}, {"b", {10, 110}, 1.0f}, {"q", {5, 55}, 1.0f}}},
      {1.5, {{"a", {75, 0}, 0.75f}, {"b", {10, 110}, 1.0f}, {"q", {5, 55}, 1.0f}}},
      {2.0, {{"a", {100, 0}, 1.0f}, {"b", {10, 110}, 1.0f}, {"q", {5, 55}, 1.0f}}},
  };
  // Forwards, then backwards: the same time gives the same frame whatever
  // was rendered before it.
  std::vector<const Case*> order;
  // Pointers into cases stay valid because the vector is const and never grows.
  for (const Case& k : cases) order.push_back(&k);
  // The last case comes up twice in a row, so an immediate repeat is covered as well.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) order.push_back(&*it);

  for (const Case* k : order) {
    SCOPED_TRACE(k->seconds);
    auto frame = session->render_at(k->seconds);
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    // render_at() has returned by now, so the last recorded call is the one for this time.
    const Call call = rig.script->calls_of("render_scene_frame").back();
    EXPECT_EQ(entries_of(call.frame), k->expected);
    // Holds for -0.0 too, since it compares equal to 0.0; the sign needs its own check.
    EXPECT_EQ(call.seconds, k->seconds);
    EXPECT_FALSE(std::signbit(call.seconds));  // -0 is rendered as 0
    // The elapsed time is scene time, not held at the icon's own duration: at 2.0 s, b reports 2
    // although it arrived after 1.
    for (const FrameEntry& e : call.frame) EXPECT_EQ(e.elapsed_seconds, static_cast<float>(k->seconds)) << e.id;
    // The renderer's frame comes back as it is.
    EXPECT_EQ(frame->width, 64u);
    // Four bytes per pixel at the default canvas size, 8192 in all.
    EXPECT_EQ(frame->pixels.size(), 64u * 32u * 4u);
  }
}

TEST(SceneTime, TimesOutsideTheSceneAreRefusedWithoutRendering) {
  Rig<ManualClock> rig;
  desktop(*rig.script);
  Controller& c = rig.start();
  auto session = c.prepare_scene(canvas(), three_icons(), {});
  ASSERT_TRUE(session.ok()) << session.error().message();
  const double inf = std::numeric_limits<double>::infinity();
  // Both limits are sharp. -1e-300 is barely below 0, and the nextafter() value is the smallest
  // double above 2; narrowed to float it would be exactly 2 and pass, so the check has to be made
  // in double.
  for (double s : {-1.0, -1e-300, 2.001, std::nextafter(2.0, 3.0), inf, -inf, std::nan("")}) {
    auto frame = session->render_at(s);
    ASSERT_FALSE(frame.ok()) << s;
    EXPECT_EQ(frame.error().kind, ErrorKind::InvalidDuration) << s;
    EXPECT_EQ(frame.error().message(), kTimeRule) << s;
  }
  // Checked before the valid render below, which would add a call.
  EXPECT_TRUE(rig.script->calls_of("render_scene_frame").empty());
  EXPECT_TRUE(session->render_at(2.0).ok());  // still open
}

TEST(SceneSession, ARenderFailureGoesToItsCallerAndTheSceneStaysOpen) {
  Rig<ManualClock> rig;
  desktop(*rig.script);
  int renders = 0;
  rig.script->on_render = [&](const std::vector<FrameEntry>&, double seconds) -> CoreResult<backend::CapturedFrame> {
    // Only the first render fails, so the second, at the same time, shows that nothing but the
    // failure was in the way.
    if (renders++ == 0) return fail(CoreError::make(ErrorKind::OverlayUnavailable, "device lost"));
    // A 1 x 1 frame of four known bytes, easy to recognise when it comes back.
    return backend::CapturedFrame{{1, 2, 3, 4}, 1, 1, seconds};
  };
  Controller& c = rig.start();
  auto session = c.prepare_scene(canvas(), three_icons(), {});
  ASSERT_TRUE(session.ok());
  auto first = session->render_at(1.0);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "overlay renderer unavailable: device lost");
  auto second = session->render_at(1.0);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(second->seconds, 1.0);
}

TEST(SceneSession, WhileOpenReadsAreServedAndWritesRefused) {
  Rig<ManualClock> rig;
  desktop(*rig.script);
  Controller& c = rig.start();
  // A finished animation whose handle will send a stale Stop.
  auto old = rig.animate({spec("other", {0, 0}, 10ms)});
  ASSERT_TRUE(old);
  // The animation has to be over first, or prepare_scene() below would be refused as busy.
  old->wait();

  auto session = c.prepare_scene(canvas(), three_icons(), {});
  ASSERT_TRUE(session.ok());
  struct Request {
    const char* name;
    // Wrapped in a function so the request is made in the loop, while the scene is open, and not
    // when the table is built.
    std::function<std::optional<ErrorKind>()> call;
    // nullopt stands for a request that is served.
    std::optional<ErrorKind> expected;
  };
  const std::vector<Request> requests = {
      {"list_icons", [&] { return kind_of(c.list_icons()); }, std::nullopt},
      {"get_flags", [&] { return kind_of(c.get_flags()); }, std::nullopt},
      {"list_monitors", [&] { return kind_of(c.list_monitors()); }, std::nullopt},
      {"desktop_info", [&] { return kind_of(c.desktop_info()); }, std::nullopt},
      {"render_overlay_snapshot", [&] { return kind_of(c.render_overlay_snapshot(8, 8, 1.0f, {}, {})); },
       std::nullopt},
      {"apply_flags", [&] { return kind_of(c.apply_flags(0x1, 0x1)); }, ErrorKind::AnimationBusy},
      {"set_positions", [&] { return kind_of(c.set_positions({{"a", {1, 1}}})); }, ErrorKind::AnimationBusy},
      {"animate", [&] { return kind_of(c.animate({spec("a", {1, 1}, 1s)}, {})); }, ErrorKind::AnimationBusy},
      {"prepare_scene", [&] { return kind_of(c.prepare_scene(canvas(), three_icons(), {})); },
       ErrorKind::AnimationBusy},
  };
  for (const Request& r : requests) EXPECT_EQ(r.call(), r.expected) << r.name;
  // A stop belongs to one animation. This one is long finished, so the open scene must ignore it,
  // as the render below confirms.
  old->stop(StopMode::TeleportToTarget);  // names nothing that is running

  EXPECT_TRUE(rig.script->calls_of("apply_flags").empty());
  EXPECT_TRUE(rig.script->calls_of("set_positions").empty());
  // Still the one call from opening the session: the refused prepare_scene was turned away before
  // the backend.
  EXPECT_EQ(rig.script->calls_of("prepare_scene").size(), 1u);
  EXPECT_TRUE(session->render_at(1.0).ok());

  ASSERT_TRUE(session->close().ok());
  EXPECT_TRUE(c.apply_flags(0x1, 0x1).ok());
  // The returned session is a temporary, so this second scene ends with the statement.
  EXPECT_TRUE(c.prepare_scene(canvas(), three_icons(), {}).ok());
}

TEST(SceneSession, CloseAndDropBothEndTheScene) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "close");
    Rig<ManualClock> rig;
    desktop(*rig.script);
    Controller& c = rig.start();
    auto session = c.prepare_scene(canvas(), three_icons(), {});
    ASSERT_TRUE(session.ok());
    // Moved out of the result into an optional, so that reset() can destroy the session at a
    // chosen moment.
    std::optional<RenderSession> held(std::move(session).value());
    if (drop) {
      held.reset();
    } else {
      // close() waits until the scene is gone, so the count can be read at once. A drop is only
      // checked after the next write, which is served behind it.
      ASSERT_TRUE(held->close().ok());
      std::lock_guard g(rig.script->mu);
      EXPECT_EQ(rig.script->scenes_dropped, 1);  // before close() returned
    }
    // The close or drop happened before this write was sent: the scene is
    // over by the time it is served.
    EXPECT_TRUE(c.apply_flags(0x1, 0x1).ok());
    {
      std::lock_guard g(rig.script->mu);
      // Still 1 in the close case, so the scene is not released a second time.
      EXPECT_EQ(rig.script->scenes_dropped, 1);
    }
    // After a drop there is no session left to call.
    if (!drop) {
      auto late = held->render_at(0.0);
      ASSERT_FALSE(late.ok());
      EXPECT_EQ(late.error().message(), "desktop backend is unavailable: render session closed");
      EXPECT_TRUE(held->close().ok());  // a second close is harmless
    }
    EXPECT_TRUE(rig.script->calls_of("render_scene_frame").empty());
  }
}

TEST(SceneSession, ShutdownEndsTheSceneAndTheWorker) {
  Rig<ManualClock> rig;
  desktop(*rig.script);
  Controller& c = rig.start();
  auto session = c.prepare_scene(canvas(), three_icons(), {});
  ASSERT_TRUE(session.ok());
  // The session outlives the controller here, and the calls below must return instead of waiting
  // for a worker that has ended.
  rig.controller.reset();  // joins the worker
  {
    std::lock_guard g(rig.script->mu);
    // The scene is released on the way out, although nobody closed the session.
    EXPECT_EQ(rig.script->scenes_dropped, 1);
    EXPECT_TRUE(rig.script->destroyed);
  }
  auto late = session->render_at(0.0);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "desktop backend is unavailable: render session closed");
  // There is nothing left to close, which counts as success, unlike a late render.
  EXPECT_TRUE(session->close().ok());
}

TEST(SceneSession, ARenderThatThrowsFailsOnlyThatRender) {
  Rig<ManualClock> rig;
  desktop(*rig.script);
  // Throws for the render call only, so list_icons can show below that the worker survived.
  rig.script->on_call = [](const std::string& op) {
    if (op == "render_scene_frame") throw std::runtime_error("device removed");
  };
  Controller& c = rig.start();
  auto session = c.prepare_scene(canvas(), three_icons(), {});
  ASSERT_TRUE(session.ok());
  auto frame = session->render_at(1.0);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().kind, ErrorKind::InvalidEffect);
  // The exception becomes an ordinary error whose message names the backend call and carries the
  // text from what().
  EXPECT_EQ(frame.error().message(), "invalid effect: render_scene_frame: device removed");
  // The session and the controller both carry on.
  EXPECT_EQ(message_of(c.list_icons()), "ok");
  // Cleared between requests: list_icons has been answered and nothing else was sent.
  rig.script->on_call = nullptr;
  EXPECT_EQ(message_of(session->render_at(1.0)), "ok");
  EXPECT_TRUE(session->close().ok());
}

// Memory lent for a frame, as the binding lends a bytes object.
struct Lent {
  // Filled with 0xA5 first, so a stretch that was never written keeps one constant byte instead of
  // the pattern by index that holds_the_frame() expects.
  explicit Lent(std::size_t size) : memory(std::make_shared<std::vector<std::uint8_t>>(size, 0xA5)) {}
  // The owner goes along with the raw pointer and size, because the worker may still write here
  // after the caller has given up.
  backend::PixelDestination destination() const { return {memory, memory->data(), memory->size(), nullptr}; }
  bool holds_the_frame() const {
    // Checks the whole buffer, so a missing or misplaced piece is found wherever it lies.
    for (std::size_t i = 0; i < memory->size(); ++i)
      if ((*memory)[i] != lent_frame_byte(i)) return false;
    return true;
  }
  std::shared_ptr<std::vector<std::uint8_t>> memory;
};

// Frames large enough that the caller helps read them back.
TEST(SceneSession, ALargeFrameArrivesWholeInTheCallersMemory) {
  Rig<ManualClock> rig;
  desktop(*rig.script);
  Controller& c = rig.start();
  // 1280 x 720 at four bytes per pixel is 3686400 bytes, against 8192 for the default canvas.
  const backend::Canvas large = canvas(1280, 720);
  auto session = c.prepare_scene(large, three_icons(), {});
  ASSERT_TRUE(session.ok());
  for (const double seconds : {0.0, 0.5, 1.0}) {
    // A new buffer for each time, so an earlier frame cannot satisfy the check.
    Lent lent(session->frame_bytes());
    auto frame = session->render_at(seconds, lent.destination());
    ASSERT_TRUE(frame.ok()) << message_of(frame);
    // The pixels went into the lent memory and not into a buffer of the frame's own.
    EXPECT_TRUE(frame->in_destination);
    EXPECT_TRUE(lent.holds_the_frame()) << seconds;
  }
}

TEST(SceneSession, ACallerThatGivesUpLeavesTheWorkerToReadTheFrameBackAlone) {
  Rig<ManualClock> rig;
  desktop(*rig.script);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the worker inside the render until the promise is set, so the caller is sure to give up
  // first. The future is captured by value, and once it is ready later renders pass straight
  // through.
  rig.script->on_call = [released](const std::string& op) {
    if (op == "render_scene_frame") released.wait();
  };
  Controller& c = rig.start();
  auto session = c.prepare_scene(canvas(1280, 720), three_icons(), {});
  ASSERT_TRUE(session.ok());

  struct AtOnce final : InterruptCheck {
    // Reports an interrupt the first time it is asked, so the waiting caller gives up at once.
    bool interrupted() override { return true; }
  } at_once;
  Lent lent(session->frame_bytes());
  {
    // The check applies only inside this block; the second render must be able to wait normally.
    ScopedInterruptCheck scope(at_once);
    EXPECT_FALSE(session->render_at(0.5, lent.destination()).ok());  // given up while the frame is drawn
  }
  // Has to come before the next render, which would otherwise wait behind a worker that is still
  // held.
  release.set_value();
  // Served in order: the abandoned frame was read back before this one, with
  // nobody helping.
  Lent next(session->frame_bytes());
  auto frame = session->render_at(1.0, next.destination());
  ASSERT_TRUE(frame.ok()) << message_of(frame);
  // Looked at only after the second frame has arrived. Before that the worker might still be
  // writing into this buffer.
  EXPECT_TRUE(lent.holds_the_frame());
  EXPECT_TRUE(next.holds_the_frame());
  EXPECT_TRUE(session->close().ok());
}

TEST(SceneSession, CallsFromTheWorkerThreadAreRefused) {
  Rig<ManualClock> rig;
  desktop(*rig.script);
  Controller& c = rig.start();
  auto opened = c.prepare_scene(canvas(), three_icons(), {});
  ASSERT_TRUE(opened.ok());
  // Taken out of the result so the callback below can capture the session by reference.
  RenderSession session = std::move(opened).value();
  // A scene and an animation never run together, so the session is closed
  // first; the thread check comes before anything is sent.
  ASSERT_TRUE(session.close().ok());
  std::vector<std::string> seen;
  auto h = rig.animate({spec("a", {0, 0}, 10ms)}, {}, [&](const auto& h) {
    // on_start runs on the worker thread. A render or close that waited for the worker from there
    // would wait for itself, so it must be refused instead.
    h->on_start([&](const StartContext&) {
      seen.push_back(message_of(session.render_at(0.0)));
      seen.push_back(message_of(session.close()));
    });
  });
  ASSERT_TRUE(h);
  // seen is filled on the worker thread, so it is read only after the run is over.
  h->wait();
  // The session is already closed, yet the render does not answer "render session closed", which
  // shows that the thread is checked first.
  EXPECT_EQ(seen, (std::vector<std::string>{"desktop backend is unavailable: render calls cannot run on the worker",
                                            "desktop backend is unavailable: close cannot run on the worker"}));
}

TEST(SceneSession, IsRefusedWhileAnAnimationRuns) {
  Rig<FrozenClock> rig;  // holds the run until it is stopped
  desktop(*rig.script);
  Controller& c = rig.start();
  // This icon is not part of the scene: the rule is one job at a time, whatever icons are
  // involved.
  auto h = rig.animate({spec("other", {0, 0}, 10s)});
  ASSERT_TRUE(h);
  auto session = c.prepare_scene(canvas(), three_icons(), {});
  EXPECT_EQ(kind_of(session), ErrorKind::AnimationBusy);
  EXPECT_TRUE(rig.script->calls_of("prepare_scene").empty());
  // The refused request must leave the running animation alone.
  EXPECT_TRUE(h->is_running());
  h->stop(StopMode::LeaveInPlace);
  // stop() only asks for the end. Waiting makes sure the worker is idle before the scene is tried
  // again.
  h->wait();
  EXPECT_TRUE(c.prepare_scene(canvas(), three_icons(), {}).ok());
}
