"""Effects from HLSL files, as the command line reads them (`--shader`), and
the shader author's guide that `tandril preview --shader-help` prints.

The guide is `shader_format.md` beside this file: the one text the README
and the reference page carry too, so what an author reads is what the
compiler accepts (the tests compile every snippet of it).
"""

from __future__ import annotations

import argparse
import os
import re
import time
from pathlib import Path
from typing import Any, Callable, Sequence

from . import Effect, InvalidEffect, Shader, _cli_files
from ._cli_files import USAGE, CliError

GUIDE_FILE = Path(__file__).with_name("shader_format.md")

# How often --watch looks at the file.
POLL_SECONDS = 0.1


def guide() -> str:
    """The shader author's guide (Markdown)."""
    return GUIDE_FILE.read_text(encoding="utf-8")


class ShaderHelp(argparse.Action):
    """--shader-help: print the guide and exit."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: str | None = None) -> None:
        print(guide(), end="")
        parser.exit(0)


class ShaderFileError(CliError):
    """The shader file does not compile: the compiler's message in the
    file's own terms, on one line (exit status 1); `first` is its first
    error."""

    def __init__(self, lines: list[str]) -> None:
        super().__init__("; ".join(lines))
        self.first = lines[0] if lines else ""


def in_file_terms(message: str, path: str) -> str:
    """A compiler message with the pixel text's name, pixel.hlsl, replaced by
    the file's name as given, line numbers kept."""
    return re.sub(r"(^|\n|invalid effect: )((?:pass \d+, )?)pixel\.hlsl(?=[:(])",
                  lambda m: m.group(1) + m.group(2) + path, message)


def read(path: str) -> str:
    # Checked before it is opened, and opened without waiting: a pipe or a
    # device named as the shader is refused at once, as every file is.
    try:
        data = _cli_files.read_regular(path, "read the shader")
    except CliError as e:
        raise CliError(e.message, USAGE) from None
    try:
        return data.decode("utf-8")
    except ValueError as e:  # not UTF-8 text
        raise CliError(f"the shader {path} is not UTF-8 text: {e}", USAGE) from None


def compile_text(path: str, text: str) -> Effect:
    try:
        return Effect(Shader.compile(text))
    except InvalidEffect as e:
        # The compiler's report may run over several lines: one line here.
        lines = [line.strip() for line in in_file_terms(str(e), path).splitlines() if line.strip()]
        raise ShaderFileError(lines) from None


def effect(path: str) -> Effect:
    """The sprite effect whose pixel function is the file at `path`."""
    return compile_text(path, read(path))


def stamp(path: str) -> tuple[int, int, int, int] | None:
    """What changes when the file is saved (None while it is missing, as
    between an editor's delete and rename)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_mtime_ns, st.st_ctime_ns, st.st_size, st.st_ino


def watch(path: str, render: Callable[[Effect], None], check: Callable[[], None],
          status: Callable[[str], None], error: Callable[[str], None]) -> None:
    """Renders with the file's effect now and after each save, until `check`
    raises (Ctrl-C). A text that does not compile is reported by its first
    error, and the watch goes on."""
    last_text: str | None = None
    last_stamp: tuple[int, int, int, int] | None = None
    first = True
    while True:
        check()
        now = stamp(path)
        if first or (now is not None and now != last_stamp):
            last_stamp = now
            text = read(path) if first else _read_quietly(path)
            first = False
            if text is not None and text != last_text:
                last_text = text
                try:
                    fx = compile_text(path, text)
                except ShaderFileError as e:
                    error(f"tandril: {e.first}")
                else:
                    render(fx)
                status(f"watching {path} for changes (Ctrl-C to stop)")
        time.sleep(POLL_SECONDS)


def _read_quietly(path: str) -> str | None:
    try:
        return read(path)
    except CliError:
        return None  # gone or half written: the next save tells
