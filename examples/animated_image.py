"""Render a scene into an animated picture: the desktop's first icons
spiralling out from a corner, as scene.png (an animated PNG that browsers
play; needs Pillow).

    python animated_image.py [--virtual]

Rendering is off-screen: the desktop itself does not change.
"""

from __future__ import annotations

import math
import sys
from typing import TYPE_CHECKING

import tandril

if TYPE_CHECKING:
    from PIL import Image

CANVAS = (360, 240)
SECONDS, FPS = 1.5, 20


def targets(count: int) -> list[tuple[int, int]]:
    """Places on a widening spiral around the middle of the canvas."""
    cx, cy = CANVAS[0] // 2 - 24, CANVAS[1] // 2 - 40
    return [(round(cx + (30 + 12 * k) * math.cos(1.3 * k)), round(cy + (30 + 12 * k) * math.sin(1.3 * k)))
            for k in range(count)]


def main(ctl: tandril.DesktopController, folder: str = ".", count: int = 6,
         ) -> tuple[list[tandril.IconSnapshot], list[tandril.IconAnimationSpec], str]:
    icons = ctl.list_icons()[:count]
    start = [(icon.id, (8, 8)) for icon in icons]  # all from the top-left corner
    specs = [tandril.IconAnimationSpec(icon.id, target, tandril.Duration.fixed(SECONDS), tandril.Curve.ease_out())
             for icon, target in zip(icons, targets(len(icons)))]
    frames: list[Image.Image] = []
    with ctl.prepare_scene(tandril.Canvas(*CANVAS), specs, start) as scene:
        for n in range(round(SECONDS * FPS) + 1):
            frames.append(tandril.to_image(scene.render_at(n / FPS)))
    path = f"{folder}/scene.png"
    # Pillow writes an animated PNG when given more than one frame.
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=1000 // FPS, loop=0)
    print(f"{len(frames)} frames, {CANVAS[0]}x{CANVAS[1]}: {path}")
    return icons, specs, path


if __name__ == "__main__":
    desk = tandril.VirtualDesktop() if "--virtual" in sys.argv or sys.platform != "win32" else None
    main(desk.controller() if desk else tandril.DesktopController())
