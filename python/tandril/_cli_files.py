"""Files of the command line: the state file that keeps a virtual desktop
between commands, the layout files of ``save`` and ``restore``, and writing
either without ever leaving half a file.

A state file is locked for the whole command (shared for commands that only
read, exclusive for those that change the desktop), so that commands run at
the same time on one file take turns. It is replaced by writing a uniquely
named file beside it and renaming that over it: readers see the old or the
new file, never a mix, and the lock is taken again by whoever waits on the
replaced file.
"""

from __future__ import annotations

import errno
import json
import os
import stat
import tempfile
import time
from typing import Any, Callable

try:
    import fcntl
except ImportError:  # Windows: no POSIX file locks
    fcntl = None  # type: ignore[assignment]

# Reading a file never waits on a pipe nor takes a terminal, and reads its
# bytes as they are: the flags a system lacks (Windows has none of the first
# three; only it has O_BINARY) are left out.
_READ_FLAGS = os.O_RDONLY
for _name in ("O_NONBLOCK", "O_NOCTTY", "O_CLOEXEC", "O_BINARY"):
    _READ_FLAGS |= getattr(os, _name, 0)

FAILURE = 1
USAGE = 2


class CliError(Exception):
    """A failure reported to the user as one line, with the exit status."""

    def __init__(self, message: str, status: int = FAILURE) -> None:
        super().__init__(message)
        self.message = message
        self.status = status


class Interrupted(Exception):
    """Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) arrived while the command could
    stop safely."""


def describe_os_error(err: OSError, path: str, doing: str) -> str:
    """One line naming the path the user typed, not a temporary one."""
    if err.errno == errno.ENOENT:
        if os.path.islink(path):
            return f"cannot {doing} {path}: it is a symbolic link to a missing file"
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):
            return f"cannot {doing} {path}: the folder {folder} does not exist"
        return f"cannot {doing} {path}: no such file"
    if err.errno in (errno.EACCES, errno.EPERM):
        return f"cannot {doing} {path}: permission denied"
    if err.errno == errno.EISDIR:
        return f"cannot {doing} {path}: it is a folder"
    if err.errno == errno.ENOTDIR:
        return f"cannot {doing} {path}: a part of the path is not a folder"
    return f"cannot {doing} {path}: {err.strerror or err}"


def same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def kind_of(mode: int) -> str:
    """What a file that is not a regular one is, for a message."""
    for test, kind in ((stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a pipe"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "not a regular file"


def refuse_special(st: os.stat_result, path: str, doing: str, error: type[Exception] = CliError) -> None:
    """Only regular files are read or replaced: a device, a pipe or a socket
    named where a file is expected is refused, never opened for writing nor
    renamed over."""
    if stat.S_ISDIR(st.st_mode):
        raise error(f"cannot {doing} {path}: it is a folder")
    if not stat.S_ISREG(st.st_mode):
        raise error(f"cannot {doing} {path}: it is {kind_of(st.st_mode)}, not a regular file")


def read_only(st: os.stat_result, path: str) -> bool:
    # No write bit refuses even a superuser, who could write anyway.
    return not st.st_mode & 0o222 or not os.access(path, os.W_OK)


def check_target(path: str, what: str) -> os.stat_result | None:
    """Refuse a path that writing `what` through a rename would harm: a
    device, pipe, socket or folder, a symbolic link to a missing file, a
    read-only file. Returns the file's status, or None for a new path."""
    try:
        os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise CliError(describe_os_error(e, path, what)) from None
    try:
        st = os.stat(path)
    except OSError as e:
        raise CliError(describe_os_error(e, path, what)) from None
    refuse_special(st, path, what)
    if read_only(st, path):
        raise CliError(f"cannot {what} {path}: it is read-only; nothing was written")
    return st


def write_text_atomically(path: str, text: str, what: str = "write") -> None:
    """Write `text` to `path` through a unique temporary file in the same
    folder, renamed over the target, which must be a regular file or a new
    path (`check_target`). A symlink keeps pointing where it did (the file it
    names is replaced) and an existing file keeps its mode and, where
    allowed, its owner."""
    old = check_target(path, what)
    real = os.path.realpath(path)
    folder = os.path.dirname(real) or "."
    try:
        fd, tmp = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(real)}.", suffix=".tmp")
    except OSError as e:
        raise CliError(describe_os_error(e, path, what)) from None
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            _set_mode(f.fileno(), old)
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        # The path may have changed while the file was written.
        check_target(path, what)
        os.replace(tmp, real)
    except OSError as e:
        _unlink_quietly(tmp)
        raise CliError(describe_os_error(e, path, what)) from None
    except BaseException:
        _unlink_quietly(tmp)
        raise
    _sync_folder(folder)


def _set_mode(fd: int, old: os.stat_result | None) -> None:
    """The mode (and, where allowed, the owner) of the file replaced, or the
    umask's mode for a new one. Windows has neither call before Python 3.13
    (a file there is read-only or not, which a new file is not)."""
    if not hasattr(os, "fchmod"):
        return
    if old is not None:
        os.fchmod(fd, stat.S_IMODE(old.st_mode))
        try:
            os.fchown(fd, old.st_uid, old.st_gid)
        except OSError:
            pass
    else:
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)


def _unlink_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def _sync_folder(folder: str) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def dump_json(data: Any) -> str:
    return json.dumps(data, indent=2, ensure_ascii=False) + "\n"


def read_json(path: str, kind: str, error: type[Exception] = CliError) -> Any:
    """The JSON document in `path`; every way of failing is a one-line
    `error` naming the file."""
    data = read_regular(path, f"read the {kind}", error)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise error(f"{kind} {path} is not a text file") from None
    return parse_json(text, path, kind, error)


