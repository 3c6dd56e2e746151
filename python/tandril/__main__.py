"""Command line of tandril.

    python -m tandril curves [--svg FILE] [--steps N]
    python -m tandril icons | monitors | flags | move | save | restore | play [--virtual] [--state FILE]

`curves` prints every motion curve as a table of values and, with --svg,
draws them side by side in one picture. The other commands work on the
desktop: the real one where there is one, else (or with --virtual) a virtual
desktop, which --state FILE keeps between commands.
"""

from __future__ import annotations

import argparse
import sys
from typing import Sequence

from . import Curve, __version__, _desktop_cli


def sample_curves() -> list[tuple[str, Curve]]:
    """Every easing, the sampled shapes with their defaults, and a keyframe
    curve, in the order they are shown."""
    names = [
        "linear", "ease_in", "ease_out", "ease_in_out",
        "quad_in", "quad_out", "quad_in_out",
        "cubic_in", "cubic_out", "cubic_in_out",
        "sine_in", "sine_out", "sine_in_out",
    ]
    curves = [(name, getattr(Curve, name)()) for name in names]
    curves += [
        ("cubic_bezier(0.25, 0.1, 0.25, 1)", Curve.cubic_bezier(0.25, 0.1, 0.25, 1.0)),
        ("bounce()", Curve.bounce()),
        ("spring()", Curve.spring()),
        ("elastic()", Curve.elastic()),
        ("overshoot()", Curve.overshoot()),
        ("keyframes step", Curve.keyframes([(0, 0), (0.5, 1), (1, 1)], interp="step")),
        ("keyframes smoothstep", Curve.keyframes([(0, 0), (0.3, 1), (0.7, 0.4), (1, 1)], "smoothstep")),
    ]
    return curves


def table(curves: list[tuple[str, Curve]], steps: int) -> str:
    ts = [i / steps for i in range(steps + 1)]
    width = max(len(n) for n, _ in curves)
    lines = [" " * width + " " + " ".join(f"{t:>6.2f}" for t in ts)]
    for name, curve in curves:
        lines.append(f"{name:<{width}} " + " ".join(f"{curve.eval(t):>6.3f}" for t in ts))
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


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tandril", description=f"tandril {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    p_curves = sub.add_parser("curves", help="show every motion curve")
    p_curves.add_argument("--svg", metavar="FILE", help="also draw the curves into an SVG picture")
    p_curves.add_argument("--steps", type=int, default=10, help="table columns between t=0 and t=1")
    _desktop_cli.add_parsers(sub)
    args = parser.parse_args(argv)

    if args.command in _desktop_cli.COMMANDS:
        return _desktop_cli.run(args)

    if args.command == "curves":
        if args.steps < 1:
            parser.error("--steps must be at least 1")
        curves = sample_curves()
        print(table(curves, args.steps))
        if args.svg:
            with open(args.svg, "w", encoding="utf-8") as f:
                f.write(svg(curves))
            print(f"\nwrote {args.svg}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
