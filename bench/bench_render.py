"""Frames per second of RenderSession.render_at for a 1920x1080 scene of 50
icons with labels, against the floor and a peer, all in the same run:

- floor: one copy of a 1920x1080 BGRA frame into fresh memory (bytes of a
  memoryview), the least any frame handed to Python costs;
- peer: Pillow composing the same frame (pastes the same 50 artworks and draws
  the same 50 labels).

render_at is timed alone and together with reading the frame's pixels, which
is what a caller that uses the frame pays.

    python bench/bench_render.py [--frames N]
"""

from __future__ import annotations

import argparse
import statistics
import time

from PIL import Image, ImageDraw, ImageFont

from tandril import AnimationOptions, Canvas, Curve, Duration, IconAnimationSpec, VirtualDesktop

ICONS = 50
W, H = 1920, 1080


def layout(i: int, t: float) -> tuple[int, int]:
    col, row = i % 10, i // 10
    return 40 + col * 180 + round(60 * t), 40 + row * 200 + round(40 * t)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=120)
    args = parser.parse_args()

    names = [f"document {i:02}.txt" for i in range(ICONS)]
    desk = VirtualDesktop(icons=[{"name": n, "path": f"C:\\Users\\someone\\Desktop\\{n}"} for n in names])
    ctl = desk.controller()
    icons = ctl.list_icons()

    # The peer's artworks: the same pictures, cut out of one snapshot.
    art = []
    for icon in icons:
        snap = ctl.render_overlay_snapshot(64, 64, 1.0, [(icon.id, (8, 0))], AnimationOptions(draw_labels=False))
        r = snap["geometry"][0]["icon_rect_px"] if isinstance(snap, dict) else snap.geometry[0].icon_rect_px
        pixels = snap["pixels"] if isinstance(snap, dict) else snap.pixels
        full = Image.frombuffer("RGBA", (64, 64), bytes(pixels), "raw", "BGRa", 0, 1)
        art.append(full.crop((r[0], r[1], r[0] + r[2], r[1] + r[3])))
    font = ImageFont.truetype("DejaVuSans.ttf", 12) if _has_font() else ImageFont.load_default()

    specs = [IconAnimationSpec(icon.id, layout(i, 1.0), Duration.fixed(1.0), Curve.linear())
             for i, icon in enumerate(icons)]
    positions = [(icon.id, layout(i, 0.0)) for i, icon in enumerate(icons)]
    times = [i / args.frames for i in range(args.frames)]

    # Written bytes, like a frame's: bytes(n) would be untouched zero pages
    # that every read finds in the cache, and the floor would copy half.
    source = bytes(range(256)) * (W * H * 4 // 256)
    floor = []
    with ctl.prepare_scene(Canvas(W, H), specs, positions) as session:
        session.render_at(0.0)
        ours, ours_read = [], []
        # Interleaved, so that the three see the same machine.
        for t in times:
            start = time.perf_counter()
            session.render_at(t)
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            len(session.render_at(t).pixels)
            ours_read.append(time.perf_counter() - start)
            start = time.perf_counter()
            copy = bytes(memoryview(source))
            floor.append(time.perf_counter() - start)
            del copy

    peer = []
    for t in times:
        start = time.perf_counter()
        frame = Image.new("RGBA", (W, H), (0, 0, 0, 0))
        draw = ImageDraw.Draw(frame)
        for i, (picture, name) in enumerate(zip(art, names)):
            x, y = layout(i, t)
            frame.alpha_composite(picture, (x, y + 5))
            draw.text((x + 1 + 24, y + 60), name, font=font, fill=(0, 0, 0, 128), anchor="ma")
            draw.text((x + 24, y + 59), name, font=font, fill=(255, 255, 255, 255), anchor="ma")
        frame.tobytes("raw", "BGRa")
        peer.append(time.perf_counter() - start)

    floor_s, ours_s, read_s = statistics.median(floor), statistics.median(ours), statistics.median(ours_read)
    peer_s = statistics.median(peer)
    print(f"{'medians of ' + str(len(ours)) + ' frames':<34}{'ms':>8} {'frames/s':>9} {'x floor':>8}")
    for name, secs in (("floor: one copy into fresh memory", floor_s),
                       (f"render_at, {ICONS} labelled icons", ours_s),
                       ("render_at + .pixels", read_s),
                       ("Pillow peer, same frame", peer_s)):
        print(f"{name:<34}{secs * 1000:8.3f} {1 / secs:9.1f} {secs / floor_s:8.2f}")
    print(f"render_at is {peer_s / ours_s:.1f}x faster than the peer; target <= 1.5x the floor")


def _has_font() -> bool:
    try:
        ImageFont.truetype("DejaVuSans.ttf", 12)
        return True
    except OSError:
        return False


if __name__ == "__main__":
    main()
