"""String-valued enumerations of tandril.

Every member is also a ``str`` equal to its value, so it can be passed
wherever the library accepts a string and compared with plain strings.
"""

from __future__ import annotations

from enum import StrEnum

class CurveKind(StrEnum):
    """How a curve is represented."""

    Builtin = "builtin"
    Keyframe = "keyframe"


class DurationKind(StrEnum):
    """How a duration policy is represented."""

    Fixed = "fixed"
    Distance = "distance"


class ShaderPipeline(StrEnum):
    """The render pipeline an effect's shader runs in."""

    Sprite = "sprite"
    Particles = "particles"
    Procedural = "procedural"


class FinishReasonKind(StrEnum):
    """How an animation ended."""

    Completed = "completed"
    Stopped = "stopped"
    Error = "error"


class FolderFlagOpKind(StrEnum):
    """How a folder-flag operation changes the flag word."""

    Set = "set"
    Exactly = "exactly"


class KeyframeInterp(StrEnum):
    """Interpolation between keyframes."""

    Linear = "linear"
    Step = "step"
    SmoothStep = "smoothstep"


class BuiltinShader(StrEnum):
    """Names of the built-in shader effects."""

    Identity = "identity"
    Glitch = "glitch"
    ParticleVortex = "particle-vortex"
    DustTransfer = "dust-transfer"
    SilkFlow = "silk-flow"


class LogTarget(StrEnum):
    """Where the library's diagnostics go."""

    Loguru = "loguru"
    Stderr = "stderr"


__all__ = [
    "BuiltinShader",
    "CurveKind",
    "DurationKind",
    "FinishReasonKind",
    "FolderFlagOpKind",
    "KeyframeInterp",
    "LogTarget",
    "ShaderPipeline",
]
