#pragma once
// DesktopBackend: the one interface through which the engine touches the
// desktop and the screen, and the records that cross it. Every operation runs
// on the worker thread that owns the backend and returns its result or a
// CoreError.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/helped_copy.hpp"
#include "common/error.hpp"
#include "effects/effect.hpp"
#include "motion/geometry.hpp"

namespace tdr::backend {

using motion::DesktopInfo;
using motion::IconGrid;
using motion::MonitorInfo;
using motion::Point;
using motion::Rect;

struct IconSnapshot {
  std::string id;
  std::string display_name;
  std::optional<std::string> path;  // absent for items without a file-system path
  bool is_virtual = false;          // exactly when path is absent
  Point position;
};

struct Move {
  std::string id;
  Point position;
};

struct FrameEntry {
  std::string id;
  Point position;
  float t = 0;                // normalized progress: 0 at the origin, 1 at the target
  float elapsed_seconds = 0;  // since the icon's animation started
};

struct OverlayFeatures {
  bool draw_labels = true;
  bool draw_shortcut_overlay = true;
  bool draw_shield_overlay = true;
};

// Premultiplied BGRA, rows top-down.
struct IconArtwork {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t row_pitch = 0;  // bytes per row
};

struct OverlayLabel {
  std::string text;  // UTF-8
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One icon the overlay draws. The engine fills id, effect, origin, target,
// stationary and the placeholders box_size 48 x 48 and draw_offset (0, 0);
// the backend replaces artwork, label, arrow, box_size and draw_offset.
struct OverlayInstance {
  std::string id;
  std::optional<IconArtwork> artwork;
  std::optional<OverlayLabel> label;
  std::optional<IconArtwork> arrow;
  std::optional<effects::Effect> effect;
  Point origin;
  Point target;
  std::uint32_t box_width = 48;
  std::uint32_t box_height = 48;
  // Artwork fetched smaller than its box, because the target could not show
  // more of it, is drawn as if it were this many times its size.
  float artwork_scale = 1.0f;
  std::int32_t draw_offset_x = 0;
  std::int32_t draw_offset_y = 0;
  bool stationary = false;
};

// (x, y, width, height) in snapshot pixels.
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct SnapshotGeometry {
  std::string id;
  PixelRect icon_rect_px;
  std::optional<PixelRect> label_rect_px;
  std::optional<PixelRect> arrow_rect_px;
};

struct SnapshotResult {
  std::vector<std::uint8_t> pixels;  // premultiplied BGRA, width * height * 4, tightly packed
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<SnapshotGeometry> geometry;
};

// Memory the receiver of a frame lends for its pixels, so that reading the
// frame back is the only copy it takes. `keep` holds the memory alive for as
// long as anyone may still write to it; the renderer uses it only when its
// size is exactly the frame's.
struct PixelDestination {
  std::shared_ptr<void> keep;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // When set, the thread waiting for the frame helps copy it.
  std::shared_ptr<CopyOffer> helper;

