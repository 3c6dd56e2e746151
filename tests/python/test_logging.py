import os
import subprocess
import sys
import textwrap
import threading

import pytest

import tandril
import tandril._logging
from tandril import _tandril

emit_event = _tandril._emit_event

# Loads the extension module on its own, so that the package's import-time
# init_logging() has not installed the Python bridge yet.
STANDALONE = textwrap.dedent("""
    import glob, importlib.util, os, sys
    pkg = importlib.util.find_spec("tandril").submodule_search_locations[0]
    path = [p for p in glob.glob(os.path.join(pkg, "_tandril*")) if not p.endswith(".pyi")][0]
    spec = importlib.util.spec_from_file_location("_tandril", path)
    T = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(T)
""")


def run_python(code, env_extra=None, env_drop=()):
    env = {k: v for k, v in os.environ.items() if k not in env_drop and k not in ("TDR_LOG", "NO_COLOR")}
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)


def test_event_fields(events):
    emit_event("WARN", "tdr_core::engine", "tick overran", {"late_ms": "3", "icons": "12"})
    (e,) = events
    assert e["level"] == "WARN" and e["target"] == "tdr_core::engine"
    assert e["message"] == "tick overran"
    assert e["extras"] == {"late_ms": "3", "icons": "12"}
    assert e["scope"] == ""
    assert e["file"].endswith("logging_bridge.cpp") and not os.path.isabs(e["file"])
    assert isinstance(e["line"], int) and e["line"] > 0


def test_spans_become_the_scope(events):
    emit_event("INFO", "tdr_core::engine", "inner", spans=["animation", "tick"])
    emit_event("INFO", "tdr_core::engine", "after")
    assert [e["scope"] for e in events] == ["animation>tick", ""]


def test_events_from_a_native_thread_reach_python(events):
    emit_event("ERROR", "tdr_platform_windows::overlay", "from worker", spans=["run"], native_thread=True)
    assert [(e["message"], e["scope"]) for e in events] == [("from worker", "run")]


@pytest.mark.parametrize("directives,passing", [
    ("warn", {"WARN", "ERROR"}),
    ("INFO", {"INFO", "WARN", "ERROR"}),
    ("trace", {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"}),
    ("off", set()),
    ("error,tdr_core=debug", {"DEBUG", "INFO", "WARN", "ERROR"}),
    ("tdr_core=trace,tdr_core::engine=error", {"ERROR"}),
    ("tdr_platform_windows=trace", set()),
    ("nonsense,info", {"INFO", "WARN", "ERROR"}),
])
def test_filter_directives(events, directives, passing):
    tandril.init_logging(directives)
    for level in ["TRACE", "DEBUG", "INFO", "WARN", "ERROR"]:
        emit_event(level, "tdr_core::engine", level)
    assert {e["message"] for e in events} == passing


def test_tdr_log_is_read_when_no_level_is_given(events, monkeypatch):
    monkeypatch.setenv("TDR_LOG", "tdr_core=trace")
    tandril.init_logging()
    emit_event("TRACE", "tdr_core::engine", "engine trace")
    emit_event("ERROR", "tdr_platform_windows::com", "other target")
    assert [e["message"] for e in events] == ["engine trace"]
    monkeypatch.setenv("TDR_LOG", "error")
    tandril.init_logging("debug")  # an explicit level wins over the variable
    emit_event("DEBUG", "x", "explicit")
    assert events[-1]["message"] == "explicit"


def test_unusable_tdr_log_means_warn(events):
    os.environb[b"TDR_LOG"] = b"\xff=trace"
    try:
        tandril.init_logging()
        emit_event("INFO", "x", "info")
        emit_event("WARN", "x", "warn")
    finally:
        del os.environb[b"TDR_LOG"]
    assert [e["message"] for e in events] == ["warn"]


def test_later_calls_keep_the_sink(events):
    assert tandril.init_logging("debug", "stderr") is False
    emit_event("DEBUG", "tdr_core::engine", "still python")
    assert [e["message"] for e in events] == ["still python"]


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"target": "stdout"}, ValueError,
     "logging to stdout is not supported: stdout carries the JSON-RPC stream for stdio MCP servers. "
     "Use 'stderr' or 'loguru'."),
    ({"target": "Loguru"}, ValueError, "unknown log target \"Loguru\"; expected 'loguru' or 'stderr'"),
    ({"target": "a\"b"}, ValueError, "unknown log target \"a\\\"b\"; expected 'loguru' or 'stderr'"),
])
def test_bad_targets_change_nothing(events, kwargs, exc, message):
    with pytest.raises(exc) as e:
        tandril.init_logging("off", **kwargs)
    assert str(e.value) == message
    emit_event("TRACE", "x", "filter unchanged")
    assert [e["message"] for e in events] == ["filter unchanged"]


@pytest.mark.parametrize("kwargs,note", [({"level": 1}, "level"), ({"target": None}, "target")])
def test_argument_types(kwargs, note):
    with pytest.raises(TypeError) as e:
        tandril.init_logging(**kwargs)
    assert e.value.__notes__ == [f"while processing '{note}'"]


