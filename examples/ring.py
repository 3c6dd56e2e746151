"""Gather the desktop's icons into a ring, then send them home.

    python ring.py             # your desktop (Windows)
    python ring.py --virtual   # a simulated desktop, anywhere

Each icon travels from where it is to its place on a ring around the middle
of the primary monitor; a second animation brings every icon back to where it
started, overshooting a little on arrival.
"""

from __future__ import annotations

import math
import sys

import tandril


def ring_around_the_middle(ctl: tandril.DesktopController,
                           icons: list[tandril.IconSnapshot]) -> dict[str, tuple[int, int]]:
    """A place on a ring for each icon: evenly spaced, starting at 3 o'clock,
    around the middle of the primary monitor's work area (the screen less the
    taskbar)."""
    area = next(m for m in ctl.desktop_info().monitors if m.is_primary).work_area
    cx, cy = (area.left + area.right) // 2, (area.top + area.bottom) // 2
    radius = min(area.width, area.height) // 3
    places: dict[str, tuple[int, int]] = {}
    for k, icon in enumerate(icons):
        angle = 2 * math.pi * k / len(icons)
        places[icon.id] = (round(cx + radius * math.cos(angle)), round(cy + radius * math.sin(angle)))
    return places


def gather(ctl: tandril.DesktopController) -> dict[str, tuple[int, int]]:
    """Animate every icon onto the ring; returns where each one was."""
    icons = ctl.list_icons()
    home = {icon.id: icon.position for icon in icons}
    ring = ring_around_the_middle(ctl, icons)
    specs = [tandril.IconAnimationSpec(icon_id, target, tandril.Duration.fixed(1.0), tandril.Curve.ease_in_out())
             for icon_id, target in ring.items()]
    # animate() returns at once; wait() blocks until the icons have arrived
    # and their new positions are written back to the desktop.
    ctl.animate(specs).wait()
    return home


def send_home(ctl: tandril.DesktopController, home: dict[str, tuple[int, int]]) -> None:
    specs = [tandril.IconAnimationSpec(icon_id, place, tandril.Duration.fixed(0.8), tandril.Curve.overshoot())
             for icon_id, place in home.items()]
    ctl.animate(specs).wait()


def main(ctl: tandril.DesktopController) -> None:
    home = gather(ctl)
    for icon in ctl.list_icons():
        print(f"{icon.display_name:>14} {home[icon.id]} -> {icon.position}")
    send_home(ctl, home)
    print("and back home")


if __name__ == "__main__":
    # Anywhere but on Windows (or with --virtual) the desktop is simulated.
    desk = tandril.VirtualDesktop() if "--virtual" in sys.argv or sys.platform != "win32" else None
    main(desk.controller() if desk else tandril.DesktopController())
