"""The ``tandril`` command (also ``python -m tandril``).

    tandril curves [--svg FILE] [--steps N] [--json]
    tandril bench [--frames N] [--json]
    tandril doctor | icons | monitors | flags | move | save | restore | play | preview [--virtual] [--state FILE]

`curves` prints every named motion curve as a table of values and, with
--svg, draws them side by side in one picture. The other commands work on the
desktop: the real one where there is one, else (or with --virtual) a virtual
desktop, which --state FILE keeps between commands.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import textwrap
from typing import Any, Sequence

from . import Curve, Duration, TandrilError, __version__, _bench_cli, _cli_files, _desktop_cli, _shader_file
from ._cli_files import USAGE, CliError, Interrupted
from ._desktop_cli import CURVE_SECONDS, CURVES, DEFAULT_CURVE, MAX_SECONDS, Output, Signals, preset_names
from ._tandril import _folder_flag_catalog

EPILOG = """\
exit status: 0 success, 1 failure, 2 usage error, 3 finished with icons
missing, 130 interrupted (Ctrl-C), 143 SIGTERM, 129 SIGHUP (the terminal
closed), 131 SIGQUIT, on Windows 149 Ctrl-Break (SIGBREAK); on each of
these signals the icons are placed at their targets and shown again first.

Coordinates are virtual-screen pixels, the space `tandril monitors` shows:
the primary monitor's top-left corner is 0,0 and an icon's position is the
top-left corner of its cell.
"""


def sample_curves() -> list[tuple[str, Curve]]:
    """The named curves, in the order they are shown; the names are the ones
    --curve accepts."""
    return [(name, make()) for name, make in CURVES.items()]


def table(curves: list[tuple[str, Curve]], steps: int) -> str:
    ts = [i / steps for i in range(steps + 1)]
    width = max(len(n) for n, _ in curves)
    # Enough decimals that no two columns share a heading (steps <= 1000).
    places = 2 if steps <= 100 else 3

    def value(v: float) -> str:
        text = f"{v:>6.3f}"
        return text.replace("-0.000", " 0.000")  # a value just below zero is shown as zero

    lines = [" " * width + " " + " ".join(f"{t:>6.{places}f}" for t in ts)]
    for name, curve in curves:
        lines.append(f"{name:<{width}} " + " ".join(value(curve.eval(t)) for t in ts))
    return "\n".join(lines)


def svg(curves: list[tuple[str, Curve]], samples: int = 200) -> str:
    cols, cell, pad = 5, 200, 24
    rows = (len(curves) + cols - 1) // cols
    w, h = cols * cell, rows * (cell + pad)
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
        f'viewBox="0 0 {w} {h}" font-family="sans-serif" font-size="12">',
        f'<rect width="{w}" height="{h}" fill="white"/>',
    ]
    for i, (name, curve) in enumerate(curves):
        x0, y0 = (i % cols) * cell, (i // cols) * (cell + pad)
        left, right, top, bottom = x0 + 16, x0 + cell - 16, y0 + 40, y0 + cell - 20
        values = [curve.eval(j / samples) for j in range(samples + 1)]
        # The vertical scale takes in overshoot as well as the 0..1 box.
        lo, hi = min(0.0, *values), max(1.0, *values)

        def px(t: float, v: float) -> tuple[float, float]:
            return left + t * (right - left), bottom - (v - lo) / (hi - lo) * (bottom - top)

        (ax, ay), (bx, by) = px(0, 0), px(1, 1)
        out.append(f'<rect x="{ax}" y="{by}" width="{bx - ax}" height="{ay - by}" '
                   'fill="#f4f6fb" stroke="#c8cedb"/>')
        pts = " ".join("%.1f,%.1f" % px(j / samples, v) for j, v in enumerate(values))
        out.append(f'<polyline points="{pts}" fill="none" stroke="#2a62d4" stroke-width="2"/>')
        out.append(f'<text x="{x0 + cell / 2}" y="{y0 + 20}" text-anchor="middle">{name}</text>')
    out.append("</svg>")
    return "\n".join(out)


def cmd_curves(args: argparse.Namespace, out: Output) -> int:
    curves = sample_curves()
    if args.json:
        ts = [i / args.steps for i in range(args.steps + 1)]
        out.json([{"name": n, "t": ts, "values": [c.eval(t) for t in ts]} for n, c in curves])
    else:
        out.result(table(curves, args.steps))
    if args.svg:
        _cli_files.write_text_atomically(args.svg, svg(curves), "write the picture")
        out.status(f"wrote {args.svg}")
    return 0


# ---- argument types ------------------------------------------------------------------


def number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def seconds(text: str) -> float:
    value = number(text)
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text}")
    if value > MAX_SECONDS:
        raise argparse.ArgumentTypeError(f"an animation lasts at most {MAX_SECONDS:g} seconds, got {text}")
    try:
        Duration.fixed(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"too long or too short: {text} seconds") from None
    return value


def time_point(text: str) -> float:
    value = number(text)
    if not math.isfinite(value) or value < 0 or value > MAX_SECONDS:
        raise argparse.ArgumentTypeError(f"must be 0 to {MAX_SECONDS:g} seconds, got {text}")
    return value


def positive(text: str) -> float:
    value = number(text)
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text}")
    return value


def coordinate(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not -(2**31) <= value < 2**31:
        raise argparse.ArgumentTypeError(f"out of range: {text}")
    return value


def steps(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not 1 <= value <= 1000:
        raise argparse.ArgumentTypeError(f"must be 1 to 1000, got {text}")
    return value


def flag_word(text: str) -> int:
    """A number (decimal or 0x...) or a flag from the catalog by name
    (FWF_NOICONS or NOICONS) or label ("Hide Icons"), in any case."""
    try:
        value = int(text, 0)
    except ValueError:
        wanted = " ".join(text.split()).casefold()
        for value, name, label, _ in _folder_flag_catalog():
            if wanted in (name.casefold(), name[4:].casefold(), label.casefold()):
                return int(value)
        # The parser adds where to look them up.
        raise argparse.ArgumentTypeError(f"unknown folder flag {text!r}") from None
    if not 0 <= value <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f"{text} is outside the 32-bit flag word (0 to 0xFFFFFFFF)")
    return value


def file_name(text: str) -> str:
    if not text or text in (".", "..") or "/" in text or "\\" in text or os.sep in text or "\0" in text:
        raise argparse.ArgumentTypeError(f"must be a plain file name without a folder, got {text!r}")
    return text


class FlagOp(argparse.Action):
    """--set, --unset and --toggle, kept in the order given."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        ops = list(getattr(namespace, "ops", None) or [])
        ops.append((self.dest, values))
        namespace.ops = ops