def test_python_target_alias_and_enum_member():
    assert tandril.init_logging("warn", "python") is False
    assert tandril.init_logging("warn", tandril.LogTarget.Stderr) is False


def test_failing_emit_is_reported_as_unraisable(events, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    def broken(**kw):
        raise RuntimeError("sink broke")

    monkeypatch.setattr(tandril._logging, "emit", broken)
    emit_event("WARN", "x", "one")
    emit_event("WARN", "x", "two", native_thread=True)
    assert [type(r.exc_value) for r in reports] == [RuntimeError, RuntimeError]


def test_missing_logging_module_is_reported_per_event(events, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    monkeypatch.setitem(sys.modules, "tandril._logging", None)
    emit_event("WARN", "x", "lost")
    assert [type(r.exc_value) for r in reports] == [ModuleNotFoundError]


def test_pending_exception_of_the_logging_thread_survives(events):
    # An event logged while the thread carries an exception must not eat it.
    with pytest.raises(KeyError):
        try:
            raise KeyError("k")
        finally:
            emit_event("WARN", "x", "during unwinding")
    assert events[-1]["message"] == "during unwinding"


def test_concurrent_emitters_and_filter_changes(events):
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            tandril.init_logging("tdr_core=trace")
            tandril.init_logging("trace")

    def emitter(native):
        for i in range(100):
            emit_event("TRACE", "tdr_core::engine", "e", native_thread=native)

    churner = threading.Thread(target=churn)
    churner.start()
    workers = [threading.Thread(target=emitter, args=(i % 2 == 0,)) for i in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    stop.set()
    churner.join()
    assert len(events) == 800


def test_loguru_receives_events():
    loguru = pytest.importorskip("loguru")
    records = []
    sink = loguru.logger.add(lambda m: records.append(m.record), level="TRACE")
    try:
        tandril.init_logging("trace")
        emit_event("WARN", "tdr_core::engine", "to loguru", {"icons": "3"}, ["animation"])
        emit_event("TRACE", "tdr_core::engine", "trace level")
    finally:
        loguru.logger.remove(sink)
        tandril.init_logging("warn")
    first, second = records
    assert first["level"].name == "WARNING" and second["level"].name == "TRACE"
    assert first["name"] == "tdr_core::engine"
    assert "to loguru" in first["message"] and "icons=3" in first["message"]
    assert first["extra"]["fields"] == {"icons": "3"} and first["extra"]["scope"] == "animation"


def test_standard_logging_without_loguru():
    code = textwrap.dedent("""
        import logging, sys
        sys.modules["loguru"] = None  # as if it were not installed
        import tandril
        records = []
        class H(logging.Handler):
            def emit(self, record):
                records.append(record)
        logging.getLogger().addHandler(H())
        logging.getLogger().setLevel(1)
        tandril.init_logging("trace")
        tandril._tandril._emit_event("WARN", "tdr_core::engine", "plain", {"a": "1"}, ["run"])
        tandril._tandril._emit_event("TRACE", "tdr_core::engine", "fine", native_thread=True)
        for r in records:
            print(r.name, r.levelname, r.getMessage(), r.lineno > 0, r.tdr_fields)
    """)
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "tdr_core.engine WARNING [run] plain a=1 True {'a': '1'}",
        "tdr_core.engine TRACE fine True {}",
    ]


@pytest.mark.parametrize("no_color", [None, "1"])
def test_stderr_sink(no_color):
    code = STANDALONE + textwrap.dedent("""
        print(T.init_logging("info", "stderr"), T.init_logging("info", "loguru"))
        T._emit_event("WARN", "tdr_core::engine", "to stderr", {"icons": "2"}, ["animation"])
        T._emit_event("DEBUG", "tdr_core::engine", "filtered out")
    """)
    out = run_python(code, {"NO_COLOR": no_color} if no_color else {})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "False"]
    lines = out.stderr.splitlines()
    assert len(lines) == 1, out.stderr
    line = lines[0]
    assert "WARN" in line and "tdr_core::engine" in line and "to stderr" in line and "icons=2" in line
    assert "filtered out" not in out.stderr
    assert ("\x1b[" in line) is (no_color is None)


def test_stderr_sink_first_call_returns_true_once():
    code = STANDALONE + 'print(T.init_logging(), T.init_logging(), T.init_logging("off", "stderr"))'
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "False", "False"]


def test_import_without_loguru_and_default_filter():
    code = textwrap.dedent("""
        import sys
        sys.modules["loguru"] = None
        import tandril, tandril._logging as L
        got = []
        L.emit = lambda **kw: got.append(kw["level"])
        for level in ["TRACE", "DEBUG", "INFO", "WARN", "ERROR"]:
            tandril._tandril._emit_event(level, "tdr_core::engine", "m")
        print(got)
    """)
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['WARN', 'ERROR']"


def test_events_during_shutdown_do_not_hang_or_crash():
    code = textwrap.dedent("""
        import threading, tandril
        tandril.init_logging("trace")
        import tandril._logging as L
        L.emit = lambda **kw: None
        def spam():
            while True:
                tandril._tandril._emit_event("TRACE", "x", "m", native_thread=True)
        for _ in range(2):
            threading.Thread(target=spam, daemon=True).start()
        print("bye")
    """)
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "bye"
