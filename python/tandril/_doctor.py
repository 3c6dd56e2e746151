"""`tandril doctor`: what a person on a new machine runs first. Each check
says what it found and, when something is wrong, what to do about it; the
exit status is 1 when something the library needs is missing."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any, Callable


FWF_AUTOARRANGE = 0x1
FWF_NOICONS = 0x1000

# A check's verdict: the library can work ("ok"), works with a caveat the
# user may want to change ("note"), or cannot do what it needs ("missing").
OK, NOTE, MISSING = "ok", "note", "missing"


@dataclass
class Check:
    name: str
    verdict: str
    found: str
    todo: str = ""

    def to_dict(self) -> dict[str, Any]:
        return {"check": self.name, "verdict": self.verdict, "found": self.found, "todo": self.todo}


def _attempt(name: str, todo: str, probe: Callable[[], Check]) -> Check:
    """A probe that fails with the library's own error is a missing piece,
    named with the error's words."""
    import tandril as t

    try:
        return probe()
    except t.TandrilError as e:
        return Check(name, MISSING, str(e).strip(), todo)


# "IFolderView2::Items(SVGIO_ALLVIEW) failed: Not implemented. (0x80004001)":
# the view was reached, and the Shell behind it lacks the call.
_NOT_IMPLEMENTED = re.compile(r"(\S+?)(?:\([^)]*\))? failed: [^(]*\(0x80004001\)")


def run_checks(ctl: Any, virtual: bool) -> list[Check]:
    import tandril as t

    checks = [Check("platform", OK, "virtual desktop (a simulation: nothing on this machine's screen changes)"
                    if virtual else "native Windows desktop")]

    def monitors() -> Check:
        found = [f"{m.id} {m.bounds.as_tuple()} at {round(96 * m.scale_factor)} dpi (scale {m.scale_factor:g})"
                 + (", primary" if m.is_primary else "") for m in ctl.list_monitors()]
        if not found:
            return Check("monitors", MISSING, "no monitor", "connect a display; a service session has none")
        return Check("monitors", OK, "; ".join(found))

    checks.append(_attempt("monitors", "check the display settings", monitors))

    def chain() -> Check:
        icons = ctl.list_icons()
        info = ctl.desktop_info()
        cells = ", ".join(f"{g.cell_size[0]}x{g.cell_size[1]}" for g in info.grids)
        return Check("desktop", OK, f"Progman / SHELLDLL_DefView / SysListView32 reached through the Shell; "
                     f"{len(icons)} icons; grid cells {cells}")

    def compiler() -> Check:
        t.Shader.compile(t.ShaderSource.builtin(t.BuiltinShader.Glitch))
        return Check("shader compiler", OK, "compiled a built-in effect (D3DCompile on Windows, glslang elsewhere)")

    def compiler_check() -> Check:
        try:
            return compiler()
        except t.InvalidEffect as e:
            # The compiler is there and ran: it refused HLSL that Microsoft's compiles.
            return Check("shader compiler", MISSING, str(e).strip(),
                         "the system's HLSL compiler refused a built-in effect: on Windows it is Microsoft's "
                         "d3dcompiler_47.dll, which compiles them; a replacement (such as Wine's) lacks parts of HLSL")
        except t.TandrilError as e:
            return Check("shader compiler", MISSING, str(e).strip(), "on Windows, d3dcompiler_47.dll must be "
                         "present (it ships with Windows 10 and later); elsewhere reinstall tandril with its "
                         "tdr_shaderc helper")

    checks.append(_attempt("desktop", "start Explorer (the desktop shell) and sign in to a desktop session; "
                           "a desktop replaced by another shell cannot be animated", chain))
    if checks[-1].verdict == MISSING:
        lacking = _NOT_IMPLEMENTED.search(checks[-1].found)
        if lacking:
            checks[-1] = Check("desktop", MISSING, f"the Shell's desktop view was reached but does not implement "
                               f"{lacking.group(1)} (E_NOTIMPL): {checks[-1].found}",
                               "icons are listed and moved through Windows' own Explorer; a Shell that lacks its "
                               "calls (such as Wine's) cannot have its icons animated")
        # Only the shader compiler works without the desktop's icons.
        checks.append(compiler_check())
        return checks

    def flags() -> Check:
        word = ctl.get_flags()
        notes, todo = [], []
        if word & FWF_AUTOARRANGE:
            notes.append("auto-arrange is on (FWF_AUTOARRANGE): Explorer puts the icons back in order after a run")
            todo.append("turn off View > Auto arrange icons on the desktop's menu to keep positions")
        if word & FWF_NOICONS:
            notes.append("the desktop's icons are hidden (FWF_NOICONS): runs play on the overlay and leave them "
                         "hidden")
            todo.append("turn on View > Show desktop icons to see them, or `tandril flags --unset NOICONS` if a "
                        "run that could not finish hid them")
        found = f"0x{word:08x}" + ("; " + "; ".join(notes) if notes else "; auto-arrange off, icons shown")
        return Check("folder flags", NOTE if notes else OK, found, "; ".join(todo))

    checks.append(_attempt("folder flags", "the Shell would not give the flags: restart Explorer", flags))

    icon = ctl.list_icons()[0] if ctl.list_icons() else None

    def device() -> Check:
        if icon is None:
            return Check("Direct3D", NOTE, "not tried: the desktop has no icon to draw", "put one icon on the desktop")
        with ctl.prepare_scene(t.Canvas(64, 48), [t.IconAnimationSpec(icon.id, (0, 0), t.Duration.fixed(0.1),
                                                                      t.Curve.linear())],
                               [(icon.id, (0, 0))]) as scene:
            frame = scene.render_at(0.0)
        return Check("Direct3D", OK, f"a Direct3D 11 device drew an off-screen frame ({frame.width}x{frame.height})")

    checks.append(_attempt("Direct3D", "update the graphics driver; on Windows, Direct3D 11 is part of the system",
                           device))

    checks.append(compiler_check())

    def overlay() -> Check:
        if icon is None:
            return Check("overlay run", NOTE, "not tried: the desktop has no icon", "put one icon on the desktop")
        before = icon.position
        handle = ctl.animate([t.IconAnimationSpec(icon.id, before, t.Duration.fixed(1.0), t.Curve.linear())])
        reason = handle.wait()
        after = next((i.position for i in ctl.list_icons() if i.id == icon.id), None)
        if reason.kind != "completed":
            return Check("overlay run", MISSING, f"a one-second run on {icon.display_name!r} ended "
                         f"{reason.kind}: {reason.message or ''}".rstrip(": "),
                         "run again with TDR_LOG=debug and report what it prints")
        if after != before:
            return Check("overlay run", NOTE, f"a one-second run on {icon.display_name!r} completed but the icon "
                         f"is at {after}, not {before}", "turn off auto-arrange and align-to-grid on the desktop")
        return Check("overlay run", OK, f"a one-second run on {icon.display_name!r} ended where it began, {before}")

    checks.append(_attempt("overlay run", "run again with TDR_LOG=debug and report what it prints", overlay))
    return checks


def cmd_doctor(s: Any) -> int:
    checks = run_checks(s.ctl, s.desk is not None)
    if s.args.json:
        s.out.json([c.to_dict() for c in checks])
    else:
        width = max(len(c.name) for c in checks)
        for c in checks:
            s.out.result(f"{c.verdict:<7} {c.name:<{width}}  {c.found}")
            if c.todo:
                s.out.result(f"{'':<7} {'':<{width}}  to do: {c.todo}")
    return 1 if any(c.verdict == MISSING for c in checks) else 0