def open_regular(path: str, doing: str, error: type[Exception] = CliError) -> int:
    """A descriptor of the regular file at `path`, open for reading. What
    the path is gets checked before it is opened, and the open does not
    wait: a pipe without a writer or a device is refused at once."""
    try:
        refuse_special(os.stat(path), path, doing, error)
        fd = os.open(path, _READ_FLAGS)
    except OSError as e:
        raise error(describe_os_error(e, path, doing)) from None
    try:
        refuse_special(os.fstat(fd), path, doing, error)  # swapped in since it was checked
    except BaseException:
        os.close(fd)
        raise
    return fd


def read_all(fd: int) -> bytes:
    chunks = []
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def read_regular(path: str, doing: str, error: type[Exception] = CliError) -> bytes:
    fd = open_regular(path, doing, error)
    try:
        return read_all(fd)
    except OSError as e:
        raise error(describe_os_error(e, path, doing)) from None
    finally:
        os.close(fd)


def parse_json(text: str, path: str, kind: str, error: type[Exception] = CliError) -> Any:
    if not text.strip():
        raise error(f"{kind} {path} is empty")
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise error(f"{kind} {path} is not valid JSON (line {e.lineno}, column {e.colno}: {e.msg})") from None
    except RecursionError:
        raise error(f"{kind} {path} is nested too deeply to be read") from None
    except ValueError:  # a number of thousands of digits
        raise error(f"{kind} {path} holds a number too long to read") from None


# ---- the state file ---------------------------------------------------------------


class StateFile:
    """A state file held locked for one command.

    `text` is the file's content when the command began (None when there was
    no file). `write(text)` replaces the file if the text differs.
    """

    def __init__(self, path: str, exclusive: bool, initial: Callable[[], str],
                 interrupted: Callable[[], bool], waiting: Callable[[str], None]) -> None:
        self.path = path
        self.real = os.path.realpath(path)
        self.exclusive = exclusive
        self._initial = initial
        self._interrupted = interrupted
        self._waiting = waiting
        self.fd: int | None = None
        self.text: str | None = None

    def __enter__(self) -> "StateFile":
        try:
            self._open_locked()
            if self.exclusive:
                self._check_writable()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)  # releases the lock
            self.fd = None

    def _open_locked(self) -> None:
        while True:
            if not os.path.exists(self.path):
                if os.path.islink(self.path):
                    raise CliError(f"cannot open the state file {self.path}: it is a symbolic link to a "
                                   "missing file")
                if not self.exclusive:
                    return  # nothing to read and nothing will be written
                self._create()
                continue
            fd = open_regular(self.path, "open the state file")
            try:
                self._lock(fd)
                held, now = os.fstat(fd), _stat_or_none(self.real)
            except BaseException:
                os.close(fd)
                raise
            if now is None or (held.st_dev, held.st_ino) != (now.st_dev, now.st_ino):
                # Replaced (or removed) while we waited: lock the new one.
                os.close(fd)
                continue
            self.fd = fd
            self.text = self._read(fd)
            return

    def _lock(self, fd: int) -> None:
        if fcntl is None:
            raise CliError(f"cannot lock the state file {self.path}: state files need POSIX file locks, which "
                           "this system lacks; run the command without --state")
        mode = fcntl.LOCK_EX if self.exclusive else fcntl.LOCK_SH
        told = False
        start = time.monotonic()
        while True:
            try:
                fcntl.flock(fd, mode | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                pass
            if self._interrupted():
                raise Interrupted()
            if not told and time.monotonic() - start > 1.0:
                self._waiting(f"waiting for another tandril command to finish with {self.path}")
                told = True
            time.sleep(0.02)

    def _read(self, fd: int) -> str:
        try:
            return read_all(fd).decode("utf-8")
        except UnicodeDecodeError:
            raise CliError(f"state file {self.path} is not a text file") from None

    def _create(self) -> None:
        """Put a complete state file where there was none. Linking a finished
        temporary file into place never shows an empty file to a command
        running at the same time, and loses to whoever created one first."""
        folder = os.path.dirname(self.real) or "."
        try:
            fd, tmp = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(self.real)}.", suffix=".tmp")
        except OSError as e:
            raise CliError(describe_os_error(e, self.path, "create the state file")) from None
        try:
            _set_mode(fd, None)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(self._initial())
                f.flush()
                os.fsync(f.fileno())
            try:
                os.link(tmp, self.real)
            except FileExistsError:
                pass
        except OSError as e:
            raise CliError(describe_os_error(e, self.path, "create the state file")) from None
        finally:
            _unlink_quietly(tmp)

    def _check_writable(self) -> None:
        folder = os.path.dirname(self.real) or "."
        if read_only(os.stat(self.real), self.real):
            raise CliError(f"state file {self.path} is read-only; nothing was changed")
        if not os.access(folder, os.W_OK | os.X_OK):
            raise CliError(f"cannot replace the state file {self.path}: its folder {folder} is not writable; "
                           "nothing was changed")

    def write(self, text: str) -> bool:
        """Replace the file with `text`; False when nothing changed."""
        if text == self.text:
            return False
        if not self.exclusive:
            raise RuntimeError("the state file is locked for reading only")
        write_text_atomically(self.path, text, "write the state file")
        self.text = text
        return True


def _stat_or_none(path: str) -> os.stat_result | None:
    try:
        return os.stat(path)
    except FileNotFoundError:
        return None