class Parser(argparse.ArgumentParser):
    """Usage errors as one line on standard error, exit status 2."""

    def error(self, message: str) -> Any:  # type: ignore[override]
        raise CliError(f"{message} (see `{self.prog} --help`)", USAGE)


class Formatter(argparse.RawDescriptionHelpFormatter):
    pass


def flag_help() -> str:
    rows = [f"  0x{v:08x}  {n:<24} {label}" for v, n, label, _ in _folder_flag_catalog()[1:]]
    return ("FLAG is a number (0x1000), a name (FWF_NOICONS or NOICONS) or a label ('Hide Icons'), in any case:\n"
            + "\n".join(rows) + "\n\nIcons hidden by a run that could not finish come back with: "
            "tandril flags --unset NOICONS")


def build_parser(prog: str) -> Parser:
    parser = Parser(prog=prog, description=f"tandril {__version__}: animate the icons of the Windows desktop.",
                    epilog=EPILOG, formatter_class=Formatter)
    parser.add_argument("--version", action="version", version=f"tandril {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("curves", help="show every motion curve", formatter_class=Formatter,
                       description="Show every named motion curve (the names --curve accepts) as a table of values.")
    p.add_argument("--svg", metavar="FILE", help="also draw the curves into an SVG picture")
    p.add_argument("--steps", type=steps, default=10, help="table columns between t=0 and t=1 (default: 10)")
    p.add_argument("--json", action="store_true", help="print the values as JSON")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing but the table and errors")
    _bench_cli.add_parser(sub, Formatter)

    common = Parser(add_help=False)
    common.add_argument("--virtual", action="store_true",
                        help="use a virtual desktop (the default where there is no native one)")
    common.add_argument("--state", metavar="FILE",
                        help="keep the virtual desktop in FILE between commands (implies --virtual); "
                             "without it a virtual desktop starts as the sample each time")
    common.add_argument("--json", action="store_true", help="print the result as JSON on standard output")
    common.add_argument("-q", "--quiet", action="store_true", help="no progress or status on standard error, "
                        "only errors")

    def desktop(name: str, help: str, description: str, epilog: str = EPILOG) -> Parser:
        return sub.add_parser(name, help=help, parents=[common], description=textwrap.fill(description, 78),
                              epilog=epilog, formatter_class=Formatter)

    def motion_options(p: argparse.ArgumentParser, default: str) -> None:
        p.add_argument("--duration", type=seconds, metavar="SECONDS", help=f"animate over this many seconds "
                       f"(default: {default})")
        p.add_argument("--curve", choices=list(CURVES), metavar="NAME",
                       help=f"motion curve, one of `tandril curves`: {', '.join(CURVES)} (default: {DEFAULT_CURVE})")
        p.add_argument("--preset", choices=preset_names(), metavar="NAME",
                       help=f"built-in preset giving the curve and the duration: {', '.join(preset_names())}; "
                            "--curve and --duration override it")

    def effect_options(p: argparse.ArgumentParser) -> None:
        drawn = p.add_mutually_exclusive_group()
        drawn.add_argument("--effect", choices=preset_names(), metavar="NAME",
                           help=f"draw the icons with a built-in effect: {', '.join(preset_names())}")
        drawn.add_argument("--shader", metavar="FILE.hlsl",
                           help="draw the icons with the HLSL pixel function in FILE, `float4 pixel(VertexOutput "
                                "input) : SV_Target` (`tandril preview --shader-help` tells how to write one)")

    p = desktop("doctor", "check this machine: what tandril found and what to do",
                "Check what tandril needs on this machine, each with what was found and what to do: the "
                "platform, the process's and the worker's DPI awareness, the monitors and their DPI, the "
                "desktop's windows through the Shell, the folder flags (auto-arrange, hidden icons), the "
                "Direct3D device and its feature level, whether composition is available, the shader compiler, "
                "and a one-second run on one icon that ends where it began. With --bench, then the frames per "
                "second of `tandril bench`. Exit status 1 when something needed is missing or a benchmark "
                "scene cannot run.")
    p.add_argument("--bench", action="store_true", help="then render the benchmark scenes of `tandril bench` "
                   "and print their frames per second and CPU time")
    p.add_argument("--frames", type=_bench_cli.frame_count, default=_bench_cli.DEFAULT_FRAMES,
                   help=f"with --bench: frames timed per scene (default: {_bench_cli.DEFAULT_FRAMES})")
    desktop("icons", "list the desktop's icons", "List the desktop's icons: name, position, path and id.")
    desktop("monitors", "list the monitors and their icon grids", "List the monitors, their work areas and icon grids.")

    p = desktop("flags", "read or change the desktop folder-view flags",
                "Print the desktop folder-view flag word; --set, --unset and --toggle change it in the order "
                "given, --exactly replaces it.", flag_help() + "\n\n" + EPILOG)
    p.set_defaults(ops=[])
    for op, what in (("set", "switch FLAG on"), ("unset", "switch FLAG off"), ("toggle", "flip FLAG")):
        p.add_argument(f"--{op}", type=flag_word, action=FlagOp, metavar="FLAG", help=f"{what} (repeatable)")
    p.add_argument("--exactly", type=flag_word, metavar="FLAGS",
                   help="set the whole flag word to FLAGS (not combinable with the others)")

    p = desktop("move", "move one icon",
                f"Move one icon at once, or animated with --duration, --curve (over {CURVE_SECONDS:g} s unless "
                "--duration says) or --preset. Targets off the screen are moved into the nearest work area, and "
                "the command says so.")
    p.add_argument("icon", help="the icon's display name, id or path (a name several icons share is refused: "
                   "give the path)")
    p.add_argument("x", type=coordinate, help="target x in virtual-screen pixels")
    p.add_argument("y", type=coordinate, help="target y in virtual-screen pixels")
    motion_options(p, f"none: move at once; {CURVE_SECONDS:g} with --curve")
    effect_options(p)
    p.add_argument("--snap", action="store_true", help="snap the target to the nearest free grid cell")

    p = desktop("save", "save the icon layout to a JSON file",
                "Save every icon's position to a layout file, filed under the screens connected now; layouts "
                "the file holds for other screens are kept.")
    p.add_argument("file", help="the layout file to write (never the --state file)")

    p = desktop("restore", "animate the icons back to a saved layout",
                "Move the icons back to a saved layout: the one of the screens connected now, else the closest, "
                "with each icon whose monitor changed placed at the same spot relative to the work area and "
                "snapped to the grid. Icons the layout does not name stay and are listed; icons of the layout "
                "that are no longer on the desktop are named, and the exit status is 3.")
    p.add_argument("file", help="a layout file written by `tandril save`")
    motion_options(p, "0.6")
    p.add_argument("--snap", action="store_true",
                   help="snap the targets to free grid cells (the grid the layout recorded or its positions "
                        "agree on, else the desktop's, else one from the corner of the monitor's work area)")

    p = desktop("play", "play an animation: the icons gather in a ring",
                "Play an animation on the desktop: the icons gather in a ring around the middle of the primary "
                "monitor and stay there (`tandril save` first to bring them back with `restore`).")
    motion_options(p, "1.0")
    effect_options(p)
    p.add_argument("--icon", help="play it on this icon alone (display name, id or path)")

    p = desktop("preview", "render the ring animation off-screen to an animated picture and a still",
                "Render the ring animation off-screen: NAME.apng (or NAME.gif) and the still NAME.png in --out. "
                "The animated picture plays for --duration and then holds the last frame for --hold.")
    p.add_argument("--out", default=".", metavar="FOLDER", help="folder for the pictures (default: .)")
    p.add_argument("--name", default="preview", type=file_name, help="file name without extension "
                   "(default: preview)")
    p.add_argument("--format", choices=("apng", "gif"), default="apng",
                   help="apng, or gif (needs Pillow; at most 50 frames a second) (default: apng)")
    p.add_argument("--duration", type=seconds, default=1.2, metavar="SECONDS",
                   help="length of the animation (default: 1.2)")
    p.add_argument("--hold", type=time_point, default=1.0, metavar="SECONDS",
                   help="how long the last frame stays before the picture loops (default: 1.0)")
    p.add_argument("--still-at", type=time_point, metavar="SECONDS",
                   help="time of the still picture (default: the end of the animation)")
    p.add_argument("--fps", type=positive, default=20.0, help="frames per second (default: 20)")
    p.add_argument("--scale", type=positive, default=0.5,
                   help="picture size relative to the desktop, at most 8192 pixels a side (default: 0.5)")
    p.add_argument("--curve", choices=list(CURVES), metavar="NAME",
                   help=f"motion curve (default: {DEFAULT_CURVE})")
    effect_options(p)
    p.add_argument("--watch", action="store_true",
                   help="with --shader: render again each time the file is saved, until Ctrl-C")
    p.add_argument("--shader-help", action=_shader_file.ShaderHelp,
                   help="print how to write a --shader file, and exit")
    return parser


