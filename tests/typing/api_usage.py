"""Every public name of tandril, used as a program would use it: checked by
`mypy --strict` and pyright (scripts/typecheck.sh) and run by the tests on
a virtual desktop, so that the stubs say what the package does."""

from __future__ import annotations

import tempfile
from pathlib import Path

import tandril
from tandril import (
    AnimationBusy,
    AnimationHandle,
    AnimationOptions,
    AnimationPreset,
    BackendUnavailable,
    BuiltinShader,
    Canvas,
    CapturedFrame,
    ComError,
    Curve,
    CurveKind,
    DesktopController,
    DesktopInfo,
    Duration,
    DurationKind,
    Effect,
    EffectParameter,
    FinalCommitOutcome,
    FinishReason,
    FinishReasonKind,
    FolderFlagOp,
    FolderFlagOpKind,
    IconAnimationSpec,
    IconAnimationState,
    IconGrid,
    IconNotFound,
    IconSnapshot,
    InvalidCurve,
    InvalidDuration,
    InvalidEffect,
    InvalidGrid,
    KeyframeInterp,
    LayoutError,
    LogTarget,
    MonitorInfo,
    MotionContext,
    PlaybackHandle,
    PlaybackOutcome,
    PreparedAnimation,
    ProceduralSource,
    Rect,
    RenderPass,
    RenderSession,
    RenderTarget,
    RestorePlan,
    Shader,
    ShaderPipeline,
    ShaderSource,
    SnapshotFrame,
    StartContext,
    StopMode,
    TandrilError,
    TickContext,
    TimelineCloseMode,
    TimelineSession,
    TimelineState,
    UnsupportedPlatform,
    VirtualDesktop,
    WorkerCrashed,
    init_logging,
    restore_layout,
    save_layout,
    to_image,
)

ERRORS: list[type[TandrilError]] = [AnimationBusy, BackendUnavailable, ComError, IconNotFound, InvalidCurve,
                                    InvalidDuration, InvalidEffect, InvalidGrid, UnsupportedPlatform, WorkerCrashed,
                                    LayoutError]


def curves() -> list[float]:
    def lift(t: float) -> float:
        return t * t

    def towards(ctx: MotionContext, t: float) -> float:
        return t * (ctx.param("pull", 1.0) or 1.0) + 0 * ctx.distance_px

    made = [Curve.linear(), Curve.bounce(bounces=2), Curve.cubic_bezier(0.2, 0, 0.8, 1),
            Curve.keyframes([(0.0, 0.0), (1.0, 1.0)], interp=KeyframeInterp.SmoothStep),
            Curve.from_function(lift, samples=16),
            Curve.from_motion_function(towards, (0, 0), (100, 0), 1.0, params={"pull": 1.0})]
    kinds: list[CurveKind] = [c.kind for c in made]
    assert CurveKind.Builtin in kinds
    return [c.eval(0.5) for c in made]


def durations_and_presets() -> AnimationPreset:
    kinds: set[DurationKind] = {Duration.fixed(0.2).kind, Duration.distance(800).kind,
                                Duration.distance_clamped(800, 0.1, 1.0).kind}
    assert DurationKind.Fixed in kinds
    return AnimationPreset(movement=Curve.ease_out(), duration=Duration.fixed(0.1))


def effects() -> list[Effect]:
    procedural = ProceduralSource(
        [RenderPass(pixel="float4 main(float4 p : SV_Position) : SV_Target { return 0; }", output=0),
         RenderPass(inputs=[0])],
        parameters=[EffectParameter("amount", 0.5, min=0.0, max=1.0)], targets=[RenderTarget(64, 64)])
    sources = [ShaderSource.builtin(BuiltinShader.Glitch), ShaderSource(pipeline=ShaderPipeline.Procedural,
                                                                        execution=procedural)]
    shaders: list[Shader] = [Shader.compile(sources[0])]
    assert shaders[0].bytecode_size > 0 and sources[1].execution is not None
    return [Effect(s, seed=1.0) for s in shaders]


