"""The desktop commands of ``python -m tandril`` on a virtual desktop kept in
a state file between commands."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from tandril.__main__ import main


@pytest.fixture
def state(tmp_path: Path) -> Path:
    return tmp_path / "desktop.json"


def run(capsys: pytest.CaptureFixture[str], state: Path, *args: str) -> tuple[int, str]:
    code = main([*args, "--state", str(state)])
    return code, capsys.readouterr().out


def icons(capsys: pytest.CaptureFixture[str], state: Path) -> dict[str, tuple[int, int]]:
    code, out = run(capsys, state, "icons", "--json")
    assert code == 0
    return {i["name"]: tuple(i["position"]) for i in json.loads(out)}


def test_state_carries_changes_between_commands(capsys: pytest.CaptureFixture[str], state: Path,
                                                tmp_path: Path) -> None:
    before = icons(capsys, state)
    assert before["notes.txt"] == (12, 404)
    assert run(capsys, state, "move", "notes.txt", "700", "650")[0] == 0
    assert icons(capsys, state)["notes.txt"] == (700, 650)

    layout = tmp_path / "layout.json"
    assert run(capsys, state, "save", str(layout))[0] == 0
    saved = json.loads(layout.read_text(encoding="utf-8"))
    assert saved["version"] == 1 and len(saved["icons"]) == len(before)

    code, out = run(capsys, state, "play", "--duration", "0.05", "--quiet")
    assert (code, out.strip()) == (0, "finished: completed")
    assert icons(capsys, state)["notes.txt"] != (700, 650)

    code, out = run(capsys, state, "restore", str(layout), "--duration", "0.05", "--quiet")
    assert code == 0
    after = icons(capsys, state)
    assert after == {**before, "notes.txt": (700, 650)}


def test_flags_by_name_and_number(capsys: pytest.CaptureFixture[str], state: Path) -> None:
    code, out = run(capsys, state, "flags")
    start = int(out.split()[0], 16)
    code, out = run(capsys, state, "flags", "--set", "AUTOARRANGE", "--set", "0x4", "--unset", "FWF_DESKTOP")
    word = int(out.split()[0], 16)
    assert word == (start | 0x5) & ~0x20
    assert "FWF_AUTOARRANGE" in out.split() and "FWF_DESKTOP" not in out.split()
    with pytest.raises(SystemExit):
        main(["flags", "--set", "NOT_A_FLAG", "--state", str(state)])


def test_monitors(capsys: pytest.CaptureFixture[str], state: Path) -> None:
    code, out = run(capsys, state, "monitors")
    assert code == 0
    assert "\\\\.\\DISPLAY1" in out and "12,4" in out and "75x100" in out


def test_refusals(capsys: pytest.CaptureFixture[str], state: Path, tmp_path: Path) -> None:
    with pytest.raises(SystemExit, match="no icon named or with the id 'nothing'"):
        main(["move", "nothing", "1", "1", "--state", str(state)])
    bogus = tmp_path / "bogus.json"
    bogus.write_text('{"icons": []}', encoding="utf-8")
    with pytest.raises(SystemExit, match="is not a tandril layout"):
        main(["restore", str(bogus), "--state", str(state)])
    # Snapping needs a grid origin, which icons scattered off the grid do not
    # give: the run ends with the reason shown.
    run(capsys, state, "play", "--duration", "0.05", "--quiet")
    layout = tmp_path / "layout.json"
    run(capsys, state, "save", str(layout))
    code, out = run(capsys, state, "restore", str(layout), "--snap", "--quiet")
    assert code == 1
    assert "grid origin unavailable" in out


def read_png_chunks(data: bytes) -> list[tuple[bytes, bytes]]:
    import struct
    import zlib

    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = [], 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF
        chunks.append((kind, body))
        at += 12 + length
    return chunks


def test_preview_writes_an_animation_and_a_still(capsys: pytest.CaptureFixture[str], state: Path,
                                                 tmp_path: Path) -> None:
    import struct
    import zlib

    out = tmp_path / "out"
    code, text = run(capsys, state, "preview", "--out", str(out), "--duration", "0.2", "--fps", "10",
                     "--scale", "0.25")
    assert code == 0 and "3 frames" in text
    width, height = 480, 270  # a quarter of the sample desktop

    chunks = read_png_chunks((out / "preview.apng").read_bytes())
    kinds = [k for k, _ in chunks]
    assert kinds[:3] == [b"IHDR", b"acTL", b"fcTL"] and kinds[-1] == b"IEND"
    assert struct.unpack(">II", chunks[1][1]) == (3, 0)  # three frames, looping
    assert kinds.count(b"fcTL") == 3 and kinds.count(b"fdAT") == 2

    still = read_png_chunks((out / "preview.png").read_bytes())
    w, h, depth, colour = struct.unpack(">IIBB", still[0][1][:10])
    assert (w, h, depth, colour) == (width, height, 8, 2)
    raw = zlib.decompress(b"".join(body for kind, body in still if kind == b"IDAT"))
    rows = [raw[y * (1 + 3 * w) + 1:(y + 1) * (1 + 3 * w)] for y in range(h)]
    # The picture is the background gradient except where icons are: the
    # top row's first pixel is background, and some pixels differ from their
    # row's background.
    def background(y: int) -> tuple[int, int, int]:
        f = y / (h - 1)
        return tuple(round(a + (b - a) * f) for a, b in zip((24, 62, 112), (9, 22, 48)))  # type: ignore[return-value]

    assert tuple(rows[0][0:3]) == background(0)
    covered = sum(1 for y in range(h) for x in range(w) if tuple(rows[y][3 * x:3 * x + 3]) != background(y))
    assert 0 < covered < w * h // 4


def test_preview_as_gif(capsys: pytest.CaptureFixture[str], state: Path, tmp_path: Path) -> None:
    image = pytest.importorskip("PIL.Image")
    code, _ = run(capsys, state, "preview", "--out", str(tmp_path), "--format", "gif", "--duration", "0.2",
                  "--fps", "10", "--scale", "0.25")
    assert code == 0
    with image.open(tmp_path / "preview.gif") as gif:
        assert gif.size == (480, 270) and gif.n_frames == 3


def still_rows(path: Path) -> tuple[int, int, list[bytes]]:
    import struct
    import zlib

    chunks = read_png_chunks(path.read_bytes())
    w, h = struct.unpack(">II", chunks[0][1][:8])
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    return w, h, [raw[y * (1 + 3 * w) + 1:(y + 1) * (1 + 3 * w)] for y in range(h)]


def test_preview_with_an_effect_or_a_users_shader(capsys: pytest.CaptureFixture[str], state: Path,
                                                  tmp_path: Path) -> None:
    common = ("--duration", "0.2", "--fps", "10", "--scale", "0.25", "--out", str(tmp_path))
    assert run(capsys, state, "preview", *common, "--name", "plain")[0] == 0
    assert run(capsys, state, "preview", *common, "--name", "dust", "--effect", "dust-transfer")[0] == 0
    # The still is mid-run, where the effect shows.
    assert still_rows(tmp_path / "dust.png") != still_rows(tmp_path / "plain.png")

    # A user's pixel shader painting pure red over the icons' cells.
    shader = tmp_path / "red.hlsl"
    shader.write_text("float4 pixel(VertexOutput input) : SV_Target { return float4(1, 0, 0, 1); }\n")
    assert run(capsys, state, "preview", *common, "--name", "red", "--shader", str(shader))[0] == 0
    w, h, rows = still_rows(tmp_path / "red.png")
    assert any(rows[y][3 * x:3 * x + 3] == b"\xff\x00\x00" for y in range(h) for x in range(w))

    # A mistake is reported with the line of the user's own file.
    shader.write_text("float4 pixel(VertexOutput input) : SV_Target {\n  float a = 1;\n  return oops;\n}\n")
    code = main(["preview", *common, "--shader", str(shader), "--state", str(state)])
    err = capsys.readouterr().err
    assert code == 2 and "pixel.hlsl" in err and ":3:" in err
