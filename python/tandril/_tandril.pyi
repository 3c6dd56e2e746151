"""Type stubs for the native core of tandril."""

from typing import Callable, Final, Literal, Mapping, Optional, Sequence, SupportsFloat, SupportsIndex, final

from ._enums import (
    BuiltinShader,
    CurveKind,
    DurationKind,
    FolderFlagOpKind,
    KeyframeInterp,
    LogTarget,
    ShaderPipeline,
)

__version__: Final[str]
__author__: Final[str]

_Point = tuple[int, int] | list[int] | Sequence[int]
_Float = SupportsFloat | SupportsIndex

class TandrilError(Exception): ...
class IconNotFound(TandrilError): ...
class InvalidCurve(TandrilError): ...
class InvalidDuration(TandrilError): ...
class UnsupportedPlatform(TandrilError): ...
class BackendUnavailable(TandrilError): ...
class AnimationBusy(TandrilError): ...
class WorkerCrashed(TandrilError): ...
class ComError(TandrilError): ...
class InvalidEffect(TandrilError): ...
class InvalidGrid(TandrilError): ...

@final
class Curve:
    """Animation curve."""

    @classmethod
    def linear(cls) -> Curve: ...
    @classmethod
    def ease_in(cls) -> Curve: ...
    @classmethod
    def ease_out(cls) -> Curve: ...
    @classmethod
    def ease_in_out(cls) -> Curve: ...
    @classmethod
    def quad_in(cls) -> Curve: ...
    @classmethod
    def quad_out(cls) -> Curve: ...
    @classmethod
    def quad_in_out(cls) -> Curve: ...
    @classmethod
    def cubic_in(cls) -> Curve: ...
    @classmethod
    def cubic_out(cls) -> Curve: ...
    @classmethod
    def cubic_in_out(cls) -> Curve: ...
    @classmethod
    def sine_in(cls) -> Curve: ...
    @classmethod
    def sine_out(cls) -> Curve: ...
    @classmethod
    def sine_in_out(cls) -> Curve: ...
    @classmethod
    def cubic_bezier(cls, c1x: _Float, c1y: _Float, c2x: _Float, c2y: _Float) -> Curve: ...
    @classmethod
    def bounce(cls, bounces: SupportsIndex = 3, decay: _Float = 0.5) -> Curve: ...
    @classmethod
    def spring(cls, damping: _Float = 0.5, stiffness: _Float = 180.0, mass: _Float = 1.0) -> Curve: ...
    @classmethod
    def elastic(cls, period: _Float = 0.3, amplitude: _Float = 1.0) -> Curve: ...
    @classmethod
    def overshoot(cls, strength: _Float = 1.7) -> Curve: ...
    @classmethod
    def keyframes(
        cls,
        keys: list[tuple[_Float, _Float] | list[_Float] | Mapping[str, _Float]],
        interp: KeyframeInterp | str = "linear",
    ) -> Curve: ...
    @classmethod
    def from_function(
        cls,
        f: Callable[[float], _Float],
        samples: SupportsIndex = 64,
        interp: KeyframeInterp | str = "linear",
    ) -> Curve: ...
    @classmethod
    def from_motion_function(
        cls,
        f: Callable[[MotionContext, float], _Float],
        origin: _Point,
        target: _Point,
        duration_seconds: _Float,
        params: Optional[Mapping[str, _Float]] = None,
        samples: SupportsIndex = 64,
        interp: KeyframeInterp | str = "linear",
    ) -> Curve: ...
    def eval(self, t: _Float) -> float: ...
    @property
    def kind(self) -> CurveKind: ...

@final
class MotionContext:
    """Read-only view of the motion metadata handed to a sampler."""

    @property
    def origin(self) -> tuple[int, int]: ...
    @property
    def target(self) -> tuple[int, int]: ...
    @property
    def duration_seconds(self) -> float: ...
    @property
    def distance_px(self) -> float: ...
    @property
    def params(self) -> dict[str, float]: ...
    def param(self, key: str, default: Optional[_Float] = None) -> Optional[float]: ...

@final
class Duration:
    """Duration policy for an animation."""

    @classmethod
    def fixed(cls, seconds: _Float) -> Duration: ...
    @classmethod
    def distance(cls, speed_px_per_sec: _Float) -> Duration: ...
    @classmethod
    def distance_clamped(
        cls, speed_px_per_sec: _Float, min_seconds: _Float, max_seconds: _Float
    ) -> Duration: ...
    @property
    def kind(self) -> DurationKind: ...

@final
class AnimationPreset:
    """Platform-independent movement, strength envelope and duration values."""

    def __init__(
        self,
        *,
        movement: Optional[Curve] = None,
        envelope: Optional[Curve] = None,
        duration: Optional[Duration] = None,
    ) -> None: ...
    @classmethod
    def builtin(cls, name: str) -> AnimationPreset: ...
    @property
    def movement(self) -> Curve: ...
    @property
    def envelope(self) -> Curve: ...
    @property
    def duration(self) -> Duration: ...

@final
class FolderFlagOp:
    """Folder-flag mutation mode used in AnimationOptions.before_flags / after_flags."""

    @classmethod
    def set(cls, flags: SupportsIndex) -> FolderFlagOp: ...
    @classmethod
    def exactly(cls, flags: SupportsIndex) -> FolderFlagOp: ...
    @property
    def flags(self) -> int: ...
    @property
    def kind(self) -> FolderFlagOpKind: ...

