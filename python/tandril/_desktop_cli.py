"""The desktop commands of ``tandril``: look at the desktop, change its
flags, move icons, save a layout and bring it back, play an animation,
render a preview.

They work on the real desktop where there is one, and on a virtual desktop
(``--virtual``, the default where there is none). ``--state FILE`` keeps a
virtual desktop between commands: it is read from FILE when that exists and
written back when the command changed something.

Results go to standard output (``--json`` for a JSON document); progress,
status and notices go to standard error, and ``--quiet`` leaves only errors
there. Exit statuses: 0 success, 1 failure, 2 usage, 3 finished with icons
missing, 128 and the signal's number when stopped by one (130 Ctrl-C).
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import math
import os
import re
import signal
import sys
import unicodedata
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, Sequence

from . import _cli_files, _doctor, _layout, _shader_file
from ._cli_files import USAGE, CliError, Interrupted, StateFile
from ._layout import clamp, grids_of, owners, snap, snapping_grids, valid_point
from ._layout import describe_icon as describe
from ._preview import GIF_SHORTEST_FRAME_MS
from ._tandril import (
    AnimationOptions,
    Canvas,
    Curve,
    DesktopController,
    Duration,
    Effect,
    IconAnimationSpec,
    StopMode,
    TandrilError,
    UnsupportedPlatform,
    _builtin_preset,
    _builtin_shader_catalog,
    _folder_flag_catalog,
)

try:
    from ._tandril import VirtualDesktop
except ImportError:  # a Windows build without the virtual platform's libraries
    VirtualDesktop = None

SUCCESS, FAILURE, MISSING, INTERRUPTED = 0, 1, 3, 130
STATE_VERSION = 1
ALL_FLAGS = 0xFFFFFFFF
# Pictures larger than this on a side are refused before anything is drawn.
PREVIEW_MAX_SIDE = 8192
# The longest animation or preview the command line runs.
MAX_SECONDS = 600.0
PREVIEW_MAX_FRAMES = 100_000
# What a state file may give the desktop: the icon sizes the desktop offers
# and a cell at most this many pixels on a side.
ICON_SIZES = (16, 256)
SPACING_MAX = 4096


# ---- output and signals --------------------------------------------------------------


# Characters that reorder the text around them (U+202E turns the rest of
# the line right to left): shown as escapes like controls.
BIDI_CONTROLS = frozenset("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")
SHORT_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
# The widest a table column gets; longer cells end in an ellipsis.
CELL_MAX = 48


def printable(text: str) -> str:
    """`text` safe for a terminal line: controls, line and paragraph
    separators and bidirectional controls as escapes (\\n, \\x1b,
    \\u202e). Names in --json stay as they are."""
    if text.isprintable():
        return text
    out = []
    for ch in text:
        if ch.isprintable() and ch not in BIDI_CONTROLS or ch == " ":
            out.append(ch)
        elif unicodedata.category(ch) in ("Cc", "Zl", "Zp") or ch in BIDI_CONTROLS:
            code = ord(ch)
            out.append(SHORT_ESCAPES.get(ch) or (f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"))
        else:
            out.append(ch)  # other format characters (joiners in emoji) do no harm
    return "".join(out)


def _encodable(text: str, stream: Any) -> bool:
    try:
        text.encode(getattr(stream, "encoding", None) or "utf-8")
    except (UnicodeEncodeError, LookupError):
        return False
    return True


def ellipsis() -> str:
    return "\u2026" if _encodable("\u2026", sys.stdout) else "..."


def cell(text: str, limit: int = CELL_MAX) -> str:
    text = printable(text)
    if len(text) <= limit:
        return text
    mark = ellipsis()
    return text[:limit - len(mark)] + mark


class Output:
    """Results to standard output, everything else to standard error. A
    reader that goes away (``tandril icons | head -1``) ends the output, not
    the command; output that could not be written otherwise (a full disk) is
    kept in `lost`, for the command to fail with. Text is made safe for a
    terminal (`printable`), and what the streams' encoding cannot carry is
    written as escapes."""

    def __init__(self) -> None:
        self.quiet = False
        self.stdout_gone = False
        self.lost: OSError | None = None
        self._progress_shown = False
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.reconfigure(errors="backslashreplace")  # type: ignore[union-attr]
            except (AttributeError, ValueError):
                pass

    def result(self, text: str, raw: bool = False) -> None:
        if self.stdout_gone:
            return
        if sys.stdout is None:  # started with no standard output
            self.lost = OSError(errno.EBADF, "standard output is closed")
            self.stdout_gone = True
            return
        if not raw:
            text = "\n".join(printable(line) for line in text.split("\n"))
        try:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
        except OSError as e:
            # A reader gone, or the terminal closed, ends the output quietly.
            if e.errno not in (errno.EPIPE, errno.EIO):
                self.lost = e
            self._drop_stdout()

    def json(self, data: Any) -> None:
        text = json.dumps(data, indent=2, ensure_ascii=False)
        if not _encodable(text, sys.stdout):
            text = json.dumps(data, indent=2, ensure_ascii=True)
        self.result(text, raw=True)

    def _drop_stdout(self) -> None:
        self.stdout_gone = True
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        except (OSError, ValueError):
            pass

    def status(self, text: str) -> None:
        if not self.quiet:
            self._clear_progress()
            self._stderr(printable(text) + "\n")

    def error(self, text: str) -> None:
        self._clear_progress()
        self._stderr(printable(text) + "\n")

    def progress(self, text: str) -> None:
        """A line rewritten in place, only on a terminal."""
        if self.quiet or not _isatty(sys.stderr):
            return
        self._stderr("\r" + text + "\x1b[K")
        self._progress_shown = True

    def _clear_progress(self) -> None:
        if self._progress_shown:
            self._progress_shown = False
            self._stderr("\n")

    @staticmethod
    def _stderr(text: str) -> None:
        try:
            sys.stderr.write(text)
            sys.stderr.flush()
        except (OSError, ValueError):  # a closed pipe, or the terminal gone (EIO)
            pass


def _isatty(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


# The signals that stop a command cleanly, and what the last line says.
# SIGHUP (the terminal closed) and SIGQUIT (Ctrl-\) stop it like Ctrl-C and
# SIGTERM rather than end the process on the spot, which would leave the
# icons hidden; the exit status is 128 and the signal's number. Windows has
# neither of those two; its console sends Ctrl-Break as SIGBREAK (closing the
# console window ends the process whatever a handler does).
STOPPING = {getattr(signal, name): word for name, word in (
    ("SIGINT", "interrupted"), ("SIGTERM", "terminated"), ("SIGHUP", "hung up"), ("SIGQUIT", "quit"),
    ("SIGBREAK", "broken off")) if hasattr(signal, name)}


class Signals:
    """Ctrl-C, SIGTERM, SIGHUP and SIGQUIT only set a flag: the command
    notices it where it can stop cleanly (between waits of an animation,
    between frames of a preview, while waiting for a lock) instead of being
    cut off halfway through changing the desktop or a file."""

    def __init__(self) -> None:
        self.received: int | None = None
        self._old: dict[int, Any] = {}
        self._raise = False

    @property
    def word(self) -> str:
        return STOPPING.get(self.received or signal.SIGINT, "interrupted")

    def __enter__(self) -> "Signals":
        for sig in STOPPING:
            try:
                self._old[sig] = signal.signal(sig, self._note)
            except ValueError:  # not the main thread: signals stay as they are
                break
        return self

    def __exit__(self, *exc: object) -> None:
        for sig, old in self._old.items():
            signal.signal(sig, old)

    def _note(self, signum: int, frame: Any) -> None:
        self.received = signum
        if self._raise:
            self._raise = False
            raise Interrupted()

    @contextlib.contextmanager
    def interrupting(self) -> Iterator[None]:
        """Within, a signal also gives up the wait in progress: for work that
        changes nothing that would need finishing, such as a frame drawn
        off-screen, which a heavy shader can make last until the GPU's
        watchdog ends it."""
        self.check()
        self._raise = True
        try:
            yield
        finally:
            self._raise = False

    @property
    def pending(self) -> bool:
        return self.received is not None

    def check(self) -> None:
        if self.pending:
            raise Interrupted()

    @property
    def status(self) -> int:
        return 128 + (self.received or signal.SIGINT)


# ---- the desktop and its state ---------------------------------------------------------


def native_desktop_available() -> bool:
    """Whether this system has a desktop of its own to work on: only a build
    without one says so. A native desktop that fails the probe (Explorer not
    running, a Shell that lacks the call, as under Wine) is still the one
    the command is about, and reports its failure itself."""
    try:
        DesktopController().get_flags()
    except UnsupportedPlatform:
        return False
    except TandrilError:
        pass
    return True


def desktop_state(desk: VirtualDesktop) -> dict[str, Any]:
    # Explorer holds positions in its list view's coordinates; the state
    # file keeps virtual-screen pixels, as the controller speaks them.
    ox, oy = desk.listview_origin
    return {
        "version": STATE_VERSION,
        "monitors": desk.monitors(),
        "icons": [{"name": i["name"], "path": i["path"], "position": [i["position"][0] + ox, i["position"][1] + oy]}
                  for i in desk.icons()],
        "flags": desk.flags,
        "icon_size": desk.icon_size,
        "spacing": list(desk.spacing),
    }


def state_text(desk: VirtualDesktop) -> str:
    return _cli_files.dump_json(desktop_state(desk))


def desktop_from_state(text: str, path: str) -> VirtualDesktop:
    state = _cli_files.parse_json(text, path, "state file")

    def bad(detail: str) -> CliError:
        return CliError(f"state file {path} is not a valid desktop state: {detail}")

    if not isinstance(state, dict):
        raise bad("it is not a JSON object")
    version = state.get("version", STATE_VERSION)
    if version != STATE_VERSION:
        raise bad(f"unknown version {_layout.shown(version)}")
    for key, kind in (("monitors", list), ("icons", list), ("flags", int), ("icon_size", int), ("spacing", list)):
        if not isinstance(state.get(key), kind) or isinstance(state.get(key), bool):
            raise bad(f"{key!r} is missing or not {'a list' if kind is list else 'a whole number'}")
    if not 0 <= state["flags"] <= ALL_FLAGS:
        raise bad("'flags' is outside the 32-bit flag word (0 to 0xFFFFFFFF)")
    if not ICON_SIZES[0] <= state["icon_size"] <= ICON_SIZES[1]:
        raise bad(f"'icon_size' must be {ICON_SIZES[0]} to {ICON_SIZES[1]} pixels")
    if not valid_point(state["spacing"]) or not all(0 < v <= SPACING_MAX for v in state["spacing"]):
        raise bad(f"'spacing' must be two whole numbers of pixels, 1 to {SPACING_MAX}")
    if not state["monitors"]:
        raise bad("'monitors' is empty: a desktop has at least one monitor")
    monitors, names = [], set()
    for n, m in enumerate(state["monitors"]):
        where = f"monitors[{n}]"
        if not isinstance(m, dict) or not isinstance(m.get("name"), str) or not m["name"]:
            raise bad(f"{where} has no name")
        if m["name"] in names:
            raise bad(f"{where}.name {m['name']!r} names another monitor too")
        names.add(m["name"])
        problem = _layout.monitor_problem(m, where)
        if problem:
            raise bad(problem)
        if not isinstance(m.get("primary", False), bool):
            raise bad(f"{where}.primary is not true or false")
        monitors.append(m)
    if sum(1 for m in monitors if m.get("primary")) > 1:
        raise bad("more than one monitor is primary")
    icons = []
    for n, icon in enumerate(state["icons"]):
        if not isinstance(icon, dict) or not isinstance(icon.get("name"), str):
            raise bad(f"icons[{n}] has no name")
        if not valid_point(icon.get("position")):
            raise bad(f"icons[{n}].position is not two whole numbers")
        if icon.get("path") is not None and not isinstance(icon["path"], str):
            raise bad(f"icons[{n}].path is not text")
        icons.append({"name": icon["name"], "path": icon.get("path"), "position": tuple(icon["position"])})
    try:
        desk = VirtualDesktop(monitors=state["monitors"], icons=[], flags=state["flags"],
                              icon_size=state["icon_size"], spacing=tuple(state["spacing"]))
        ox, oy = desk.listview_origin
        for icon in icons:
            x, y = icon["position"]
            desk.add_icon(icon["name"], icon["path"], (x - ox, y - oy))
        return desk
    except Exception as e:  # argument errors and the core's own
        raise bad(str(e)) from None


@dataclass
class Session:
    """What a command works on: the controller, and for a virtual desktop
    the desktop itself, as it was at the start, and its state file."""

    ctl: DesktopController
    out: Output
    signals: Signals
    args: argparse.Namespace
    desk: VirtualDesktop | None = None
    state: StateFile | None = None
    before: dict[str, Any] | None = None
    # What the command has to say once its change is kept.
    later: list[Callable[[], None]] = field(default_factory=list)

    def tell(self, say: Callable[[], None]) -> None:
        """Report a change only after it is kept: with a state file to
        write, once it is written."""
        if self.state is None:
            say()
        else:
            self.later.append(say)

    def told(self) -> None:
        for say in self.later:
            say()
        self.later = []

    def close(self) -> None:
        # The worker ends (finishing any run) before the desktop is read.
        del self.ctl

    def save(self) -> None:
        """Keep a changed virtual desktop: in the state file, or say that
        it is gone."""
        if self.desk is None or desktop_state(self.desk) == self.before:
            return
        if self.state is not None:
            self.state.write(state_text(self.desk))
        else:
            self.out.status("virtual desktop not kept; use --state FILE")


def changes_desktop(args: argparse.Namespace) -> bool:
    return args.command in ("move", "restore", "play") or (
        args.command == "flags" and (bool(args.ops) or args.exactly is not None))


def run(args: argparse.Namespace, out: Output, signals: Signals) -> int:
    validate(args)
    if not (args.virtual or args.state is not None or not native_desktop_available()):
        return COMMANDS[args.command](Session(DesktopController(), out, signals, args))
    if VirtualDesktop is None:
        raise CliError("this build of tandril has no virtual desktop (built without Cairo, Pango and shaderc)")
    if args.state is None:
        return run_virtual(VirtualDesktop(), None, args, out, signals)
    with StateFile(args.state, changes_desktop(args), lambda: state_text(VirtualDesktop()),
                   lambda: signals.pending, out.status) as state:
        desk = VirtualDesktop() if state.text is None else desktop_from_state(state.text, args.state)
        return run_virtual(desk, state, args, out, signals)


def run_virtual(desk: VirtualDesktop, state: StateFile | None, args: argparse.Namespace, out: Output,
                signals: Signals) -> int:
    session = Session(desk.controller(), out, signals, args, desk, state, desktop_state(desk))
    try:
        return COMMANDS[args.command](session)
    finally:
        session.close()
        # Whatever happened, a changed desktop is kept as it now is (an
        # interrupted run has already put its icons in place), and only then
        # reported.
        session.save()
        session.told()


def validate(args: argparse.Namespace) -> None:
    """Checks of the command line that need more than one option."""
    if args.command == "save" and args.state is not None and _cli_files.same_file(args.file, args.state):
        raise CliError(f"the layout file {args.file} is the state file; choose another name", USAGE)
    if args.command == "flags" and args.exactly is not None and args.ops:
        raise CliError("--exactly sets the whole flag word and cannot be combined with --set, --unset or --toggle",
                       USAGE)


# ---- icons: names, ids, paths ----------------------------------------------------------


def shadowed(icons: Sequence[Any]) -> list[Any]:
    """Icons that share their id with a later one and cannot be moved on
    their own."""
    own = owners(icons)
    return [icon for icon in icons if own[icon.id] is not icon]


def find_icon(icons: Sequence[Any], text: str) -> Any:
    """The icon named by a path, an id or a display name; a name or id that
    fits several icons is refused with their paths to choose from."""
    matches = [i for i in icons if i.path and i.path == text]
    if not matches:
        matches = [i for i in icons if i.path and i.path.casefold() == text.casefold()]
    if not matches:
        matches = [i for i in icons if i.id == text]
    if not matches:
        matches = [i for i in icons if i.display_name == text]
    if not matches:
        matches = [i for i in icons if i.display_name.casefold() == text.casefold()]
    if not matches:
        raise CliError(f"no icon is named {text!r} or has that id or path (`tandril icons` lists them)")
    if len(matches) > 1:
        choices = "; ".join(i.path or f"{i.display_name} (no path)" for i in matches)
        raise CliError(f"{len(matches)} icons match {text!r}: {choices}; name one by its path")
    icon = matches[0]
    owner = owners(icons)[icon.id]
    if owner is not icon:
        raise CliError(f"{describe(icon)} cannot be moved on its own: it shares its id with {describe(owner)}, "
                       "which the Shell moves under that id")
    return icon


# ---- motion: curves, presets, durations ------------------------------------------------


CURVES: dict[str, Callable[[], Curve]] = {
    **{name: getattr(Curve, name) for name in (
        "linear", "ease_in", "ease_out", "ease_in_out",
        "quad_in", "quad_out", "quad_in_out",
        "cubic_in", "cubic_out", "cubic_in_out",
        "sine_in", "sine_out", "sine_in_out")},
    "bounce": Curve.bounce,
    "spring": Curve.spring,
    "elastic": Curve.elastic,
    "overshoot": Curve.overshoot,
}
DEFAULT_CURVE = "ease_in_out"


def preset_names() -> list[str]:
    return [name for _, name in _builtin_shader_catalog()]


@dataclass
class Motion:
    curve: Curve
    curve_name: str
    duration: Duration | None
    seconds: float | None
    effect: Effect | None = None


# How long a move given only --curve takes.
CURVE_SECONDS = 0.6


def motion(args: argparse.Namespace, default_seconds: float | None) -> Motion:
    """The curve and duration of a command: --curve and --duration win, a
    --preset gives what they leave open, then the command's defaults; a
    curve without a duration animates over CURVE_SECONDS."""
    curve_name, curve, duration, seconds = DEFAULT_CURVE, None, None, default_seconds
    if seconds is None and args.curve and not args.preset:
        seconds = CURVE_SECONDS
    if args.preset:
        preset = _builtin_preset(args.preset)
        curve, curve_name, duration = preset.movement, f"the {args.preset} preset's movement", preset.duration
        found = re.fullmatch(r"Duration\.fixed\(seconds=([0-9.]+)\)", repr(duration))
        seconds = float(found.group(1)) if found else None
    if args.curve:
        curve, curve_name = CURVES[args.curve](), args.curve
    if args.duration is not None:
        duration, seconds = Duration.fixed(args.duration), args.duration
    elif duration is None and seconds is not None:
        duration = Duration.fixed(seconds)
    effect = effect_of(args)
    if effect is not None and duration is None:
        raise CliError("an effect is drawn only while the icons move: give --duration or --preset too", USAGE)
    return Motion(curve or CURVES[DEFAULT_CURVE](), curve_name, duration, seconds, effect)


def effect_of(args: argparse.Namespace) -> Effect | None:
    """The effect --effect names, or the one --shader's pixel shader compiles
    to; a compiler message names the file as given, with its own lines."""
    if getattr(args, "effect", None):
        return Effect.builtin(args.effect)
    if getattr(args, "shader", None):
        return _shader_file.effect(args.shader)
    return None


# ---- running an animation ------------------------------------------------------------


@dataclass
class Outcome:
    kind: str  # completed, interrupted, stopped, error
    message: str = ""
    missing: list[str] = field(default_factory=list)


# Animations at least this long say when they start, and how to stop them.
ANNOUNCE_SECONDS = 2.0


def animate(s: Session, specs: list[IconAnimationSpec], label: str, seconds: float | None) -> Outcome:
    """Run an animation to its end. Ctrl-C stops it with every icon at its
    target, and the desktop is restored before this returns."""
    handle = s.ctl.animate(specs, AnimationOptions())
    if seconds is None or seconds >= ANNOUNCE_SECONDS:
        length = f" for {seconds:g} s" if seconds is not None else ""
        s.out.status(f"{label} {len(specs)} icon{'s' if len(specs) != 1 else ''}{length}; "
                     "Ctrl-C stops with the icons at their targets")
    stopping = False
    while True:
        # Short waits, so a signal is noticed between them.
        reason = handle.wait_timeout(0.1)
        if reason is not None:
            break
        if s.signals.pending and not stopping:
            handle.stop(StopMode.TeleportToTarget)
            stopping = True
            s.out.status("stopping: moving the icons to their targets")
        elif not stopping:
            s.out.progress(f"{label} {progress_bar(handle.progress())}")
    missing = handle.missing_icons()
    if s.signals.pending:
        return Outcome("interrupted", missing=missing)
    kind = str(reason.kind)
    return Outcome(kind, reason.message or "", missing)


def progress_bar(fraction: float, width: int = 30) -> str:
    filled = int(round(fraction * width))
    return "[" + "#" * filled + "-" * (width - filled) + f"] {fraction * 100:5.1f}%"


def place(s: Session, moves: list[tuple[Any, tuple[int, int]]], m: Motion, label: str) -> Outcome:
    """Move icons to their targets: at once without a duration, else
    animated. Both report alike."""
    if not moves:
        return Outcome("completed")
    if m.duration is None:
        unresolved = s.ctl.set_positions([(icon.id, target) for icon, target in moves])
        return Outcome("completed", missing=list(unresolved))
    specs = [IconAnimationSpec(icon.id, target, m.duration, m.curve, effect=m.effect) for icon, target in moves]
    return animate(s, specs, label, m.seconds)


def finish(s: Session, outcome: Outcome, names: dict[str, str], report: dict[str, Any], done: str,
           absent: Sequence[str] = ()) -> int:
    """Print the outcome of a move, restore or play, and its exit status."""
    missing = [names.get(i, i) for i in outcome.missing] + list(absent)
    report.update(result=outcome.kind, missing=missing)
    if outcome.message:
        report["message"] = outcome.message
    if s.args.json:
        s.tell(lambda: s.out.json(report))
    if outcome.kind == "interrupted":
        raise Interrupted("the icons were placed at their targets and shown again")
    if outcome.kind != "completed":
        raise CliError(f"the animation ended early ({outcome.kind}" + (f": {outcome.message})" if outcome.message
                                                                       else ")"))
    if missing:
        raise CliError(f"{done}, but {len(missing)} icon{'s' if len(missing) != 1 else ''} "
                       f"{'were' if len(missing) != 1 else 'was'} not on the desktop: {', '.join(missing)}", MISSING)
    s.tell(lambda: s.out.status(done))
    return SUCCESS


def note_clamped(s: Session, clamped: list[tuple[str, tuple[int, int], tuple[int, int]]]) -> None:
    if clamped:
        parts = ", ".join(f"{name} {a[0]},{a[1]} -> {b[0]},{b[1]}" for name, a, b in clamped)
        s.out.status(f"off-screen target{'s' if len(clamped) > 1 else ''} moved into the work area: {parts}")


# ---- commands ------------------------------------------------------------------------


def table(rows: Sequence[Sequence[Any]], header: list[str]) -> str:
    cells = [[cell(str(c)) for c in r] for r in rows]
    widths = [max([len(h)] + [len(r[i]) for r in cells]) for i, h in enumerate(header)]
    lines = ["  ".join(h.ljust(w) for h, w in zip(header, widths))]
    lines += ["  ".join(c.ljust(w) for c, w in zip(r, widths)) for r in cells]
    return "\n".join(line.rstrip() for line in lines)


def cmd_icons(s: Session) -> int:
    icons = s.ctl.list_icons()
    hidden = {id(i) for i in shadowed(icons)}
    if s.args.json:
        s.out.json([{"id": i.id, "name": i.display_name, "path": i.path, "position": list(i.position),
                     "shares_id": sum(1 for j in icons if j.id == i.id) > 1} for i in icons])
        return SUCCESS
    rows = [(i.display_name, f"{i.position[0]},{i.position[1]}", i.path or "(virtual)",
             i.id + (" (shared; moves the other)" if id(i) in hidden else "")) for i in icons]
    s.out.result(table(rows, ["name", "position", "path", "id"]))
    return SUCCESS


def cmd_monitors(s: Session) -> int:
    info = s.ctl.desktop_info()
    if s.args.json:
        s.out.json(info.to_dict())
        return SUCCESS
    rows = []
    for m, g in zip(info.monitors, info.grids):
        origin = f"{g.origin[0]},{g.origin[1]}" if g.origin else "-"
        rows.append((m.id, "yes" if m.is_primary else "", m.bounds.as_tuple(), m.work_area.as_tuple(),
                     f"{m.scale_factor:g}", f"{g.cell_size[0]}x{g.cell_size[1]}", f"{g.icon_size[0]}", origin))
    s.out.result(table(rows, ["monitor", "primary", "bounds", "work area", "scale", "cell", "icon", "grid origin"]))
    s.out.result(f"desktop bounds: {info.bounds.as_tuple()}")
    return SUCCESS


def flag_names(word: int) -> list[str]:
    return [e[1] for e in _folder_flag_catalog() if e[0] and word & e[0] == e[0]]


def cmd_flags(s: Session) -> int:
    for op, word in s.args.ops:
        {"set": s.ctl.set_flags, "unset": s.ctl.unset_flags, "toggle": s.ctl.toggle_flags}[op](word)
    if s.args.exactly is not None:
        s.ctl.apply_flags(ALL_FLAGS, s.args.exactly)
    word = s.ctl.get_flags()
    if s.args.exactly is not None and word != s.args.exactly:
        s.out.status(f"the desktop kept bits it does not let change: asked for 0x{s.args.exactly:08x}, "
                     f"got 0x{word:08x}")
    if s.args.json:
        s.tell(lambda: s.out.json({"flags": word, "hex": f"0x{word:08x}", "names": flag_names(word)}))
    else:
        s.tell(lambda: s.out.result(f"0x{word:08x}  {' '.join(flag_names(word)) or '(none)'}"))
    return SUCCESS


def cmd_move(s: Session) -> int:
    a = s.args
    icons = s.ctl.list_icons()
    icon = find_icon(icons, a.icon)
    info = s.ctl.desktop_info()
    grids = grids_of(info)
    requested = (a.x, a.y)
    target = clamp(grids, requested)
    clamped = [(icon.display_name, requested, target)] if target != requested else []
    note_clamped(s, clamped)
    if a.snap:
        others = [i.position for i in icons if i.id != icon.id]
        target = snap(snapping_grids(info), others, [target])[0]
    m = motion(a, None)
    outcome = place(s, [(icon, target)], m, "moving")
    report = {"command": "move", "icons": [{"name": icon.display_name, "id": icon.id, "path": icon.path,
                                           "target": list(target)}],
              "clamped": [{"name": n, "requested": list(r), "target": list(t)} for n, r, t in clamped],
              "snapped": bool(a.snap), "seconds": m.seconds if m.duration is not None else None}
    return finish(s, outcome, {icon.id: icon.display_name}, report,
                  f"moved {icon.display_name} to {target[0]},{target[1]}")


def cmd_save(s: Session) -> int:
    layout = _layout.capture(s.ctl)
    others = _layout.save(s.args.file, layout)
    kept = f"; it also keeps the layout{'s' if len(others) != 1 else ''} of {len(others)} other screen " \
           f"set{'s' if len(others) != 1 else ''}" if others else ""
    if s.args.json:
        s.out.json({"command": "save", "file": s.args.file, "icons": len(layout.icons), "layout": layout.key,
                    "other_layouts": [lay.key for lay in others]})
    s.out.status(f"saved {len(layout.icons)} icon positions to {s.args.file} for {layout.key}{kept}")
    return SUCCESS


def cmd_restore(s: Session) -> int:
    a = s.args
    layouts = _layout.load(a.file)
    plan = _layout.plan_restore(s.ctl.list_icons(), s.ctl.desktop_info(), layouts, snap_all=a.snap)
    for note in plan.notes:
        s.out.status(note)
    m = motion(a, 0.6)
    outcome = place(s, plan.moves, m, "restoring")
    report = {"command": "restore", "file": a.file, **plan.to_json(), "snapped": bool(a.snap)}
    return finish(s, outcome, {i.id: i.display_name for i, _ in plan.moves}, report,
                  f"restored {len(plan.moves)} icon{'s' if len(plan.moves) != 1 else ''} from {a.file}", plan.absent)


def ring_targets(s: Session) -> tuple[list[Any], list[tuple[int, int]], Any]:
    """The icons the Shell can move (one per id; the command names those
    left out), a ring of targets around the middle of the primary monitor's
    work area, and the desktop's bounds."""
    listed = s.ctl.list_icons()
    icons = list(owners(listed).values())
    left = shadowed(listed)
    if left:
        s.out.status("left where they are (each shares its id with another icon, which takes its place): "
                     + ", ".join(describe(i) for i in left))
    info = s.ctl.desktop_info()
    primary = [m for m in info.monitors if m.is_primary] or info.monitors
    area = primary[0].work_area if primary else info.bounds
    cx, cy = (area.left + area.right) // 2, (area.top + area.bottom) // 2
    radius = max(1, min(area.right - area.left, area.bottom - area.top) // 3)
    targets = []
    for k in range(len(icons)):
        angle = 2 * math.pi * k / max(1, len(icons))
        targets.append((int(cx + radius * math.cos(angle)), int(cy + radius * math.sin(angle))))
    return icons, targets, info.bounds


def cmd_play(s: Session) -> int:
    icons, targets, _ = ring_targets(s)
    if s.args.icon is not None:
        # One icon alone, to its place on the ring.
        icon = find_icon(icons, s.args.icon)
        icons, targets = [icon], [targets[icons.index(icon)]]
    m = motion(s.args, 1.0)
    outcome = place(s, list(zip(icons, targets)), m, "playing")
    report = {"command": "play", "icons": [{"name": i.display_name, "id": i.id, "path": i.path,
                                           "target": list(t)} for i, t in zip(icons, targets)]}
    return finish(s, outcome, {i.id: i.display_name for i in icons}, report,
                  f"played the ring animation with {len(icons)} icon{'s' if len(icons) != 1 else ''}")


# ---- preview: the same animation rendered off-screen --------------------------------


def check_preview(s: Session, delays: list[int]) -> None:
    """Refuse what cannot be written well before anything is rendered."""
    a = s.args
    if a.format == "gif":
        try:
            import PIL.Image  # noqa: F401
        except ImportError:
            raise CliError("GIF output needs Pillow (pip install Pillow); APNG needs nothing") from None
        shortest = GIF_SHORTEST_FRAME_MS
        if min(delays[:-1] if a.hold > 0 else delays, default=shortest) < shortest:
            raise CliError(f"GIF frames shorter than {shortest} ms play slowly in browsers: use --fps "
                           f"{1000 // shortest} or less with --format gif, or --format apng", USAGE)
        if 0 < a.hold < shortest / 1000:
            raise CliError(f"--hold must be 0 or at least {shortest / 1000:g} seconds for a GIF", USAGE)
    if a.still_at is not None and not 0 <= a.still_at <= a.duration:
        raise CliError(f"--still-at must lie within the animation (0 to {a.duration:g} seconds)", USAGE)


def cmd_preview(s: Session) -> int:
    a = s.args
    if not a.watch:
        return render_preview(s, effect_of(a))
    if not a.shader:
        raise CliError("--watch needs --shader FILE.hlsl", USAGE)
    _shader_file.watch(a.shader, lambda fx: render_preview(s, fx), s.signals.check, s.out.status, s.out.error)
    return SUCCESS


def render_preview(s: Session, effect: Effect | None) -> int:
    from . import _preview, _preview_frames

    a = s.args
    if round(a.duration * a.fps) > PREVIEW_MAX_FRAMES:
        raise CliError(f"--duration {a.duration:g} at --fps {a.fps:g} makes more than {PREVIEW_MAX_FRAMES} frames",
                       USAGE)
    times = _preview.frame_times(a.duration, a.fps, a.hold)
    delays = _preview.frame_delays(a.duration, a.hold, len(times), 10 if a.format == "gif" else 1)
    check_preview(s, delays)
    icons, targets, bounds = ring_targets(s)
    if not icons:
        raise CliError("the desktop has no icons to preview")
    scale = a.scale
    width = round((bounds.right - bounds.left) * scale)
    height = round((bounds.bottom - bounds.top) * scale)
    if not (1 <= width <= PREVIEW_MAX_SIDE and 1 <= height <= PREVIEW_MAX_SIDE):
        raise CliError(f"--scale {scale:g} makes a {width}x{height} picture; each side must be 1 to "
                       f"{PREVIEW_MAX_SIDE} pixels", USAGE)

    def canvas_point(p: tuple[int, int]) -> tuple[int, int]:
        return round((p[0] - bounds.left) * scale), round((p[1] - bounds.top) * scale)

    curve = CURVES[a.curve or DEFAULT_CURVE]()
    specs = [IconAnimationSpec(icon.id, canvas_point(target), Duration.fixed(a.duration), curve, effect=effect)
             for icon, target in zip(icons, targets)]
    positions = [(icon.id, canvas_point(icon.position)) for icon in icons]
    still_at = a.duration if a.still_at is None else a.still_at
    top, bottom = (24, 62, 112), (9, 22, 48)

    animated_path = os.path.join(a.out, f"{a.name}.{a.format}")
    still_path = os.path.join(a.out, f"{a.name}.png")
    with OutputFiles(a.out, [animated_path, still_path]) as files:
        animated, still = files.handles
        writing = animated_path
        try:
            writer: Any = (_preview.GifWriter(animated, width, height) if a.format == "gif"
                           else _preview.ApngWriter(animated, width, height, len(times)))
            canvas = Canvas(width, height, dpi_scale=max(0.5, scale))
            still_rgb = None
            # Several scenes render at once, each on a controller of its own.
            lanes = _preview_frames.lanes_for(len(times), width * height * 4)
            controllers = [s.ctl] + [s.desk.controller() if s.desk else DesktopController()
                                     for _ in range(lanes - 1)]
            with contextlib.ExitStack() as scenes:
                sessions = [scenes.enter_context(c.prepare_scene(canvas, specs, positions)) for c in controllers]

                def frame(lane: int, t: float) -> bytes:
                    return _preview.over_background(sessions[lane].render_at(t), top, bottom)

                frames = _preview_frames.in_order(frame, lanes, times, cause=_preview_frames.hang_first)
                with contextlib.closing(frames):
                    for n, (t, delay) in enumerate(zip(times, delays)):
                        s.out.progress(f"rendering frame {n + 1}/{len(times)}")
                        with s.signals.interrupting():
                            rgb = next(frames)
                        writer.add(rgb, delay)
                        if t == still_at:
                            still_rgb = rgb
                if still_rgb is None:
                    with s.signals.interrupting():
                        still_rgb = frame(0, still_at)
            writer.close()
            writing = still_path
            _preview.write_png(still, still_rgb, width, height)
        except OSError as e:  # a full disk, say: named by the file the user asked for
            raise CliError(_cli_files.describe_os_error(e, writing, "write the picture")) from None
        files.commit()
    total = sum(delays) / 1000
    if a.json:
        s.out.json({"command": "preview", "animation": animated_path, "still": still_path, "frames": len(times),
                    "width": width, "height": height, "seconds": total, "hold": a.hold, "still_at": still_at})
    s.out.status(f"wrote {animated_path} ({len(times)} frames, {width}x{height}, {total:g} s) and {still_path}")
    return SUCCESS


class OutputFiles:
    """Output pictures written to temporary files beside their targets and
    renamed into place together once all are complete; on any failure or
    interruption the temporary files go and the targets stay untouched."""

    def __init__(self, folder: str, paths: list[str]) -> None:
        self.folder, self.paths = folder, paths
        self.tmps: list[str] = []
        self.handles: list[Any] = []

    def __enter__(self) -> "OutputFiles":
        import tempfile

        if os.path.exists(self.folder) and not os.path.isdir(self.folder):
            raise CliError(f"--out {self.folder} is a file, not a folder")
        try:
            os.makedirs(self.folder, exist_ok=True)
            for p in self.paths:
                _cli_files.check_target(p, "write the picture")
                fd, tmp = tempfile.mkstemp(dir=self.folder, prefix=f".{os.path.basename(p)}.", suffix=".tmp")
                self.tmps.append(tmp)
                self.handles.append(os.fdopen(fd, "wb"))
        except OSError as e:
            self._discard()
            raise CliError(_cli_files.describe_os_error(e, self.folder, "write pictures into")) from None
        except BaseException:
            self._discard()
            raise
        return self

    def commit(self) -> None:
        mask = os.umask(0)
        os.umask(mask)
        for h, tmp, p in zip(self.handles, self.tmps, self.paths):
            try:
                h.close()
                os.chmod(tmp, 0o666 & ~mask)
                _cli_files.check_target(p, "write the picture")
                os.replace(tmp, p)
            except OSError as e:
                raise CliError(_cli_files.describe_os_error(e, p, "write the picture")) from None
        self.tmps = []

    def _discard(self) -> None:
        for h in self.handles:
            try:
                h.close()
            except OSError:  # what was left to write goes with the file
                pass
        for tmp in self.tmps:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        self.tmps = []

    def __exit__(self, *exc: object) -> None:
        self._discard()


COMMANDS: dict[str, Callable[[Session], int]] = {
    "icons": cmd_icons,
    "monitors": cmd_monitors,
    "flags": cmd_flags,
    "move": cmd_move,
    "save": cmd_save,
    "restore": cmd_restore,
    "play": cmd_play,
    "preview": cmd_preview,
    "doctor": lambda s: _doctor.cmd_doctor(s),
}
