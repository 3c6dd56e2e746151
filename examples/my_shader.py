"""Your own pixel shader on a moving icon.

    python my_shader.py [--virtual]

A pixel shader is a function `pixel` in HLSL that gets what the default
sprite would draw and returns the colour to draw instead. This one keeps
only the red of the icon's artwork: a red-tinted ghost of the icon travels
across the scene. Writes my-shader.png (needs Pillow).
"""

from __future__ import annotations

import sys

import tandril

RED_ONLY = """
float4 pixel(VertexOutput input) : SV_Target
{
    float4 colour = default_pixel(input);       // premultiplied, as drawn without an effect
    return float4(colour.r, 0.0, 0.0, colour.a); // drop green and blue, keep the coverage
}
"""

CANVAS = (320, 120)
START, END = (16, 36), (256, 36)


def main(ctl: tandril.DesktopController, folder: str = ".") -> tuple[tandril.IconSnapshot, tandril.CapturedFrame]:
    icon = ctl.list_icons()[0]
    # Compiling checks the text; errors point at lines of RED_ONLY.
    shader = tandril.Shader.compile(tandril.ShaderSource(RED_ONLY))
    spec = tandril.IconAnimationSpec(icon.id, END, tandril.Duration.fixed(1.0), tandril.Curve.linear(),
                                     effect=tandril.Effect(shader))
    with ctl.prepare_scene(tandril.Canvas(*CANVAS), [spec], [(icon.id, START)]) as scene:
        frame = scene.render_at(0.5)
    tandril.to_image(frame).save(f"{folder}/my-shader.png")
    print(f"{icon.display_name} half way, red only: {folder}/my-shader.png")
    return icon, frame


if __name__ == "__main__":
    desk = tandril.VirtualDesktop() if "--virtual" in sys.argv or sys.platform != "win32" else None
    main(desk.controller() if desk else tandril.DesktopController())
