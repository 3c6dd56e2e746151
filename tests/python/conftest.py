import os
import struct

import pytest

try:
    from hypothesis import HealthCheck, settings
except ImportError:  # the property tests skip themselves
    pass
else:
    # "ci": a short schedule set for every test run; "long": the one to run
    # before a release (TANDRIL_HYPOTHESIS_PROFILE=long). Slow steps are the
    # point here (each overlay session sleeps while Explorer repaints), so no
    # deadline and no health check about speed.
    _common = dict(deadline=None, suppress_health_check=list(HealthCheck), print_blob=True)
    settings.register_profile("ci", max_examples=100, stateful_step_count=12, database=None, **_common)
    settings.register_profile("long", max_examples=int(os.environ.get("TANDRIL_HYPOTHESIS_EXAMPLES", "10000")),
                              stateful_step_count=30, **_common)
    settings.load_profile(os.environ.get("TANDRIL_HYPOTHESIS_PROFILE", "ci"))


def f32(x: float) -> float:
    """Rounds a Python float to single precision."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


@pytest.fixture
def events(monkeypatch):
    """Collects the events that reach tandril._logging.emit, with a filter
    that lets everything through for the test's duration."""
    import tandril
    import tandril._logging

    got = []
    monkeypatch.setattr(tandril._logging, "emit", lambda **kw: got.append(kw))
    tandril.init_logging("trace")
    yield got
    tandril.init_logging("warn")


@pytest.fixture(autouse=True)
def vulkan_validation():
    """Whatever a test draws on Vulkan draws without a validation error (the
    layer runs when TDR_VULKAN_VALIDATION=1, as scripts/test.sh sets it)."""
    from tandril import _tandril

    before, _ = _tandril._vulkan_validation()
    yield
    after, message = _tandril._vulkan_validation()
    assert after == before, message


@pytest.fixture
def desk():
    """The sample virtual desktop, fresh for each test."""
    import tandril

    return tandril.VirtualDesktop()


@pytest.fixture
def ctl(desk):
    """A controller bound to the test's virtual desktop."""
    return desk.controller()
