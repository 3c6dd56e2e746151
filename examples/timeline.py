"""Scrub an animation by hand: seek to any moment, forwards or back, and
capture what the overlay shows there.

    python timeline.py [--virtual]

Writes timeline-000.png ... timeline-100.png (the percentage of the
animation each shows; needs Pillow). Closing the timeline puts the icons
back where they started.
"""

from __future__ import annotations

import sys

import tandril

MOMENTS = (0.0, 0.25, 0.5, 1.0, 0.75)  # in any order: a timeline seeks both ways


def main(ctl: tandril.DesktopController, folder: str = ".",
         ) -> tuple[tandril.IconSnapshot, tandril.IconAnimationSpec, list[str]]:
    icon = ctl.list_icons()[0]
    area = ctl.desktop_info().monitors[0].work_area
    middle = ((area.left + area.right) // 2, (area.top + area.bottom) // 2)
    spec = tandril.IconAnimationSpec(icon.id, middle, tandril.Duration.fixed(2.0), tandril.Curve.linear())

    # prepare() readies the overlay without starting the clock; a timeline
    # then shows whatever moment it is asked for, paused.
    timeline = ctl.prepare([spec]).open_timeline()
    try:
        written: list[str] = []
        for moment in MOMENTS:
            frame = timeline.seek_and_capture(moment)  # premultiplied BGRA of the whole overlay
            path = f"{folder}/timeline-{round(moment * 100):03d}.png"
            tandril.to_image(frame).save(path)  # straight-alpha RGBA
            print(f"{moment:.2f}: {icon.display_name} drawn at its place {moment:.0%} of the way -> {path}")
            written.append(path)
    finally:
        # The default close puts every icon back where it started.
        timeline.close()
    return icon, spec, written


if __name__ == "__main__":
    desk = tandril.VirtualDesktop() if "--virtual" in sys.argv or sys.platform != "win32" else None
    main(desk.controller() if desk else tandril.DesktopController())
