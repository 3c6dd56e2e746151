"""The desktop commands of ``python -m tandril``: look at the desktop, change
its flags, move icons, save a layout and bring it back, play an animation.

They work on the real desktop where there is one, and on a virtual desktop
(``--virtual``, the default where there is none). ``--state FILE`` keeps a
virtual desktop between commands: it is read from FILE when that exists and
written back after the command.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import struct
import sys
import zlib
from typing import Any, Iterable

from ._tandril import (
    AnimationOptions,
    Canvas,
    Curve,
    DesktopController,
    Duration,
    Effect,
    IconAnimationSpec,
    Shader,
    ShaderSource,
    TandrilError,
    UnsupportedPlatform,
    VirtualDesktop,
    _folder_flag_catalog,
)
from ._enums import BuiltinShader

LAYOUT_VERSION = 1


# ---- choosing the desktop ----------------------------------------------------------


def native_desktop_available() -> bool:
    try:
        DesktopController().get_flags()
    except UnsupportedPlatform:
        return False
    return True


def load_virtual(path: str | None) -> VirtualDesktop:
    if not path or not os.path.exists(path):
        return VirtualDesktop()
    with open(path, encoding="utf-8") as f:
        state = json.load(f)
    return VirtualDesktop(
        monitors=state["monitors"],
        icons=[{"name": i["name"], "path": i["path"], "position": tuple(i["position"])} for i in state["icons"]],
        flags=state["flags"],
        icon_size=state["icon_size"],
        spacing=tuple(state["spacing"]),
    )


def save_virtual(desk: VirtualDesktop, path: str) -> None:
    state = {
        "monitors": desk.monitors(),
        "icons": [{"name": i["name"], "path": i["path"], "position": list(i["position"])} for i in desk.icons()],
        "flags": desk.flags,
        "icon_size": desk.icon_size,
        "spacing": list(desk.spacing),
    }
    write_json(path, state)


def write_json(path: str, data: Any) -> None:
    # Written beside the target and renamed over it, so that an interrupted
    # write never leaves half a file.
    tmp = f"{path}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, path)


# ---- helpers ----------------------------------------------------------------------


def flag_word(text: str) -> int:
    """A number (decimal or 0x...) or a flag name from the catalog
    (FWF_AUTOARRANGE or just AUTOARRANGE)."""
    try:
        return int(text, 0)
    except ValueError:
        pass
    wanted = text.upper()
    if not wanted.startswith("FWF_"):
        wanted = "FWF_" + wanted
    for entry in _folder_flag_catalog():
        if entry[1] == wanted:
            return int(entry[0])
    raise argparse.ArgumentTypeError(f"unknown folder flag {text!r}")


def flag_names(word: int) -> list[str]:
    return [e[1] for e in _folder_flag_catalog() if e[0] and word & e[0] == e[0]]


def resolve(ctl: DesktopController, name_or_id: str) -> str:
    icons = ctl.list_icons()
    for icon in icons:
        if icon.id == name_or_id:
            return icon.id
    matches = [icon.id for icon in icons if icon.display_name == name_or_id]
    if not matches:
        raise SystemExit(f"no icon named or with the id {name_or_id!r}")
    return matches[-1]


def progress_bar(fraction: float, width: int = 30) -> str:
    filled = int(round(fraction * width))
    return "[" + "#" * filled + "-" * (width - filled) + f"] {fraction * 100:5.1f}%"


def run_animation(ctl: DesktopController, specs: list[IconAnimationSpec], options: AnimationOptions,
                  quiet: bool) -> int:
    handle = ctl.animate(specs, options)
    while True:
        reason = handle.wait_timeout(0.05)
        if not quiet:
            sys.stdout.write("\r" + progress_bar(handle.progress()))
            sys.stdout.flush()
        if reason is not None:
            break
    if not quiet:
        sys.stdout.write("\n")
    missing = handle.missing_icons()
    detail = f" ({reason.message})" if reason.message else ""
    print(f"finished: {reason.kind}{detail}" + (f"; missing icons: {', '.join(missing)}" if missing else ""))
    return 0 if reason.kind == "completed" else 1


def table(rows: Iterable[Iterable[Any]], header: list[str]) -> str:
    rows = [[str(c) for c in r] for r in rows]
    widths = [max([len(h)] + [len(r[i]) for r in rows]) for i, h in enumerate(header)]
    lines = ["  ".join(h.ljust(w) for h, w in zip(header, widths))]
    lines += ["  ".join(c.ljust(w) for c, w in zip(r, widths)) for r in rows]
    return "\n".join(line.rstrip() for line in lines)


# ---- commands ------------------------------------------------------------------------


def cmd_icons(ctl: DesktopController, args: argparse.Namespace) -> int:
    icons = ctl.list_icons()
    if args.json:
        print(json.dumps([{"id": i.id, "name": i.display_name, "path": i.path, "position": list(i.position)}
                          for i in icons], indent=2, ensure_ascii=False))
        return 0
    print(table([(i.display_name, f"{i.position[0]},{i.position[1]}", i.path or "(virtual)", i.id) for i in icons],
                ["name", "position", "path", "id"]))
    return 0


def cmd_monitors(ctl: DesktopController, args: argparse.Namespace) -> int:
    info = ctl.desktop_info()
    rows = []
    for m, g in zip(info.monitors, info.grids):
        origin = f"{g.origin[0]},{g.origin[1]}" if g.origin else "-"
        rows.append((m.id, "yes" if m.is_primary else "", m.bounds.as_tuple(), m.work_area.as_tuple(),
                     f"{m.scale_factor:g}", f"{g.cell_size[0]}x{g.cell_size[1]}", f"{g.icon_size[0]}", origin))
    print(table(rows, ["monitor", "primary", "bounds", "work area", "scale", "cell", "icon", "grid origin"]))
    print(f"desktop bounds: {info.bounds.as_tuple()}")
    return 0


def cmd_flags(ctl: DesktopController, args: argparse.Namespace) -> int:
    for word in args.set or []:
        ctl.set_flags(word)
    for word in args.unset or []:
        ctl.unset_flags(word)
    for word in args.toggle or []:
        ctl.toggle_flags(word)
    if args.exactly is not None:
        ctl.set_flags_exactly(args.exactly)
    word = ctl.get_flags()
    print(f"0x{word:08x}  {' '.join(flag_names(word)) or '(none)'}")
    return 0


def cmd_move(ctl: DesktopController, args: argparse.Namespace) -> int:
    icon = resolve(ctl, args.icon)
    if args.duration > 0:
        spec = IconAnimationSpec(icon, (args.x, args.y), Duration.fixed(args.duration), Curve.ease_in_out())
        return run_animation(ctl, [spec], AnimationOptions(snap_to_grid=args.snap), args.quiet)
    unresolved = ctl.set_positions([(icon, (args.x, args.y))])
    if unresolved:
        print(f"not moved: {', '.join(unresolved)}")
        return 1
    return 0


def cmd_save(ctl: DesktopController, args: argparse.Namespace) -> int:
    icons = ctl.list_icons()
    write_json(args.file, {
        "version": LAYOUT_VERSION,
        "icons": [{"id": i.id, "name": i.display_name, "position": list(i.position)} for i in icons],
    })
    print(f"saved {len(icons)} icon positions to {args.file}")
    return 0


def cmd_restore(ctl: DesktopController, args: argparse.Namespace) -> int:
    with open(args.file, encoding="utf-8") as f:
        layout = json.load(f)
    if not isinstance(layout, dict) or layout.get("version") != LAYOUT_VERSION:
        raise SystemExit(f"{args.file} is not a tandril layout (version {LAYOUT_VERSION})")
    specs = []
    for entry in layout["icons"]:
        x, y = entry["position"]
        specs.append(IconAnimationSpec(str(entry["id"]), (int(x), int(y)), Duration.fixed(args.duration),
                                       Curve.ease_in_out()))
    if not specs:
        print("the layout holds no icons")
        return 0
    return run_animation(ctl, specs, AnimationOptions(snap_to_grid=args.snap), args.quiet)


def ring_targets(ctl: DesktopController) -> tuple[list[Any], list[tuple[int, int]], Any]:
    """The desktop's icons, a ring of targets around the middle of the first
    monitor's work area, and the desktop's bounds."""
    icons = ctl.list_icons()
    info = ctl.desktop_info()
    area = info.monitors[0].work_area if info.monitors else info.bounds
    cx, cy = (area.left + area.right) // 2, (area.top + area.bottom) // 2
    radius = max(1, min(area.right - area.left, area.bottom - area.top) // 3)
    targets = []
    for k in range(len(icons)):
        angle = 2 * math.pi * k / max(1, len(icons))
        targets.append((int(cx + radius * math.cos(angle)), int(cy + radius * math.sin(angle))))
    return icons, targets, info.bounds


def cmd_play(ctl: DesktopController, args: argparse.Namespace) -> int:
    icons, targets, _ = ring_targets(ctl)
    if not icons:
        print("the desktop has no icons")
        return 0
    specs = [IconAnimationSpec(icon.id, target, Duration.fixed(args.duration), Curve.ease_in_out())
             for icon, target in zip(icons, targets)]
    return run_animation(ctl, specs, AnimationOptions(), args.quiet)


# ---- preview: the same animation rendered off-screen --------------------------------


def over_background(frame: Any, top: tuple[int, int, int], bottom: tuple[int, int, int]) -> bytes:
    """Premultiplied BGRA over an opaque vertical gradient, as RGB rows.
    Most of a frame is transparent: only covered pixels are blended."""
    w, h, px = frame.width, frame.height, bytes(frame.pixels)
    out = bytearray()
    for y in range(h):
        f = y / max(1, h - 1)
        bg = [round(top[i] + (bottom[i] - top[i]) * f) for i in range(3)]
        row = bytearray(bytes(bg) * w)
        base = y * w * 4
        alphas = px[base + 3:base + w * 4:4]
        if alphas.count(0) != w:
            for x, a in enumerate(alphas):
                if a:
                    b, g, r = px[base + 4 * x:base + 4 * x + 3]
                    k = 255 - a
                    row[3 * x] = min(255, r + (bg[0] * k + 127) // 255)
                    row[3 * x + 1] = min(255, g + (bg[1] * k + 127) // 255)
                    row[3 * x + 2] = min(255, b + (bg[2] * k + 127) // 255)
        out += row
    return bytes(out)


def png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_rows(rgb: bytes, width: int, height: int) -> bytes:
    stride = width * 3
    return zlib.compress(b"".join(b"\x00" + rgb[y * stride:(y + 1) * stride] for y in range(height)), 6)


def write_png(path: str, rgb: bytes, width: int, height: int) -> None:
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", png_rows(rgb, width, height))
    with open(path, "wb") as f:
        f.write(data + png_chunk(b"IEND", b""))


def write_apng(path: str, frames: list[bytes], width: int, height: int, delay_ms: int) -> None:
    """An animated PNG that loops for ever; every frame covers the canvas."""
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    parts = [b"\x89PNG\r\n\x1a\n", png_chunk(b"IHDR", ihdr), png_chunk(b"acTL", struct.pack(">II", len(frames), 0))]
    seq = 0
    for i, rgb in enumerate(frames):
        parts.append(png_chunk(b"fcTL", struct.pack(">IIIIIHHBB", seq, width, height, 0, 0, delay_ms, 1000, 0, 0)))
        seq += 1
        rows = png_rows(rgb, width, height)
        if i == 0:
            parts.append(png_chunk(b"IDAT", rows))
        else:
            parts.append(png_chunk(b"fdAT", struct.pack(">I", seq) + rows))
            seq += 1
    parts.append(png_chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(b"".join(parts))


def write_gif(path: str, frames: list[bytes], width: int, height: int, delay_ms: int) -> None:
    try:
        from PIL import Image
    except ImportError:
        raise SystemExit("GIF output needs Pillow (pip install Pillow); APNG needs nothing") from None
    images = [Image.frombytes("RGB", (width, height), rgb) for rgb in frames]
    images[0].save(path, save_all=True, append_images=images[1:], duration=delay_ms, loop=0)


def preview_effect(args: argparse.Namespace) -> Effect | None:
    """The effect --effect names or --shader's pixel shader compiles to; a
    compiler message names the file's own lines (as pixel.hlsl)."""
    if args.effect:
        return Effect(Shader.compile(ShaderSource.builtin(args.effect)))
    if args.shader:
        with open(args.shader, encoding="utf-8") as f:
            return Effect(Shader.compile(ShaderSource(f.read())))
    return None


