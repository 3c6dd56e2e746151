"""Type stubs for the native core of tandril."""

from __future__ import annotations

from typing import (
    Any,
    Callable,
    ClassVar,
    Final,
    Iterable,
    Literal,
    Mapping,
    Optional,
    Sequence,
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    final,
)

from ._enums import (
    BuiltinShader,
    CurveKind,
    DurationKind,
    FinishReasonKind,
    FolderFlagOpKind,
    KeyframeInterp,
    LogTarget,
    ShaderPipeline,
)

__version__: Final[str]
__author__: Final[str]

_Point = tuple[int, int] | list[int] | Sequence[int]
_Float = SupportsFloat | SupportsIndex

class TandrilError(Exception): ...
class IconNotFound(TandrilError): ...
class InvalidCurve(TandrilError): ...
class InvalidDuration(TandrilError): ...
class UnsupportedPlatform(TandrilError): ...
class BackendUnavailable(TandrilError): ...
class AnimationBusy(TandrilError): ...
class WorkerCrashed(TandrilError): ...
class ComError(TandrilError): ...
class InvalidEffect(TandrilError): ...
class InvalidGrid(TandrilError): ...

_IconId = str
_Move = tuple[_IconId, _Point] | Mapping[str, Any]
# The classes these name come later in the file (the stubs are also run, by
# the reference page's builder).
_FolderFlagOpLike: TypeAlias = "FolderFlagOp | tuple[FolderFlagOpKind | str, SupportsIndex] | Mapping[str, Any]"
_SpecLike: TypeAlias = "IconAnimationSpec | Mapping[str, Any]"
_OptionsLike: TypeAlias = "AnimationOptions | Mapping[str, Any] | None"

@final
class VirtualDesktop:
    """A simulated Windows desktop: Explorer's desktop folder with its items, the
    folder-view flags, the desktop windows and the monitors."""

    def __init__(
        self,
        *,
        monitors: Optional[Sequence[Mapping[str, Any]]] = None,
        icons: Optional[Sequence[Mapping[str, Any]]] = None,
        flags: Optional[SupportsIndex] = None,
        icon_size: Optional[SupportsIndex] = None,
        spacing: Optional[_Point] = None,
        dpi: Optional[SupportsIndex] = None,
    ) -> None: ...
    def controller(self) -> DesktopController: ...
    def icons(self) -> list[dict[str, Any]]: ...
    def monitors(self) -> list[dict[str, Any]]: ...
    def calls(self, name: str) -> int: ...
    def draw_calls(self) -> list[dict[str, Any]]: ...
    def keep_draw_inputs(self, on: bool, /) -> None: ...
    def broadcasts(self) -> list[str]: ...
    def live_objects(self) -> dict[str, int]: ...
    @staticmethod
    def fault_calls() -> tuple[str, ...]: ...
    def add_icon(self, name: str, path: Optional[str] = None, position: _Point = (0, 0)) -> str: ...
    def remove_icons(self, name: str) -> int: ...
    def fail(
        self,
        call: str,
        hresult: int,
        *,
        skip: SupportsIndex = 0,
        times: Optional[SupportsIndex] = None,
        description: Optional[str] = None,
    ) -> None: ...
    def clear_faults(self) -> None: ...
    def restart_explorer(self, register_after: float = 0.3) -> None: ...
    def change_display(self, monitors: Sequence[Mapping[str, Any]]) -> None: ...
    def change_dpi(self, monitor: str, dpi: SupportsIndex) -> None: ...
    def select_icons(self, name: str, selected: bool = True) -> int: ...
    def selected_icons(self) -> list[str]: ...
    def timers(self) -> dict[str, int]: ...
    def registry_value(self, key: str, name: str) -> int | None: ...
    def set_registry_value(self, key: str, name: str, value: SupportsIndex | None) -> None: ...
    def hang_listview(self, hung: bool = True) -> None: ...
    def destroy_view_window(self) -> None: ...
    def screen(self) -> CapturedFrame: ...
    @property
    def flags(self) -> int: ...
    @flags.setter
    def flags(self, value: SupportsIndex) -> None: ...
    @property
    def listview_visible(self) -> bool: ...
    @property
    def icons_visible(self) -> bool: ...
    @property
    def icon_size(self) -> int: ...
    @property
    def spacing(self) -> tuple[int, int]: ...
    @property
    def listview_origin(self) -> tuple[int, int]: ...

