"""Pictures of an animation: the frame times of a preview, and writers for
PNG, animated PNG and GIF that take the frames one at a time, so a long or
large preview never holds more than one frame.

Every writer is given the display time of each frame in milliseconds. The
times come from `frame_delays`, which spreads the animation over its frames
in the file format's own steps (1 ms for APNG, 10 ms for GIF) so that the
frames add up to the animation's duration plus the hold of the last frame.
"""

from __future__ import annotations

import io
import struct
import zlib
from typing import Any, BinaryIO

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Browsers show GIF frames shorter than 20 ms for 100 ms instead.
GIF_SHORTEST_FRAME_MS = 20


def frame_times(duration: float, fps: float, hold: float) -> list[float]:
    """Animation times of the frames: evenly spaced from 0 to `duration`,
    the last frame at `duration` when it is held (else the loop starts
    again where the last frame would be)."""
    intervals = max(1, round(duration * fps))
    count = intervals + 1 if hold > 0 else intervals
    return [duration * i / intervals for i in range(count)]


def frame_delays(duration: float, hold: float, frames: int, step_ms: int) -> list[int]:
    """Display time of each frame in milliseconds, multiples of `step_ms`.
    Frame boundaries are rounded on the file's time line rather than frame by
    frame, so the rounding never adds up: the total is the duration plus the
    hold, rounded once."""
    intervals = frames - 1 if hold > 0 else frames
    ends = [duration * (i + 1) / intervals for i in range(intervals)]
    if hold > 0:
        ends.append(duration + hold)
    steps = [round(end * 1000 / step_ms) for end in ends]
    delays, previous = [], 0
    for s in steps:
        delays.append((s - previous) * step_ms)
        previous = s
    return delays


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


# ---- PNG and APNG ------------------------------------------------------------------


def png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_rows(data: bytes, width: int, height: int, channels: int = 3) -> bytes:
    stride = width * channels
    return zlib.compress(b"".join(b"\x00" + data[y * stride:(y + 1) * stride] for y in range(height)), 6)


# Colour types of the PNG header by channels: RGB, and RGB with alpha.
PNG_COLOUR = {3: 2, 4: 6}


def png_header(width: int, height: int, channels: int = 3) -> bytes:
    return PNG_SIGNATURE + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, PNG_COLOUR[channels], 0, 0, 0))


def png_bytes(data: bytes, width: int, height: int, channels: int = 3) -> bytes:
    """A PNG of 8-bit RGB (or, with 4 channels, RGBA with straight alpha) rows."""
    return (png_header(width, height, channels) + png_chunk(b"IDAT", png_rows(data, width, height, channels))
            + png_chunk(b"IEND", b""))


def write_png(f: BinaryIO, rgb: bytes, width: int, height: int) -> None:
    f.write(png_bytes(rgb, width, height))


def apng_delay(ms: int) -> tuple[int, int]:
    """A frame time as the (numerator, denominator) pair of 16-bit numbers,
    in milliseconds where they fit, else in coarser units."""
    for den in (1000, 100, 10, 1):
        num = round(ms * den / 1000)
        if num <= 0xFFFF:
            return num, den
    return 0xFFFF, 1


class ApngWriter:
    """An animated PNG that loops for ever; every frame covers the canvas."""

    def __init__(self, f: BinaryIO, width: int, height: int, frames: int) -> None:
        self.f, self.width, self.height = f, width, height
        self.seq = 0
        self.index = 0
        f.write(png_header(width, height) + png_chunk(b"acTL", struct.pack(">II", frames, 0)))

    def add(self, rgb: bytes, delay_ms: int) -> None:
        num, den = apng_delay(delay_ms)
        self.f.write(png_chunk(b"fcTL", struct.pack(">IIIIIHHBB", self.seq, self.width, self.height, 0, 0,
                                                    num, den, 0, 0)))
        self.seq += 1
        rows = png_rows(rgb, self.width, self.height)
        if self.index == 0:
            self.f.write(png_chunk(b"IDAT", rows))
        else:
            self.f.write(png_chunk(b"fdAT", struct.pack(">I", self.seq) + rows))
            self.seq += 1
        self.index += 1

    def close(self) -> None:
        self.f.write(png_chunk(b"IEND", b""))


# ---- GIF ---------------------------------------------------------------------------


class GifWriter:
    """A looping GIF written frame by frame. Pillow reduces each frame to its
    own palette and compresses it; the frames are then written here, each
    with its local colour table and its delay, so nothing is kept between
    frames."""

    def __init__(self, f: BinaryIO, width: int, height: int) -> None:
        from PIL import Image  # noqa: F401  (checked by the caller)

        self.f, self.width, self.height = f, width, height
        f.write(b"GIF89a" + struct.pack("<HHBBB", width, height, 0, 0, 0))
        # Loop for ever.
        f.write(b"\x21\xff\x0bNETSCAPE2.0\x03\x01" + struct.pack("<H", 0) + b"\x00")

    def add(self, rgb: bytes, delay_ms: int) -> None:
        from PIL import Image

        image = Image.frombytes("RGB", (self.width, self.height), rgb).quantize(256)
        encoded = io.BytesIO()
        image.save(encoded, format="GIF")
        table, descriptor, data = split_single_gif(encoded.getvalue())
        bits = max(1, (len(table) // 3 - 1).bit_length())
        table += b"\x00" * (3 * (1 << bits) - len(table))
        # Graphic control: keep the frame in place, no transparency.
        self.f.write(b"\x21\xf9\x04\x04" + struct.pack("<H", delay_ms // 10) + b"\x00\x00")
        left, top, w, h = struct.unpack("<HHHH", descriptor[:8])
        self.f.write(b"\x2c" + struct.pack("<HHHHB", left, top, w, h, 0x80 | (bits - 1)) + table + data)

    def close(self) -> None:
        self.f.write(b"\x3b")


def split_single_gif(data: bytes) -> tuple[bytes, bytes, bytes]:
    """The colour table, the image descriptor and the compressed image data
    (minimum code size and sub-blocks) of a one-frame GIF."""
    packed = data[10]
    at = 13
    table = b""
    if packed & 0x80:
        size = 3 << ((packed & 7) + 1)
        table, at = data[at:at + size], at + size
    while data[at] == 0x21:  # extensions before the image
        at += 2
        while data[at]:
            at += data[at] + 1
        at += 1
    if data[at] != 0x2C:
        raise ValueError("no image in the GIF")
    descriptor = data[at + 1:at + 10]
    at += 10
    if descriptor[8] & 0x80:
        size = 3 << ((descriptor[8] & 7) + 1)
        table, at = data[at:at + size], at + size
    start = at
    at += 1  # minimum code size
    while data[at]:
        at += data[at] + 1
    return table, descriptor, data[start:at + 1]
