"""`tandril doctor`: what a person on a new machine runs first. Each check
says what it found and, when something is wrong, what to do about it; the
exit status is 1 when something the library needs is missing."""

from __future__ import annotations

import re
from dataclasses import asdict, dataclass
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


AWARENESS = {
    "unaware": "DPI unaware",
    "unaware-gdi-scaled": "DPI unaware (GDI scaled)",
    "system": "system DPI aware",
    "per-monitor": "per-monitor DPI aware (V1)",
    "per-monitor-v2": "per-monitor DPI aware (V2)",
}
NO_THREAD_AWARENESS = "unknown: this Windows has no per-thread DPI awareness (before Windows 10 1607)"
UPDATE_WINDOWS = "update Windows 10 to version 1703 or later"


def dpi_checks(facts: dict[str, Any]) -> list[Check]:
    process, worker = facts["process_dpi_awareness"], facts["worker_dpi_awareness"]
    if process is None:
        first = Check("process DPI", NOTE, NO_THREAD_AWARENESS, UPDATE_WINDOWS)
    else:
        first = Check("process DPI", OK, f"{AWARENESS[process]}: the host's choice (its manifest, or its code "
                      "before tandril's), kept for its own threads")
    if worker == "per-monitor-v2":
        second = Check("worker DPI", OK, f"{AWARENESS[worker]}: monitors, metrics and icon positions come in "
                       "physical pixels")
    elif worker == "per-monitor":
        second = Check("worker DPI", NOTE, f"{AWARENESS[worker]}, the best this Windows offers (V2 came with "
                       "Windows 10 1703): monitors, metrics and icon positions still come in physical pixels",
                       UPDATE_WINDOWS)
    else:
        kept = AWARENESS[worker] if worker else "an awareness it cannot tell"
        why = f" ({facts['worker_dpi_error']})" if facts["worker_dpi_error"] else ""
        second = Check("worker DPI", NOTE, f"the worker thread could not make itself per-monitor DPI aware{why} "
                       f"and keeps the process's, {kept}: on a scaled monitor, positions and sizes may come "
                       "back scaled", UPDATE_WINDOWS + ", or make the host process per-monitor aware in its "
                       "manifest")
    return [first, second]


def composition_check(facts: dict[str, Any]) -> Check:
    if facts["composition"]:
        return Check("composition", OK, "DirectComposition is available (a composition device was made on "
                     "the Direct3D device; nothing shown)")
    found = ("not tried: there is no Direct3D device to compose with" if facts["device_error"]
             else f"DirectComposition is unavailable: {facts['composition_error']}")
    return Check("composition", MISSING, found,
                 "the overlay needs DirectComposition (Windows 8 and later, with the Desktop Window Manager "
                 "running; Wine has none); off-screen scenes and previews still work")


