"""Each built-in effect on one icon crossing a small scene, rendered
off-screen (nothing on the desktop moves).

    python effects.py [--virtual]

Writes effect-NAME.png for identity, glitch, particle-vortex, dust-transfer
and silk-flow: the icon at the start, a quarter, half and three quarters of
the way, side by side (needs Pillow).
"""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING

import tandril

if TYPE_CHECKING:
    from PIL import Image

MOMENTS = (0.0, 0.25, 0.5, 0.75)
CANVAS = (320, 120)
START, END = (16, 36), (256, 36)  # where the icon goes, in canvas pixels


def render(ctl: tandril.DesktopController, icon: tandril.IconSnapshot, effect: tandril.Effect | None,
           seconds: float = 1.0) -> list[tandril.CapturedFrame]:
    """The frames of one icon moving from START to END with `effect` (None
    for none), at each of MOMENTS."""
    spec = tandril.IconAnimationSpec(icon.id, END, tandril.Duration.fixed(seconds), tandril.Curve.ease_in_out(),
                                     effect=effect)
    # A scene is prepared once (artwork, shaders) and then rendered at any
    # time, in any order; the frames never depend on the wall clock.
    with ctl.prepare_scene(tandril.Canvas(*CANVAS), [spec], [(icon.id, START)]) as scene:
        return [scene.render_at(moment * seconds) for moment in MOMENTS]


def side_by_side(frames: list[tandril.CapturedFrame]) -> Image.Image:
    from PIL import Image

    sheet = Image.new("RGBA", (CANVAS[0] * len(frames), CANVAS[1]))
    for n, frame in enumerate(frames):
        sheet.paste(tandril.to_image(frame), (CANVAS[0] * n, 0))
    return sheet


def main(ctl: tandril.DesktopController, folder: str = ".",
         ) -> tuple[tandril.IconSnapshot, dict[str, list[tandril.CapturedFrame]]]:
    icon = ctl.list_icons()[0]
    pictures: dict[str, list[tandril.CapturedFrame]] = {}
    for name in tandril.BuiltinShader:
        # One call per built-in (compiled once per process); the Effect holds
        # the values of one use, here the defaults.
        effect = tandril.Effect.builtin(name)
        frames = render(ctl, icon, effect)
        path = f"{folder}/effect-{name.value}.png"
        side_by_side(frames).save(path)
        print(f"{name.value:>16}: {path}")
        pictures[name.value] = frames
    return icon, pictures


if __name__ == "__main__":
    desk = tandril.VirtualDesktop() if "--virtual" in sys.argv or sys.platform != "win32" else None
    main(desk.controller() if desk else tandril.DesktopController())
