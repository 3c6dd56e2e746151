"""Pixels in one line: rendered frames as Pillow images and as PNG.

Frames arrive as premultiplied BGRA (a `CapturedFrame`, or the dictionary of
`DesktopController.render_overlay_snapshot`); pictures want straight alpha
in RGBA order. Each colour is divided by its alpha and rounded to the
nearest value; a pixel with no alpha becomes (0, 0, 0, 0).
"""

from __future__ import annotations

from typing import Any, Mapping

from . import _preview

# Per alpha value: 1 where colours must be divided; 255 where colour stays.
_NEITHER_CLEAR_NOR_OPAQUE = bytes(0 if a in (0, 255) else 1 for a in range(256))
_KEEP_COLOUR = bytes(0 if a == 0 else 255 for a in range(256))


def frame_parts(frame: Any) -> tuple[bytes, int, int]:
    """The premultiplied BGRA bytes, width and height of a frame or a
    snapshot."""
    if isinstance(frame, Mapping):
        try:
            pixels, width, height = frame["pixels"], frame["width"], frame["height"]
        except KeyError as e:
            raise TypeError(f"a snapshot needs 'pixels', 'width' and 'height'; {e.args[0]!r} is missing") from None
    else:
        try:
            pixels, width, height = frame.pixels, frame.width, frame.height
        except AttributeError:
            raise TypeError(f"expected a CapturedFrame or a snapshot, got {type(frame).__name__}") from None
    pixels = bytes(pixels)
    if len(pixels) != width * height * 4:
        raise ValueError(f"a {width}x{height} frame has {width * height * 4} bytes of pixels, not {len(pixels)}")
    return pixels, width, height


def straight_rgba(pixels: bytes) -> bytes:
    """Premultiplied BGRA as straight RGBA. Most pixels of a frame are clear
    or opaque and only change order; the rest are divided one by one."""
    out = bytearray(len(pixels))
    out[0::4], out[1::4], out[2::4], out[3::4] = pixels[2::4], pixels[1::4], pixels[0::4], pixels[3::4]
    alphas = pixels[3::4]
    mixed = alphas.translate(_NEITHER_CLEAR_NOR_OPAQUE)
    at = mixed.find(1)
    while at >= 0:
        a, i = alphas[at], 4 * at
        for c in range(3):
            out[i + c] = min(255, (out[i + c] * 255 + a // 2) // a)
        at = mixed.find(1, at + 1)
    # Colour under no alpha means nothing: such pixels become clear, all the
    # channels masked at once.
    if alphas.count(0):
        keep = int.from_bytes(alphas.translate(_KEEP_COLOUR), "big")
        for c in range(3):
            channel = int.from_bytes(out[c::4], "big") & keep
            out[c::4] = channel.to_bytes(len(alphas), "big")
    return bytes(out)


def frame_png(frame: Any) -> bytes:
    """A frame or snapshot as PNG bytes with straight alpha."""
    pixels, width, height = frame_parts(frame)
    return _preview.png_bytes(straight_rgba(pixels), width, height, channels=4)


class SnapshotFrame:
    """A `CapturedFrame`-like view of the dict `DesktopController.render_overlay_snapshot`
    returns: `width`, `height`, `stride`, `pixels` (premultiplied BGRA), `seconds` (0.0),
    `pixel_format` and the snapshot's `geometry`, a repr that shows its size, and
    `_repr_png_` for Jupyter. The dict itself stays as it is (`snapshot`).

        snap = SnapshotFrame(ctl.render_overlay_snapshot(320, 200, 1.0, [(icon.id, (8, 8))]))
        print(snap)  # SnapshotFrame(320x200, 1 icon)

    Raises `TypeError` for a dict without "pixels", "width" and "height", and `ValueError`
    when the pixels do not fill the size."""

    pixel_format = "BGRA8_PREMULTIPLIED"
    seconds = 0.0

    def __init__(self, snapshot: Mapping[str, Any]) -> None:
        self.pixels, self.width, self.height = frame_parts(snapshot)
        self.snapshot = snapshot

    @property
    def stride(self) -> int:
        """Bytes per row: `width * 4`."""
        return self.width * 4

    @property
    def geometry(self) -> list[dict[str, Any]]:
        """Where each icon, label and arrow was drawn (the snapshot's "geometry")."""
        return list(self.snapshot.get("geometry") or [])

    def __repr__(self) -> str:
        n = len(self.geometry)
        return f"SnapshotFrame({self.width}x{self.height}, {n} icon{'s' if n != 1 else ''})"

    def _repr_png_(self) -> bytes:
        """The snapshot as PNG bytes, straight alpha."""
        return frame_png(self)


def to_image(frame: Any) -> Any:
    """A Pillow image (mode "RGBA", straight alpha) of a `CapturedFrame` or
    of the snapshot `DesktopController.render_overlay_snapshot` returns.

    Needs Pillow, which tandril itself does not: without it this raises
    ImportError saying so.
    """
    try:
        from PIL import Image
    except ImportError as e:
        raise ImportError("tandril.to_image needs Pillow (pip install Pillow); "
                          "frame._repr_png_() gives PNG bytes without it") from e
    pixels, width, height = frame_parts(frame)
    return Image.frombytes("RGBA", (width, height), straight_rgba(pixels))