def run_checks(ctl: Any, virtual: bool) -> tuple[list[Check], dict[str, Any] | None]:
    """The checks, and the worker's platform facts they used (None when the
    worker could not tell them)."""
    import tandril as t

    checks = [Check("platform", OK, "virtual desktop (a simulation: nothing on this machine's screen changes)"
                    if virtual else "native Windows desktop")]

    facts: dict[str, Any] | None = None
    try:
        facts = ctl._platform_facts()
    except t.TandrilError as e:
        for name in ("process DPI", "worker DPI"):
            checks.append(Check(name, MISSING, str(e), "run on Windows 10 or later, or on the virtual desktop"))
    if facts is not None:
        checks.extend(dpi_checks(facts))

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

    device_todo = "update the graphics driver; on Windows, Direct3D 11 is part of the system"
    # The worker could make no device: nothing can be drawn.
    no_device = (Check("Direct3D", MISSING, facts["device_error"], device_todo)
                 if facts is not None and facts["device_error"] else None)

    def device_facts() -> list[Check]:
        """The device and composition as the worker found them, without
        drawing: what can be told with no icon to draw."""
        if facts is None:
            return []
        if no_device:
            device = no_device
        else:
            adapter = f" on {facts['adapter']}" if facts["adapter"] else ""
            device = Check("Direct3D", OK, f"a Direct3D 11 device at feature level {facts['feature_level']}"
                           f"{adapter} was made (no frame drawn: the desktop gave no icon to draw)")
        return [device, composition_check(facts)]

    checks.append(_attempt("desktop", "start Explorer (the desktop shell) and sign in to a desktop session; "
                           "a desktop replaced by another shell cannot be animated", chain))
    if checks[-1].verdict == MISSING:
        lacking = _NOT_IMPLEMENTED.search(checks[-1].found)
        if lacking:
            checks[-1] = Check("desktop", MISSING, f"the Shell's desktop view was reached but does not implement "
                               f"{lacking.group(1)} (E_NOTIMPL): {checks[-1].found}",
                               "icons are listed and moved through Windows' own Explorer; a Shell that lacks its "
                               "calls (such as Wine's) cannot have its icons animated")
        # Without the desktop's icons, what can still be told: the device and
        # composition the worker made, and the shader compiler.
        checks.extend(device_facts())
        checks.append(compiler_check())
        return checks, facts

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

    try:
        listed = ctl.list_icons()
    except t.TandrilError:
        listed = []  # Explorer went away since the desktop check: the checks that need an icon say so
    icon = listed[0] if listed else None

    def device() -> Check:
        if icon is None:
            return Check("Direct3D", NOTE, "not tried: the desktop has no icon to draw", "put one icon on the desktop")
        with ctl.prepare_scene(t.Canvas(64, 48), [t.IconAnimationSpec(icon.id, (0, 0), t.Duration.fixed(0.1),
                                                                      t.Curve.linear())],
                               [(icon.id, (0, 0))]) as scene:
            frame = scene.render_at(0.0)
        level = f" at feature level {facts['feature_level']}" if facts and facts["feature_level"] else ""
        adapter = f" on {facts['adapter']}" if facts and facts["adapter"] else ""
        return Check("Direct3D", OK, f"a Direct3D 11 device{level}{adapter} drew an off-screen frame "
                     f"({frame.width}x{frame.height})")

    if no_device:
        checks.append(no_device)
    else:
        checks.append(_attempt("Direct3D", device_todo, device))
    if facts is not None:
        checks.append(composition_check(facts))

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
        if facts is not None and not facts["composition"]:
            # The run falls back to moving the icons at once.
            return Check("overlay run", MISSING, f"a one-second run on {icon.display_name!r} ended where it "
                         f"began, {before}, but without the overlay: with no composition its icons move at once",
                         "see the composition check")
        return Check("overlay run", OK, f"a one-second run on {icon.display_name!r} ended where it began, {before}")

    checks.append(_attempt("overlay run", "run again with TDR_LOG=debug and report what it prints", overlay))
    return checks, facts


def print_checks(out: Any, checks: list[Check]) -> None:
    width = max(len(c.name) for c in checks)
    for c in checks:
        out.result(f"{c.verdict:<7} {c.name:<{width}}  {c.found}")
        if c.todo:
            out.result(f"{'':<7} {'':<{width}}  to do: {c.todo}")


def cmd_doctor(s: Any) -> int:
    checks, facts = run_checks(s.ctl, s.desk is not None)
    missing = any(c.verdict == MISSING for c in checks)
    if not getattr(s.args, "bench", False):
        if s.args.json:
            s.out.json([c.to_dict() for c in checks])
        else:
            print_checks(s.out, checks)
        return 1 if missing else 0

    from . import _bench_cli

    if not s.args.json:
        print_checks(s.out, checks)
    # Ctrl-C stops the scenes between frames: no record is printed.
    record = _bench_cli.record(s.args.frames, lambda name: s.out.progress(f"doctor: bench: {name}"), s.signals.check)
    native = None if s.desk is not None else native_record(s, facts["adapter"] if facts else None)
    if s.args.json:
        s.out.json({"checks": [c.to_dict() for c in checks], "bench": record, "native": native})
    else:
        s.out.result("")
        s.out.result(_bench_cli.record_table(record))
        if native is not None:
            s.out.result("")
            s.out.result("on this desktop:")
            s.out.result(_bench_cli.table([_bench_cli.Result(**r) for r in native["results"]],
                                          {**record["machine"], "device": native["device"]}))
    bad = missing or _bench_cli.failed(record) or (native is not None and _bench_cli.failed(native))
    return 1 if bad else 0


def native_record(s: Any, adapter: str | None) -> dict[str, Any]:
    """The scenes on the desktop the doctor checked, on its own Direct3D
    device and overlay, with the device's adapter."""
    from . import _bench_cli

    results = _bench_cli.native_scenes(s.ctl, s.args.frames,
                                       lambda name: s.out.progress(f"doctor: bench: this desktop: {name}"),
                                       s.signals.check)
    return {"device": adapter, "results": [asdict(r) for r in results]}