  // Copies `c` (whose dst is in this memory), with the helper if any.
  void copy(const RowCopy& c) const {
    if (helper) helper->copy(c);
    else copy_rows(c);
  }
};

// Owned, tightly packed premultiplied BGRA pixels of one rendered frame.
struct CapturedFrame {
  std::vector<std::uint8_t> pixels;  // empty when the pixels went to the destination
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double seconds = 0;
  bool in_destination = false;  // written to the PixelDestination the receiver lent
};

struct FinalCommitOutcome {
  std::vector<std::string> moved_ids;    // a confirmation signal, not a census
  std::vector<std::string> missing_ids;  // complete
  // The folder keeps its icons arranged (FWF_AUTOARRANGE): Explorer put
  // them back in order, whatever was written.
  bool auto_arranged = false;
  friend bool operator==(const FinalCommitOutcome&, const FinalCommitOutcome&) = default;
};

// A thread's DPI awareness as the system reports it.
enum class DpiAwareness { Unknown, Unaware, UnawareGdiScaled, System, PerMonitor, PerMonitorV2 };

// What only the worker can tell of the platform it drives, for a person
// checking a new machine. Finding that something is missing is not a
// failure: the reason goes with the fact.
struct PlatformFacts {
  // The process's, which every thread has until it sets its own: the host's
  // choice (its manifest, or its code before ours ran). Unknown on a system
  // without thread awareness.
  DpiAwareness process_dpi_awareness = DpiAwareness::Unknown;
  // The worker's, as it made itself aware: per-monitor V2, else V1, else it
  // kept the process's and `worker_dpi_error` says why.
  DpiAwareness worker_dpi_awareness = DpiAwareness::Unknown;
  std::string worker_dpi_error;
  // The Direct3D device the backend makes for its frames: its feature level
  // (a D3D_FEATURE_LEVEL), or why there is none.
  std::optional<std::uint32_t> feature_level;
  std::string device_error;
  // The adapter it was made on, as it names itself (UTF-8); empty when it
  // cannot be told.
  std::string adapter;
  // Whether a DirectComposition device could be made on that device, which
  // every overlay needs; why not when not.
  bool composition = false;
  std::string composition_error;
};

// An off-screen surface size, already validated.
struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float dpi_scale = 1.0f;
  std::uint32_t icon_size = 48;
};

// A prepared off-screen scene. Created by prepare_scene on the worker thread
// and used only there.
class SceneRenderer {
 public:
  virtual ~SceneRenderer() = default;
  // The pixels go to `into` when it is exactly the frame's size.
  virtual CoreResult<CapturedFrame> render_scene_frame(const std::vector<FrameEntry>& entries, double seconds,
                                                       const PixelDestination& into) = 0;
};

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  virtual CoreResult<std::vector<IconSnapshot>> list_icons() = 0;
  virtual CoreResult<std::uint32_t> get_flags() = 0;
  virtual CoreResult<Unit> apply_flags(std::uint32_t mask, std::uint32_t values) = 0;
  // The ids that could not be resolved, in input order.
  virtual CoreResult<std::vector<std::string>> set_positions(const std::vector<Move>& moves) = 0;
  virtual CoreResult<std::vector<MonitorInfo>> list_monitors() = 0;
  virtual CoreResult<DesktopInfo> desktop_info(const std::vector<IconSnapshot>& icons) = 0;
  virtual CoreResult<Unit> begin_overlay_session(std::vector<OverlayInstance> instances,
                                                 const OverlayFeatures& features) = 0;
  virtual CoreResult<Unit> commit_overlay_positions(const std::vector<Move>& moves) = 0;
  virtual CoreResult<Unit> commit_overlay_frame(const std::vector<FrameEntry>& frame) = 0;
  virtual void discard_prepared_session() = 0;
  virtual CoreResult<Unit> poll_prepared_session() = 0;
  virtual CoreResult<std::unique_ptr<SceneRenderer>> prepare_scene(const Canvas& canvas,
                                                                    std::vector<OverlayInstance> instances,
                                                                    const OverlayFeatures& features) = 0;
  virtual CoreResult<CapturedFrame> capture_overlay_frame(double seconds) = 0;
  virtual CoreResult<Unit> set_real_icons_visible(bool visible) = 0;
  virtual CoreResult<Unit> poll_overlay() = 0;
  virtual CoreResult<FinalCommitOutcome> finalize_overlay_session(const std::vector<Move>& final_positions) = 0;
  // A run's ticks, paced finely: a timed wait may wake only on the system's
  // coarse tick (15.6 ms on Windows), which makes a 60 Hz run judder.
  // begin and end come in pairs around a run's ticks. Within a tick's last
  // `tick_pacing_lead_ns()` the engine waits with wait_tick, which sleeps
  // that long precisely; a backend without a finer timer keeps the
  // defaults (no lead: the engine's own wait does it all).
  virtual void begin_tick_pacing() {}
  virtual void end_tick_pacing() {}
  virtual std::int64_t tick_pacing_lead_ns() const { return 0; }
  virtual void wait_tick(std::int64_t nanoseconds) { (void)nanoseconds; }
  virtual CoreResult<SnapshotResult> render_overlay_snapshot(std::uint32_t width, std::uint32_t height,
                                                             float dpi_scale, const std::vector<Move>& moves,
                                                             const OverlayFeatures& features) = 0;
  // Tries once more to give back what an ended session could not (the real
  // icons, when the Shell kept refusing to show them); true while something
  // is still left. The idle worker calls it between commands.
  virtual bool retry_restore() { return false; }
  // The messages the worker's thread must take while it waits for work,
  // taken now: a thread with windows, or in a single-threaded COM
  // apartment (which has a hidden window of its own), that takes none holds
  // up every program that broadcasts a message to all windows. The longest
  // the idle worker may wait before calling again; nullopt when the thread
  // has nothing to take. The idle worker calls it between commands.
  virtual std::optional<std::chrono::milliseconds> pump_idle() { return std::nullopt; }
  // The platform's facts above; shows nothing on the screen.
  virtual CoreResult<PlatformFacts> platform_facts() { return fail(CoreError::make(ErrorKind::UnsupportedPlatform)); }
};

// The backend of a build without a native desktop: every operation fails
// with UnsupportedPlatform.
std::unique_ptr<DesktopBackend> make_unsupported_backend();

}  // namespace tdr::backend