@final
class DesktopController:
    """Top-level entry point for animating the current user's desktop."""

    def __init__(self) -> None:
        """Spawn the worker thread and connect to the desktop backend."""
    def list_icons(self) -> list[IconSnapshot]:
        """The icons on the desktop now, in the Shell's order.

        Returns a list of `IconSnapshot` (id, display name, path, position in virtual-screen
        pixels). Two items of the same file name on the user's and the public desktop share
        an id; the Shell moves the one listed last under it.

        Raises `UnsupportedPlatform` without a desktop backend, `ComError` when the Shell
        call fails, `WorkerCrashed` when the worker is gone.

            for icon in ctl.list_icons():
                print(icon.display_name, icon.position)"""
    def list_monitors(self) -> list[MonitorInfo]:
        """The connected monitors as `MonitorInfo`, in the system's order (bounds, work area,
        DPI, whether primary). Raises as `list_icons`."""
    def desktop_info(self) -> DesktopInfo:
        """The monitors, the icon grid of each (`IconGrid`) and the bounds of the virtual
        screen, in one `DesktopInfo`. Raises as `list_icons`."""
    def _platform_facts(self) -> dict[str, Any]:
        """What the worker finds of the platform, for `tandril doctor`."""
    def monitor_for_point(self, point: _Point) -> Optional[MonitorInfo]:
        """The first monitor whose bounds contain `point` (x, y in virtual-screen pixels; left
        and top edges inclusive, right and bottom exclusive), or `None` when no monitor does.

        Raises `TypeError` or `OverflowError` for a point that is not two 32-bit integers."""
    def get_flags(self) -> int:
        """Read the raw desktop folder-view flag word: the Shell's `FOLDERFLAGS` bits as an
        unsigned 32-bit int (`tandril flags --help` lists them)."""
    def apply_flags(self, mask: SupportsIndex, values: SupportsIndex) -> None:
        """Perform a masked update of the desktop folder-view flags.

        `new_flags = (old_flags & ~mask) | (values & mask)`; both are unsigned 32-bit
        ints (`OverflowError` otherwise). The Shell may keep some bits as they were.

        Raises `AnimationBusy` while an animation is running."""
    def set_flags(self, flags: SupportsIndex) -> None:
        """OR-set semantics: switch on the bits of `flags`, leaving the others. Raises as
        `apply_flags`."""
    def unset_flags(self, flags: SupportsIndex) -> None:
        """AND-clear semantics: switch off the bits of `flags`, leaving the others. Raises
        as `apply_flags`."""
    def toggle_flags(self, flags: SupportsIndex) -> None:
        """XOR-toggle semantics: flip the bits of `flags` (a read, then a separate update).
        Raises as `apply_flags`."""
    def set_flags_exactly(self, flags: SupportsIndex) -> None:
        """Exactly-set semantics — expands `flags` via `build_true_mask`: every bit from bit 0
        up to the highest set bit of `flags` becomes that bit of `flags`; the bits above stay.
        `set_flags_exactly(0)` changes nothing. Raises as `apply_flags`."""
    def set_positions(self, moves: Iterable[_Move]) -> list[str]:
        """Move icons at once, without animation.

        `moves` holds (id, (x, y)) pairs or mappings with "id" and "position"; positions are
        the top-left corners of the icons' cells in virtual-screen pixels.

        Returns the ids the desktop could not find (those icons are skipped), in the order
        the Shell reports them; an empty list when every icon moved.

        Raises `AnimationBusy` while an animation runs, `ComError` when the Shell refuses the
        move, `TypeError` or `ValueError` for a malformed move (nothing is moved then).

            missing = ctl.set_positions([(icon.id, (12, 4))])"""
    def animate(self, specs: Iterable[_SpecLike], options: _OptionsLike = None) -> AnimationHandle:
        """Start animating icons and return at once.

        `specs` holds one `IconAnimationSpec` (or mapping with the same keys) per icon: its
        id, target in virtual-screen pixels, `Duration` and `Curve`, and optionally an
        `Effect`. `options` is an `AnimationOptions`, a mapping of its fields, or `None` for
        the defaults. The real icons are hidden and drawn on an overlay while they move; at
        the end their final positions are written back and they are shown again.

        Returns an `AnimationHandle` to wait on, poll or stop. Failures after the start
        (a backend error, icons missing) arrive through the handle's finish reason.

        Raises `AnimationBusy` when another animation runs, `TypeError` or `ValueError` for
        malformed specs or options, `InvalidDuration` or `InvalidCurve` for unusable ones.

            handle = ctl.animate([IconAnimationSpec(icon.id, (600, 300), Duration.fixed(0.8),
                                                    Curve.ease_in_out())])
            handle.wait()"""
    # Returns once the overlay session is open and waiting to be started.
    def prepare(self, specs: Iterable[_SpecLike], options: _OptionsLike = None) -> PreparedAnimation:
        """Make an animation ready without starting its clock: load the artwork, compile the
        shaders and open the overlay, then return a `PreparedAnimation` to `start()` or to
        step through with `open_timeline()`.

        Takes the same `specs` and `options` as `animate` and raises the same errors, and
        `BackendUnavailable` ("preparation failed: ...") when the run ends before it is
        ready."""
    def prepare_scene(
        self,
        canvas: Canvas,
        specs: Iterable[_SpecLike],
        positions: Iterable[_Move],
        options: _OptionsLike = None,
    ) -> RenderSession:
        """Prepare artwork and GPU resources without starting the visual clock."""
    def render_overlay_snapshot(
        self,
        width: SupportsIndex,
        height: SupportsIndex,
        dpi_scale: _Float,
        positions: Iterable[_Move],
        options: _OptionsLike = None,
    ) -> dict[str, Any]: ...

