"""Receives the native library's diagnostics.

``emit`` is called once per event that passes the filter set with
``tandril.init_logging``, possibly from the animation worker thread. Events go
to loguru when it is installed, otherwise to the standard ``logging`` module
under a logger named after the event's target (``tdr_core::engine`` becomes
``tdr_core.engine``).
"""

from __future__ import annotations

import logging
from typing import Optional

try:  # loguru is optional
    from loguru import logger as _loguru
except ImportError:  # pragma: no cover - depends on the environment
    _loguru = None

TRACE = 5
_STD_LEVELS = {
    "TRACE": TRACE,
    "DEBUG": logging.DEBUG,
    "INFO": logging.INFO,
    "WARN": logging.WARNING,
    "ERROR": logging.ERROR,
}
_LOGURU_LEVELS = {
    "TRACE": "TRACE",
    "DEBUG": "DEBUG",
    "INFO": "INFO",
    "WARN": "WARNING",
    "ERROR": "ERROR",
}

if logging.getLevelName(TRACE) != "TRACE":
    logging.addLevelName(TRACE, "TRACE")


def _text(message: str, scope: str, extras: dict[str, str]) -> str:
    parts = [message] if message else []
    parts.extend(f"{k}={v}" for k, v in extras.items())
    text = " ".join(parts)
    return f"[{scope}] {text}" if scope else text


def _emit_loguru(level, target, message, scope, file, line, extras) -> None:
    def patch(record):
        record["name"] = target
        if line is not None:
            record["line"] = line

    _loguru.patch(patch).bind(target=target, scope=scope, file=file, fields=extras).log(
        _LOGURU_LEVELS.get(level, level), _text(message, scope, extras)
    )


def _emit_std(level, target, message, scope, file, line, extras) -> None:
    log = logging.getLogger(target.replace("::", "."))
    levelno = _STD_LEVELS.get(level, logging.INFO)
    if not log.isEnabledFor(levelno):
        return
    record = log.makeRecord(
        log.name,
        levelno,
        file or "",
        line or 0,
        _text(message, scope, extras),
        (),
        None,
        extra={"tdr_target": target, "tdr_scope": scope, "tdr_fields": dict(extras)},
    )
    log.handle(record)


def emit(
    *,
    level: str,
    target: str,
    message: str,
    scope: str,
    file: Optional[str],
    line: Optional[int],
    extras: dict[str, str],
) -> None:
    """Forward one diagnostic event to loguru, or to ``logging`` without it."""
    if _loguru is not None:
        _emit_loguru(level, target, message, scope, file, line, extras)
    else:
        _emit_std(level, target, message, scope, file, line, extras)