def cmd_preview(ctl: DesktopController, args: argparse.Namespace) -> int:
    try:
        effect = preview_effect(args)
    except (OSError, TandrilError) as e:
        print(f"preview: {e}", file=sys.stderr)
        return 2
    icons, targets, bounds = ring_targets(ctl)
    if not icons:
        print("the desktop has no icons")
        return 0
    scale = args.scale
    width = max(1, round((bounds.right - bounds.left) * scale))
    height = max(1, round((bounds.bottom - bounds.top) * scale))

    def canvas_point(p: tuple[int, int]) -> tuple[int, int]:
        return round((p[0] - bounds.left) * scale), round((p[1] - bounds.top) * scale)

    specs = [IconAnimationSpec(icon.id, canvas_point(target), Duration.fixed(args.duration), Curve.ease_in_out(),
                               effect=effect)
             for icon, target in zip(icons, targets)]
    positions = [(icon.id, canvas_point(icon.position)) for icon in icons]
    canvas = Canvas(width, height, dpi_scale=max(0.5, scale))
    count = max(2, round(args.duration * args.fps) + 1)
    times = [args.duration * i / (count - 1) for i in range(count)]
    top, bottom = (24, 62, 112), (9, 22, 48)
    with ctl.prepare_scene(canvas, specs, positions) as session:
        frames = [over_background(session.render_at(t), top, bottom) for t in times]
    os.makedirs(args.out, exist_ok=True)
    still = os.path.join(args.out, f"{args.name}.png")
    write_png(still, frames[len(frames) // 2], width, height)
    delay = max(1, round(1000 * args.duration / (count - 1)))
    animated = os.path.join(args.out, f"{args.name}.{args.format}")
    if args.format == "gif":
        write_gif(animated, frames, width, height, delay)
    else:
        write_apng(animated, frames, width, height, delay)
    print(f"wrote {animated} ({count} frames, {width}x{height}) and {still}")
    return 0


COMMANDS = {
    "icons": cmd_icons,
    "monitors": cmd_monitors,
    "flags": cmd_flags,
    "move": cmd_move,
    "save": cmd_save,
    "restore": cmd_restore,
    "play": cmd_play,
    "preview": cmd_preview,
}


def add_parsers(sub: argparse._SubParsersAction) -> None:
    def desktop_parser(name: str, help: str) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help)
        p.add_argument("--virtual", action="store_true",
                       help="use a virtual desktop (the default where there is no native one)")
        p.add_argument("--state", metavar="FILE",
                       help="keep the virtual desktop in FILE between commands")
        return p

    p = desktop_parser("icons", "list the desktop's icons")
    p.add_argument("--json", action="store_true", help="as JSON")
    desktop_parser("monitors", "list the monitors and their icon grids")
    p = desktop_parser("flags", "read or change the desktop folder-view flags")
    p.add_argument("--set", type=flag_word, action="append", metavar="FLAG")
    p.add_argument("--unset", type=flag_word, action="append", metavar="FLAG")
    p.add_argument("--toggle", type=flag_word, action="append", metavar="FLAG")
    p.add_argument("--exactly", type=flag_word, metavar="FLAGS")
    p = desktop_parser("move", "move one icon (by display name or id)")
    p.add_argument("icon")
    p.add_argument("x", type=int)
    p.add_argument("y", type=int)
    p.add_argument("--duration", type=float, default=0.0, help="animate over this many seconds")
    p.add_argument("--snap", action="store_true", help="snap the target to a free grid cell")
    p.add_argument("--quiet", action="store_true")
    p = desktop_parser("save", "save the icon layout to a JSON file")
    p.add_argument("file")
    p = desktop_parser("restore", "animate the icons back to a saved layout")
    p.add_argument("file")
    p.add_argument("--duration", type=float, default=0.6)
    p.add_argument("--snap", action="store_true", help="snap the targets to free grid cells")
    p.add_argument("--quiet", action="store_true")
    p = desktop_parser("play", "play an animation: the icons gather in a ring")
    p.add_argument("--duration", type=float, default=1.0)
    p.add_argument("--quiet", action="store_true")
    p = desktop_parser("preview", "render the ring animation off-screen to an animated image and a still")
    p.add_argument("--out", default=".", help="directory for the pictures")
    p.add_argument("--name", default="preview", help="file name without extension")
    p.add_argument("--format", choices=("apng", "gif"), default="apng", help="gif needs Pillow")
    p.add_argument("--duration", type=float, default=1.2)
    p.add_argument("--fps", type=float, default=20.0)
    p.add_argument("--scale", type=float, default=0.5, help="picture size relative to the desktop")
    drawn = p.add_mutually_exclusive_group()
    drawn.add_argument("--effect", choices=[str(b) for b in BuiltinShader], help="draw with a built-in effect")
    drawn.add_argument("--shader", metavar="FILE.hlsl", help="draw with the pixel shader in FILE")


def run(args: argparse.Namespace) -> int:
    virtual = args.virtual or args.state is not None or not native_desktop_available()
    desk = load_virtual(args.state) if virtual else None
    ctl = desk.controller() if desk else DesktopController()
    try:
        return COMMANDS[args.command](ctl, args)
    finally:
        del ctl  # the worker ends before the state is read
        if desk is not None and args.state:
            save_virtual(desk, args.state)