@final
class EffectParameter:
    """A named, typed parameter of a procedural effect."""

    def __init__(
        self,
        name: str,
        default: _Float,
        *,
        min: _Float,
        max: _Float,
        kind: Literal["float", "integer", "boolean"] | str = "float",
    ) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def default(self) -> float: ...
    @property
    def min(self) -> float: ...
    @property
    def max(self) -> float: ...
    @property
    def kind(self) -> str: ...

@final
class RenderTarget:
    """An intermediate render target of a procedural effect."""

    def __init__(self, width: SupportsIndex, height: SupportsIndex) -> None: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...

@final
class RenderPass:
    """One draw of a procedural effect."""

    def __init__(
        self,
        *,
        vertex: Optional[str] = None,
        pixel: Optional[str] = None,
        vertices: SupportsIndex = 6,
        count_parameter: Optional[str] = None,
        multiplier: SupportsIndex = 0,
        topology: Literal["triangles", "triangle-strip", "lines"] | str = "triangles",
        inputs: Optional[Sequence[SupportsIndex]] = None,
        output: Optional[SupportsIndex] = None,
        blend: Literal["over", "add", "replace"] | str = "over",
    ) -> None: ...
    @property
    def vertex(self) -> Optional[str]: ...
    @property
    def pixel(self) -> Optional[str]: ...
    @property
    def vertices(self) -> int: ...
    @property
    def count_parameter(self) -> Optional[str]: ...
    @property
    def multiplier(self) -> int: ...
    @property
    def topology(self) -> str: ...
    @property
    def inputs(self) -> list[int]: ...
    @property
    def output(self) -> Optional[int]: ...
    @property
    def blend(self) -> str: ...

@final
class ProceduralSource:
    """The render graph of a procedural effect."""

    def __init__(
        self,
        passes: Sequence[RenderPass],
        *,
        parameters: Optional[Sequence[EffectParameter]] = None,
        targets: Optional[Sequence[RenderTarget]] = None,
        body_artwork: bool = False,
        label_artwork: bool = False,
    ) -> None: ...
    @property
    def passes(self) -> list[RenderPass]: ...
    @property
    def parameters(self) -> list[EffectParameter]: ...
    @property
    def targets(self) -> list[RenderTarget]: ...
    @property
    def body_artwork(self) -> bool: ...
    @property
    def label_artwork(self) -> bool: ...

@final
class ShaderSource:
    """Uncompiled HLSL of an effect."""

    def __init__(
        self,
        pixel: Optional[str] = None,
        *,
        vertex: Optional[str] = None,
        pipeline: ShaderPipeline | str = "sprite",
        execution: Optional[ProceduralSource] = None,
    ) -> None: ...
    @classmethod
    def builtin(cls, name: BuiltinShader | str) -> ShaderSource: ...
    @property
    def pixel(self) -> Optional[str]: ...
    @property
    def vertex(self) -> Optional[str]: ...
    @property
    def pipeline(self) -> ShaderPipeline: ...
    @property
    def execution(self) -> Optional[ProceduralSource]: ...

@final
class Shader:
    """A compiled effect shader."""

    @classmethod
    def compile(cls, source: ShaderSource | str) -> Shader: ...
    @property
    def bytecode_size(self) -> int: ...

@final
class Effect:
    """A compiled shader with the values of one use."""

    def __init__(
        self,
        shader: Shader,
        *,
        params: Optional[tuple[_Float, _Float, _Float, _Float]] = None,
        parameters: Optional[Mapping[str, _Float]] = None,
        envelope: Optional[Curve] = None,
        padding_px: SupportsIndex = 16,
        seed: _Float = 0.0,
    ) -> None: ...
    @property
    def params(self) -> tuple[float, float, float, float]: ...
    @property
    def padding_px(self) -> int: ...
    @property
    def parameters(self) -> dict[str, float]: ...

# Members compare equal to their integer values and are not hashable.
@final
class StopMode:
    LeaveInPlace: Final[StopMode]
    TeleportToTarget: Final[StopMode]
    def __int__(self) -> int: ...
    __hash__: None  # type: ignore[assignment]

@final
class TimelineState:
    Paused: Final[TimelineState]
    Playing: Final[TimelineState]
    Closed: Final[TimelineState]
    def __int__(self) -> int: ...
    __hash__: None  # type: ignore[assignment]

@final
class PlaybackOutcome:
    Reached: Final[PlaybackOutcome]
    Interrupted: Final[PlaybackOutcome]
    Closed: Final[PlaybackOutcome]
    def __int__(self) -> int: ...
    __hash__: None  # type: ignore[assignment]

@final
class TimelineCloseMode:
    RestoreOrigins: Final[TimelineCloseMode]
    LeaveInPlace: Final[TimelineCloseMode]
    TeleportToTarget: Final[TimelineCloseMode]
    def __int__(self) -> int: ...
    __hash__: None  # type: ignore[assignment]

def init_logging(level: Optional[str] = None, target: LogTarget | str = "loguru") -> bool:
    """Route this library's diagnostics somewhere useful."""

def _folder_flag_catalog() -> list[tuple[int, str, str, str]]: ...
def _builtin_shader_catalog() -> list[tuple[str, str]]: ...
def _emit_event(
    level: str,
    target: str,
    message: str,
    fields: Optional[Mapping[str, str]] = None,
    spans: Optional[Sequence[str]] = None,
    native_thread: bool = False,
) -> None: ...
def _raise_core_error(kind: str, detail: str = "", hresult: int = 0, /) -> None: ...
