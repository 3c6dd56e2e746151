"""Save the icon layout, mess it up, and bring it back.

    python layout.py [--virtual] [FILE]     # FILE defaults to layout.json

A layout file remembers the screens it was saved on. Saved again on other
screens (a laptop on its own, then at a desk with two monitors), the file
keeps one layout for each; restoring picks the one of the screens
connected now, or maps the closest one onto them and says so.
"""

from __future__ import annotations

import sys

import tandril


def main(ctl: tandril.DesktopController, path: str = "layout.json") -> tandril.RestorePlan:
    saved = tandril.save_layout(ctl, path)
    print(f"saved {len(saved.icons)} icons to {path} for {saved.key}")

    # Pile every icon up near the top-left corner, at once.
    piled = [(icon.id, (40 + 8 * k, 40 + 8 * k)) for k, icon in enumerate(ctl.list_icons())]
    ctl.set_positions(piled)

    # Back where they were, animated over half a second.
    plan = tandril.restore_layout(ctl, path, seconds=0.5)
    for note in plan.notes:  # what it did when the screens changed, and what it left alone
        print(note)
    print(f"restored {len(plan.moves)} icons")
    return plan


if __name__ == "__main__":
    desk = tandril.VirtualDesktop() if "--virtual" in sys.argv or sys.platform != "win32" else None
    files = [a for a in sys.argv[1:] if not a.startswith("--")]
    main(desk.controller() if desk else tandril.DesktopController(), *files[:1])
