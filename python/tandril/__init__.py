"""tandril: animate the icons of the Windows desktop.

The native core lives in ``tandril._tandril``; everything it offers is
re-exported here. Diagnostics are routed to loguru (or the ``logging``
module) at import; call ``init_logging`` to change the level or the sink.
"""

from __future__ import annotations

import atexit

from . import _enums, _tandril  # noqa: F401
from ._enums import (
    BuiltinShader as BuiltinShader,
    CurveKind as CurveKind,
    DurationKind as DurationKind,
    FinishReasonKind as FinishReasonKind,
    FolderFlagOpKind as FolderFlagOpKind,
    KeyframeInterp as KeyframeInterp,
    LogTarget as LogTarget,
    ShaderPipeline as ShaderPipeline,
)
from ._image import SnapshotFrame as SnapshotFrame
from ._image import to_image as to_image
from ._layout import LayoutError as LayoutError
from ._layout import RestorePlan as RestorePlan
from ._layout import restore_layout as restore_layout
from ._layout import save_layout as save_layout
from ._tandril import (
    AnimationBusy as AnimationBusy,
    AnimationHandle as AnimationHandle,
    AnimationOptions as AnimationOptions,
    AnimationPreset as AnimationPreset,
    BackendUnavailable as BackendUnavailable,
    Canvas as Canvas,
    CapturedFrame as CapturedFrame,
    ComError as ComError,
    Curve as Curve,
    DesktopController as DesktopController,
    DesktopInfo as DesktopInfo,
    Duration as Duration,
    Effect as Effect,
    EffectParameter as EffectParameter,
    FinalCommitOutcome as FinalCommitOutcome,
    FinishReason as FinishReason,
    FolderFlagOp as FolderFlagOp,
    IconAnimationSpec as IconAnimationSpec,
    IconAnimationState as IconAnimationState,
    IconGrid as IconGrid,
    IconNotFound as IconNotFound,
    IconSnapshot as IconSnapshot,
    InvalidCurve as InvalidCurve,
    InvalidDuration as InvalidDuration,
    InvalidEffect as InvalidEffect,
    InvalidGrid as InvalidGrid,
    MonitorInfo as MonitorInfo,
    MotionContext as MotionContext,
    PlaybackHandle as PlaybackHandle,
    PlaybackOutcome as PlaybackOutcome,
    PreparedAnimation as PreparedAnimation,
    ProceduralSource as ProceduralSource,
    Rect as Rect,
    RenderPass as RenderPass,
    RenderSession as RenderSession,
    RenderTarget as RenderTarget,
    Shader as Shader,
    ShaderSource as ShaderSource,
    StartContext as StartContext,
    StopMode as StopMode,
    TandrilError as TandrilError,
    TickContext as TickContext,
    TimelineCloseMode as TimelineCloseMode,
    TimelineSession as TimelineSession,
    TimelineState as TimelineState,
    UnsupportedPlatform as UnsupportedPlatform,
    WorkerCrashed as WorkerCrashed,
)
from ._tandril import __version__ as __version__
from ._tandril import _builtin_shader_catalog, _folder_flag_catalog  # noqa: F401
from ._tandril import init_logging as init_logging

# Written out, not computed, so that type checkers see what is exported.
__all__ = [
    "AnimationBusy", "AnimationHandle", "AnimationOptions", "AnimationPreset", "BackendUnavailable", "Canvas",
    "CapturedFrame", "ComError", "Curve", "DesktopController", "DesktopInfo", "Duration", "Effect",
    "EffectParameter", "FinalCommitOutcome", "FinishReason", "FolderFlagOp", "IconAnimationSpec",
    "IconAnimationState", "IconGrid", "IconNotFound", "IconSnapshot", "InvalidCurve", "InvalidDuration",
    "InvalidEffect", "InvalidGrid", "MonitorInfo", "MotionContext", "PlaybackHandle", "PlaybackOutcome",
    "PreparedAnimation", "ProceduralSource", "Rect", "RenderPass", "RenderSession", "RenderTarget", "Shader",
    "ShaderSource", "StartContext", "StopMode", "TandrilError", "TickContext", "TimelineCloseMode",
    "TimelineSession", "TimelineState", "UnsupportedPlatform", "WorkerCrashed", "init_logging", "BuiltinShader",
    "CurveKind", "DurationKind", "FinishReasonKind", "FolderFlagOpKind", "KeyframeInterp", "LogTarget",
    "ShaderPipeline", "SnapshotFrame", "to_image", "LayoutError", "RestorePlan", "restore_layout", "save_layout",
]

try:
    from ._tandril import VirtualDesktop as VirtualDesktop
except ImportError:  # a Windows build without the virtual platform's libraries
    pass
else:
    __all__ += ["VirtualDesktop"]

init_logging()
# Workers end (and finish any run, restoring the desktop) while the
# interpreter can still serve their last callbacks and log events.
atexit.register(_tandril._shutdown_controllers)