@final
class IconSnapshot:
    """Read-only snapshot of a single desktop icon."""

    @property
    def id(self) -> str: ...
    @property
    def display_name(self) -> str: ...
    @property
    def path(self) -> Optional[str]: ...
    @property
    def is_virtual(self) -> bool: ...
    @property
    def position(self) -> tuple[int, int]: ...

@final
class Rect:
    """Axis-aligned pixel rectangle in virtual-screen coordinates."""

    @property
    def left(self) -> int: ...
    @property
    def top(self) -> int: ...
    @property
    def right(self) -> int: ...
    @property
    def bottom(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    def as_tuple(self) -> tuple[int, int, int, int]:
        """(left, top, right, bottom) in pixels; right and bottom are exclusive."""
    def contains(self, point: _Point) -> bool:
        """Whether `point` (x, y) lies inside: left and top inclusive, right and bottom
        exclusive."""

@final
class MonitorInfo:
    """A single connected display in the virtual-screen coordinate system."""

    @property
    def id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def bounds(self) -> Rect: ...
    @property
    def work_area(self) -> Rect: ...
    @property
    def is_primary(self) -> bool: ...
    @property
    def scale_factor(self) -> float: ...
    @property
    def dpi(self) -> float: ...
    @property
    def resolution(self) -> tuple[int, int]: ...
    def contains(self, point: _Point) -> bool:
        """Whether `point` (x, y in virtual-screen pixels) lies inside the monitor's bounds:
        left and top inclusive, right and bottom exclusive."""
    def to_dict(self) -> dict[str, Any]:
        """The monitor as a plain dict of JSON types (strings, numbers, lists)."""

@final
class IconGrid:
    """The icon grid of one monitor: the cells icons snap to inside its work area.

    `origin` is the top-left corner of the grid's first cell in virtual-screen pixels (`None`
    when it is unknown); `origin_inferred` says it was worked out from where the icons
    stand. `columns * rows == capacity` cells fit in the work area."""

    @property
    def monitor_id(self) -> str: ...
    @property
    def work_area(self) -> Rect: ...
    @property
    def icon_size(self) -> tuple[int, int]: ...
    @property
    def cell_size(self) -> tuple[int, int]: ...
    @property
    def origin(self) -> Optional[tuple[int, int]]: ...
    @property
    def origin_inferred(self) -> bool: ...
    @property
    def columns(self) -> int: ...
    @property
    def rows(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    def to_dict(self) -> dict[str, Any]:
        """The grid as a plain dict of JSON types."""

@final
class DesktopInfo:
    """The desktop's geometry at one moment: its monitors, the icon grid of each, and the
    bounds of the whole virtual screen. From `DesktopController.desktop_info()`."""

    @property
    def bounds(self) -> Rect: ...
    @property
    def monitors(self) -> list[MonitorInfo]: ...
    @property
    def grids(self) -> list[IconGrid]: ...
    def to_dict(self) -> dict[str, Any]:
        """Everything as plain dicts and lists of JSON types, as `tandril monitors --json`
        prints it."""

@final
class FinishReason:
    """Why an animation ended."""

    @property
    def kind(self) -> FinishReasonKind: ...
    @property
    def message(self) -> Optional[str]: ...
    @property
    def stop_mode(self) -> Optional[StopMode]: ...

@final
class FinalCommitOutcome:
    """Outcome of the Shell-side final commit of an animation."""

    @property
    def moved_ids(self) -> list[str]: ...
    @property
    def missing_ids(self) -> list[str]: ...
    @property
    def auto_arranged(self) -> bool: ...

@final
class IconAnimationState:
    """Per-icon animation state captured by AnimationHandle.snapshot."""

    @property
    def id(self) -> str: ...
    @property
    def origin(self) -> tuple[int, int]: ...
    @property
    def current(self) -> tuple[int, int]: ...
    @property
    def target(self) -> tuple[int, int]: ...
    @property
    def t(self) -> float:
        """Normalized time in `[0, 1]` for this icon."""
    @property
    def is_final(self) -> bool:
        """`True` after the engine's final commit for this icon."""

@final
class TickContext:
    """Argument passed to `on_tick` callbacks."""

    @property
    def elapsed_seconds(self) -> float: ...
    @property
    def progress(self) -> float: ...
    @property
    def active_icons(self) -> int: ...
    @property
    def finalized_icons(self) -> int: ...

@final
class StartContext:
    """Argument passed to `on_start` callbacks."""

    @property
    def total_icons(self) -> int: ...
    @property
    def missing_icons(self) -> int: ...

@final
class AnimationHandle:
    """Handle returned by DesktopController.animate."""

    def is_running(self) -> bool: ...
    def progress(self) -> float: ...
    def snapshot(self) -> list[IconAnimationState]: ...
    def missing_icons(self) -> list[str]: ...
    def finish_reason(self) -> Optional[FinishReason]: ...
    def final_commit(self) -> Optional[FinalCommitOutcome]: ...
    def stop(self, mode: Optional[StopMode] = None) -> None: ...
    def wait(self) -> FinishReason: ...
    def wait_timeout(self, timeout_seconds: _Float) -> Optional[FinishReason]: ...
    # The callable is stored as given; errors it raises are reported as unraisable.
    def on_start(self, cb: Callable[[StartContext], object]) -> None:
        """Call `cb(StartContext)` on the worker thread once the animation has started (how many
        icons it moves, how many were missing). The object is kept as given; an exception it
        raises is reported through `sys.unraisablehook` and the animation goes on."""
    def on_tick(self, cb: Callable[[TickContext], object]) -> None:
        """Call `cb(TickContext)` on the worker thread after each frame (elapsed seconds,
        progress, active and finished icons). Errors are reported as for `on_start`."""
    def on_icon_complete(self, cb: Callable[[str], object]) -> None:
        """Call `cb(id)` on the worker thread when an icon reaches its target. Errors are
        reported as for `on_start`."""
    def on_finish(self, cb: Callable[[FinishReason], object]) -> None:
        """Call `cb(FinishReason)` on the worker thread once the animation has ended and the
        icons are written back and shown. Errors are reported as for `on_start`."""

@final
class PreparedAnimation:
    """An animation made ready by `DesktopController.prepare`: artwork loaded and shaders
    compiled, the overlay open, the clock not started. Consume it once with `start()`
    (run it) or `open_timeline()` (step through it), or release it with `cancel()`; as a
    context manager it cancels on exit whatever was not consumed."""

    def start(self) -> AnimationHandle:
        """Consume the prepared session. No compilation or artwork upload occurs here."""
    def open_timeline(self) -> TimelineSession:
        """Consume the preparation into a `TimelineSession`, paused at 0, returned once the
        timeline is open.

        Raises `RuntimeError` "prepared animation already consumed" after `start`,
        `open_timeline` or `cancel`; `BackendUnavailable` when the preparation expired or the
        timeline could not open."""
    def cancel(self) -> None:
        """Release an unused session; idempotent. Does not move desktop icons."""
    def __enter__(self) -> PreparedAnimation: ...
    def __exit__(self, _ty: object, _value: object, _traceback: object) -> None: ...

@final
class TimelineSession:
    """Persistent, seekable playback opened by ``PreparedAnimation.open_timeline``."""

    def seek(self, position: _Float) -> None:
        """Pause and show the requested normalized position in [0, 1]."""
    def play_to(self, position: _Float, speed: _Float = 1.0) -> PlaybackHandle:
        """Play toward a normalized position in [0, 1] at a positive finite speed."""
    def pause(self) -> None:
        """Stop playing where the timeline is now; the overlay stays."""
    def set_speed(self, speed: _Float) -> None:
        """Play on at `speed` times real time (finite, greater than 0). Raises
        `InvalidDuration` otherwise."""
    def capture(self) -> CapturedFrame:
        """Capture the last submitted overlay frame, without changing playback."""
    def seek_and_capture(self, position: _Float) -> CapturedFrame:
        """Pause, seek and capture as one worker operation. Position is normalized."""
    def set_real_icons_visible(self, visible: bool) -> None:
        """Show (`True`) or hide (`False`) the desktop's real icons under the overlay while
        the timeline is open. Takes a strict bool."""
    def close(self, mode: Optional[TimelineCloseMode] = None) -> FinishReason:
        """Close the overlay, restoring original positions unless another mode is given."""
    def position(self) -> float:
        """Where the timeline is, normalized to [0, 1]."""
    def speed(self) -> float:
        """The playback speed, a multiple of real time."""
    def state(self) -> TimelineState:
        """`TimelineState.Paused`, `Playing` or `Closed`."""
    def real_icons_visible(self) -> bool:
        """Whether the real icons are shown under the overlay."""
    def snapshot(self) -> list[IconAnimationState]:
        """A copy of each icon's state (`IconAnimationState`) at the current position."""
    def finish_reason(self) -> Optional[FinishReason]:
        """The `FinishReason` once the timeline has closed, else `None`."""
    def final_commit(self) -> Optional[FinalCommitOutcome]:
        """Which icons the close wrote back to the desktop (`FinalCommitOutcome`), once
        closed; `None` before."""
    def missing_icons(self) -> list[str]:
        """Ids listed in the specs but not present on the desktop at start."""
    def __enter__(self) -> TimelineSession: ...
    def __exit__(self, _ty: object, _value: object, _traceback: object) -> None: ...

@final
class PlaybackHandle:
    """The completion of one `TimelineSession.play_to` request."""

    def wait(self) -> PlaybackOutcome:
        """Block (the interpreter lock released) until the request ends; returns its
        `PlaybackOutcome`."""
    def wait_timeout(self, timeout_seconds: _Float) -> Optional[PlaybackOutcome]:
        """As `wait`, for at most `timeout_seconds`; `None` on timeout.

        Raises `ValueError` for a timeout that is negative, not finite or too large."""

@final
class RenderSession:
    """Prepared off-screen scene. No window, Shell position writes or visibility changes."""

    def render_at(self, seconds: _Float) -> CapturedFrame:
        """The scene at `seconds` from its start, as a `CapturedFrame` of the canvas's size
        (premultiplied BGRA). Any time, in any order: frames depend only on the time asked
        for, never on the wall clock.

        Raises `BackendUnavailable` after `close()` or when called on the worker thread (in a
        callback), `WorkerCrashed` when the render worker stopped.

            with ctl.prepare_scene(Canvas(320, 200), specs, origins) as scene:
                frames = [scene.render_at(n / 20) for n in range(21)]"""
    def close(self) -> None:
        """Release the scene's GPU resources; later `render_at` calls raise `BackendUnavailable`.

        Raises `BackendUnavailable` when called on the worker thread (in a callback)."""
    @property
    def duration(self) -> float: ...
    def __enter__(self) -> RenderSession: ...
    def __exit__(self, _ty: object, _value: object, _traceback: object) -> None: ...

@final
class CapturedFrame:
    """Owned, tightly packed premultiplied BGRA pixels. ``tandril.to_image`` gives a Pillow image with
    straight alpha; in Jupyter a frame shows itself."""

    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def stride(self) -> int: ...
    @property
    def pixels(self) -> bytes: ...
    @property
    def seconds(self) -> float: ...
    @property
    def pixel_format(self) -> str: ...
    def _repr_png_(self) -> bytes:
        """The frame as PNG bytes, straight alpha."""

@final
class AnimationOptions:
    """Global animation options."""

    def __init__(
        self,
        tick_hz: Optional[SupportsIndex] = None,
        position_tolerance_px: Optional[SupportsIndex] = None,
        before_flags: Optional[_FolderFlagOpLike] = None,
        after_flags: Optional[_FolderFlagOpLike] = None,
        force_fallback: bool = False,
        draw_labels: bool = True,
        draw_shortcut_overlay: bool = True,
        draw_shield_overlay: bool = True,
        *,
        snap_to_grid: bool = False,
    ) -> None: ...
    @property
    def tick_hz(self) -> Optional[int]: ...
    @property
    def position_tolerance_px(self) -> Optional[int]: ...
    @property
    def force_fallback(self) -> bool: ...
    @property
    def draw_labels(self) -> bool: ...
    @property
    def draw_shortcut_overlay(self) -> bool: ...
    @property
    def draw_shield_overlay(self) -> bool: ...
    @property
    def snap_to_grid(self) -> bool: ...

@final
class IconAnimationSpec:
    """Per-icon animation description."""

    def __init__(
        self,
        id: str,
        target: _Point,
        duration: Duration,
        curve: Curve,
        curve_y: Optional[Curve] = None,
        *,
        effect: Optional[Effect] = None,
    ) -> None:
        """Build a spec with a single curve applied to both axes."""
    @property
    def id(self) -> str: ...
    @property
    def target(self) -> tuple[int, int]: ...

@final
class Canvas:
    """Off-screen dimensions in physical pixels; icon_size is the baseline DIP slot size."""

    def __init__(
        self,
        width: SupportsIndex,
        height: SupportsIndex,
        *,
        dpi_scale: _Float = 1.0,
        icon_size: SupportsIndex = 48,
    ) -> None: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def dpi_scale(self) -> float: ...
    @property
    def icon_size(self) -> int: ...

@final
class Curve:
    """Animation curve."""

    @classmethod
    def linear(cls) -> Curve:
        """The linear easing curve: constant speed. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def ease_in(cls) -> Curve:
        """The ease_in easing curve: starts slowly. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def ease_out(cls) -> Curve:
        """The ease_out easing curve: ends slowly. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def ease_in_out(cls) -> Curve:
        """The ease_in_out easing curve: starts and ends slowly. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def quad_in(cls) -> Curve:
        """The quad_in easing curve: quadratic, starts slowly. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def quad_out(cls) -> Curve:
        """The quad_out easing curve: quadratic, ends slowly. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def quad_in_out(cls) -> Curve:
        """The quad_in_out easing curve: quadratic, slow at both ends. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def cubic_in(cls) -> Curve:
        """The cubic_in easing curve: cubic, starts slowly. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def cubic_out(cls) -> Curve:
        """The cubic_out easing curve: cubic, ends slowly. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def cubic_in_out(cls) -> Curve:
        """The cubic_in_out easing curve: cubic, slow at both ends. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def sine_in(cls) -> Curve:
        """The sine_in easing curve: sinusoidal, starts slowly. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def sine_out(cls) -> Curve:
        """The sine_out easing curve: sinusoidal, ends slowly. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def sine_in_out(cls) -> Curve:
        """The sine_in_out easing curve: sinusoidal, slow at both ends. Maps 0 to 0 and 1 to 1."""
    @classmethod
    def cubic_bezier(cls, c1x: _Float, c1y: _Float, c2x: _Float, c2y: _Float) -> Curve: ...
    @classmethod
    def bounce(cls, bounces: SupportsIndex = 3, decay: _Float = 0.5) -> Curve: ...
    @classmethod
    def spring(cls, damping: _Float = 0.5, stiffness: _Float = 180.0, mass: _Float = 1.0) -> Curve: ...
    @classmethod
    def elastic(cls, period: _Float = 0.3, amplitude: _Float = 1.0) -> Curve: ...
    @classmethod
    def overshoot(cls, strength: _Float = 1.7) -> Curve: ...
    @classmethod
    def keyframes(
        cls,
        keys: list[tuple[_Float, _Float] | list[_Float] | Mapping[str, _Float]],
        interp: KeyframeInterp | str = "linear",
    ) -> Curve: ...
    @classmethod
    def from_function(
        cls,
        f: Callable[[float], _Float],
        samples: SupportsIndex = 64,
        interp: KeyframeInterp | str = "linear",
    ) -> Curve: ...
    @classmethod
    def from_motion_function(
        cls,
        f: Callable[[MotionContext, float], _Float],
        origin: _Point,
        target: _Point,
        duration_seconds: _Float,
        params: Optional[Mapping[str, _Float]] = None,
        samples: SupportsIndex = 64,
        interp: KeyframeInterp | str = "linear",
    ) -> Curve: ...
    def eval(self, t: _Float) -> float: ...
    @property
    def kind(self) -> CurveKind: ...

@final
class MotionContext:
    """Read-only view of the motion metadata handed to a sampler."""

    @property
    def origin(self) -> tuple[int, int]: ...
    @property
    def target(self) -> tuple[int, int]: ...
    @property
    def duration_seconds(self) -> float: ...
    @property
    def distance_px(self) -> float: ...
    @property
    def params(self) -> dict[str, float]: ...
    def param(self, key: str, default: Optional[_Float] = None) -> Optional[float]: ...

@final
class Duration:
    """Duration policy for an animation."""

    @classmethod
    def fixed(cls, seconds: _Float) -> Duration: ...
    @classmethod
    def distance(cls, speed_px_per_sec: _Float) -> Duration: ...
    @classmethod
    def distance_clamped(
        cls, speed_px_per_sec: _Float, min_seconds: _Float, max_seconds: _Float
    ) -> Duration: ...
    @property
    def kind(self) -> DurationKind: ...

@final
class AnimationPreset:
    """Platform-independent movement, strength envelope and duration values."""

    def __init__(
        self,
        *,
        movement: Optional[Curve] = None,
        envelope: Optional[Curve] = None,
        duration: Optional[Duration] = None,
    ) -> None: ...
    @classmethod
    def builtin(cls, name: str) -> AnimationPreset: ...
    @property
    def movement(self) -> Curve: ...
    @property
    def envelope(self) -> Curve: ...
    @property
    def duration(self) -> Duration: ...

@final
class FolderFlagOp:
    """Folder-flag mutation mode used in AnimationOptions.before_flags / after_flags."""

    @classmethod
    def set(cls, flags: SupportsIndex) -> FolderFlagOp: ...
    @classmethod
    def exactly(cls, flags: SupportsIndex) -> FolderFlagOp: ...
    @property
    def flags(self) -> int: ...
    @property
    def kind(self) -> FolderFlagOpKind: ...

@final
class EffectParameter:
    """A named, typed parameter of a procedural effect."""

    def __init__(
        self,
        name: str,
        default: _Float,
        *,
        min: _Float,
        max: _Float,
        kind: Literal["float", "integer", "boolean"] | str = "float",
    ) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def default(self) -> float: ...
    @property
    def min(self) -> float: ...
    @property
    def max(self) -> float: ...
    @property
    def kind(self) -> str: ...

@final
class RenderTarget:
    """An intermediate render target of a procedural effect."""

    def __init__(self, width: SupportsIndex, height: SupportsIndex) -> None: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...

@final
class RenderPass:
    """One draw of a procedural effect."""

    def __init__(
        self,
        *,
        vertex: Optional[str] = None,
        pixel: Optional[str] = None,
        vertices: SupportsIndex = 6,
        count_parameter: Optional[str] = None,
        multiplier: SupportsIndex = 0,
        topology: Literal["triangles", "triangle-strip", "lines"] | str = "triangles",
        inputs: Optional[Sequence[SupportsIndex]] = None,
        output: Optional[SupportsIndex] = None,
        blend: Literal["over", "add", "replace"] | str = "over",
    ) -> None: ...
    @property
    def vertex(self) -> Optional[str]: ...
    @property
    def pixel(self) -> Optional[str]: ...
    @property
    def vertices(self) -> int: ...
    @property
    def count_parameter(self) -> Optional[str]: ...
    @property
    def multiplier(self) -> int: ...
    @property
    def topology(self) -> str: ...
    @property
    def inputs(self) -> list[int]: ...
    @property
    def output(self) -> Optional[int]: ...
    @property
    def blend(self) -> str: ...

@final
class ProceduralSource:
    """The render graph of a procedural effect."""

    def __init__(
        self,
        passes: Sequence[RenderPass],
        *,
        parameters: Optional[Sequence[EffectParameter]] = None,
        targets: Optional[Sequence[RenderTarget]] = None,
        body_artwork: bool = False,
        label_artwork: bool = False,
    ) -> None: ...
    @property
    def passes(self) -> list[RenderPass]: ...
    @property
    def parameters(self) -> list[EffectParameter]: ...
    @property
    def targets(self) -> list[RenderTarget]: ...
    @property
    def body_artwork(self) -> bool: ...
    @property
    def label_artwork(self) -> bool: ...

@final
class ShaderSource:
    """Uncompiled HLSL of an effect."""

    def __init__(
        self,
        pixel: Optional[str] = None,
        *,
        vertex: Optional[str] = None,
        pipeline: ShaderPipeline | str = "sprite",
        execution: Optional[ProceduralSource] = None,
    ) -> None: ...
    @classmethod
    def builtin(cls, name: BuiltinShader | str) -> ShaderSource: ...
    @property
    def pixel(self) -> Optional[str]: ...
    @property
    def vertex(self) -> Optional[str]: ...
    @property
    def pipeline(self) -> ShaderPipeline: ...
    @property
    def execution(self) -> Optional[ProceduralSource]: ...

@final
class Shader:
    """A compiled effect shader."""

    @classmethod
    def compile(cls, source: ShaderSource | str) -> Shader: ...
    @property
    def bytecode_size(self) -> int: ...

@final
class Effect:
    """A compiled shader with the values of one use."""

    def __init__(
        self,
        shader: Shader,
        *,
        params: Optional[tuple[_Float, _Float, _Float, _Float]] = None,
        parameters: Optional[Mapping[str, _Float]] = None,
        envelope: Optional[Curve] = None,
        padding_px: SupportsIndex = 16,
        seed: _Float = 0.0,
    ) -> None: ...
    @classmethod
    def builtin(
        cls,
        name: BuiltinShader | str,
        /,
        *,
        params: Optional[tuple[_Float, _Float, _Float, _Float]] = None,
        parameters: Optional[Mapping[str, _Float]] = None,
        envelope: Optional[Curve] = None,
        padding_px: SupportsIndex = 16,
        seed: _Float = 0.0,
    ) -> Effect:
        """An effect of a built-in shader, compiled once per process and shared."""
    @property
    def params(self) -> tuple[float, float, float, float]: ...
    @property
    def padding_px(self) -> int: ...
    @property
    def parameters(self) -> dict[str, float]: ...

# Members compare equal to their integer values and are not hashable.
@final
class StopMode:
    """Where `AnimationHandle.stop` leaves the icons: `LeaveInPlace` (where they are drawn
    now) or `TeleportToTarget` (at their targets). Members compare equal to their integer
    values."""

    LeaveInPlace: Final[StopMode]
    TeleportToTarget: Final[StopMode]
    def __int__(self) -> int: ...
    __hash__: ClassVar[None] = None  # type: ignore[assignment]

@final
class TimelineState:
    """The state of a `TimelineSession`: `Paused`, `Playing` or `Closed`."""

    Paused: Final[TimelineState]
    Playing: Final[TimelineState]
    Closed: Final[TimelineState]
    def __int__(self) -> int: ...
    __hash__: ClassVar[None] = None  # type: ignore[assignment]

@final
class PlaybackOutcome:
    """How a `play_to` request ended: `Reached` (the position was reached), `Interrupted`
    (a later seek, pause or play took over) or `Closed` (the timeline closed first)."""

    Reached: Final[PlaybackOutcome]
    Interrupted: Final[PlaybackOutcome]
    Closed: Final[PlaybackOutcome]
    def __int__(self) -> int: ...
    __hash__: ClassVar[None] = None  # type: ignore[assignment]

@final
class TimelineCloseMode:
    """Where `TimelineSession.close` leaves the icons: `RestoreOrigins` (back where they
    started; the default), `LeaveInPlace` (where the timeline shows them) or
    `TeleportToTarget` (at their targets)."""

    RestoreOrigins: Final[TimelineCloseMode]
    LeaveInPlace: Final[TimelineCloseMode]
    TeleportToTarget: Final[TimelineCloseMode]
    def __int__(self) -> int: ...
    __hash__: ClassVar[None] = None  # type: ignore[assignment]

def init_logging(level: Optional[str] = None, target: LogTarget | str = "loguru") -> bool:
    """Route this library's diagnostics somewhere useful."""

def _folder_flag_catalog() -> list[tuple[int, str, str, str]]: ...
def _builtin_shader_catalog() -> list[tuple[str, str]]: ...
def _emit_event(
    level: str,
    target: str,
    message: str,
    fields: Optional[Mapping[str, str]] = None,
    spans: Optional[Sequence[str]] = None,
    native_thread: bool = False,
) -> None: ...
def _shutdown_controllers() -> None: ...
def _raise_core_error(kind: str, detail: str = "", hresult: int = 0, /) -> None: ...
def _vulkan_validation() -> tuple[int, str]: ...
def _graphics_device() -> Optional[str]: ...