def options() -> AnimationOptions:
    op = FolderFlagOp.set(0x1)
    kind: FolderFlagOpKind = op.kind
    assert kind == FolderFlagOpKind.Set and FolderFlagOp.exactly(0).flags == 0
    return AnimationOptions(tick_hz=60, before_flags=None, snap_to_grid=False)


def look(ctl: DesktopController) -> tuple[list[IconSnapshot], DesktopInfo]:
    info = ctl.desktop_info()
    monitors: list[MonitorInfo] = ctl.list_monitors()
    grids: list[IconGrid] = info.grids
    area: Rect = monitors[0].work_area
    assert area.contains((area.left, area.top)) and grids[0].capacity > 0
    assert ctl.monitor_for_point((area.left, area.top)) is not None
    return ctl.list_icons(), info


def animate(ctl: DesktopController, icons: list[IconSnapshot]) -> FinishReason:
    spec = IconAnimationSpec(icons[0].id, (300, 300), Duration.fixed(0.05), Curve.ease_in_out())
    handle: AnimationHandle = ctl.animate([spec], options())
    started: list[StartContext] = []
    ticks: list[TickContext] = []
    handle.on_start(started.append)
    handle.on_tick(ticks.append)
    reason = handle.wait()
    kind: FinishReasonKind = reason.kind
    states: list[IconAnimationState] = handle.snapshot()
    commit: FinalCommitOutcome | None = handle.final_commit()
    assert kind == FinishReasonKind.Completed and states and commit is not None
    handle.stop(StopMode.TeleportToTarget)
    return reason


def timeline(ctl: DesktopController, icons: list[IconSnapshot]) -> CapturedFrame:
    spec = IconAnimationSpec(icons[0].id, (400, 300), Duration.fixed(0.2), Curve.linear())
    prepared: PreparedAnimation = ctl.prepare([spec])
    session: TimelineSession = prepared.open_timeline()
    with session:
        frame = session.seek_and_capture(0.5)
        playing: PlaybackHandle = session.play_to(1.0, speed=4.0)
        outcome: PlaybackOutcome = playing.wait()
        state: TimelineState = session.state()
        assert outcome == PlaybackOutcome.Reached and state != TimelineState.Closed
        session.close(TimelineCloseMode.RestoreOrigins)
    return frame


def scene(ctl: DesktopController, icons: list[IconSnapshot]) -> CapturedFrame:
    effect = effects()[0]
    spec = IconAnimationSpec(icons[0].id, (100, 50), Duration.fixed(0.2), Curve.linear(), effect=effect)
    render: RenderSession
    with ctl.prepare_scene(Canvas(160, 120), [spec], [(icons[0].id, (0, 0))]) as render:
        return render.render_at(0.1)


def main() -> None:
    init_logging("warn", LogTarget.Stderr)
    assert tandril.__version__ and all(issubclass(e, TandrilError) for e in ERRORS)
    curves()
    durations_and_presets()
    desk = VirtualDesktop()
    ctl = desk.controller()
    icons, info = look(ctl)
    assert animate(ctl, icons).message is None
    frames = [timeline(ctl, icons), scene(ctl, icons), desk.screen()]
    assert all(f.width > 0 for f in frames) and to_image(frames[1]).size == (160, 120)
    snapshot = ctl.render_overlay_snapshot(160, 120, 1.0, [(icons[0].id, (0, 0))])
    view = SnapshotFrame(snapshot)
    assert snapshot["width"] == view.width == 160 and view.stride == 640 and view.geometry
    assert repr(view) == "SnapshotFrame(160x120, 1 icon)" and to_image(view).size == (160, 120)
    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "layout.json")
        layout = save_layout(ctl, path)
        plan: RestorePlan = restore_layout(ctl, path, seconds=None)
        assert layout.icons and plan.saved_here and info.monitors


if __name__ == "__main__":
    main()