def program_name() -> str:
    argv0 = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "python -m tandril" if argv0 in ("__main__.py", "-m", "") else "tandril"


def main(argv: Sequence[str] | None = None) -> int:
    out = Output()
    with Signals() as signals:
        status = run(argv, out, signals)
    if out.lost is not None:
        out.error(f"tandril: cannot write the output: {out.lost.strerror or out.lost}")
        return status or 1
    return status


def run(argv: Sequence[str] | None, out: Output, signals: Signals) -> int:
    parser = build_parser(program_name())
    try:
        args = parser.parse_args(argv)
        out.quiet = args.quiet
        if args.command == "curves":
            status = cmd_curves(args, out)
        elif args.command == "bench":
            status = _bench_cli.run(args, out, signals.check)
        else:
            status = _desktop_cli.run(args, out, signals)
        if signals.pending:
            raise Interrupted()
        return status
    except CliError as e:
        out.error(f"tandril: {e.message}")
        return e.status
    except Interrupted as e:
        out.error(f"tandril: {signals.word}" + (f"; {e}" if str(e) else ""))
        return signals.status
    except KeyboardInterrupt:
        out.error("tandril: interrupted")
        return 130
    except TandrilError as e:
        out.error(f"tandril: {e}")
        return 1
    except OSError as e:
        out.error(f"tandril: {e.strerror or e}" + (f": {e.filename}" if e.filename else ""))
        return 1
    except Exception as e:
        out.error(f"tandril: unexpected error: {type(e).__name__}: {e}")
        return 1


def entry() -> None:
    """The `tandril` console command."""
    sys.exit(main())


if __name__ == "__main__":
    sys.exit(main())
