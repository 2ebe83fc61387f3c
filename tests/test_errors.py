"""Errors to exceptions: the classes, their arguments, and the texts of
structure and I/O failures."""

import errno
import os

import pytest


@pytest.mark.parametrize("cls", ["OSError", "ValueError", "TypeError", "RuntimeError", "KeyError",
                                 "OverflowError", "Lagged", "Contended", "WrongLane"])
def test_pending_error_raises_its_class_with_one_text(qz, probe, cls):
    expected = getattr(qz, cls) if hasattr(qz, cls) else getattr(__import__("builtins"), cls)
    with pytest.raises(BaseException) as raised:
        probe.raise_as(cls, "what happened")
    e = raised.value
    assert type(e).__name__ == cls
    if cls in ("Lagged", "Contended", "WrongLane"):
        # the probe makes its own copies of the module's classes
        assert type(e).__module__ == "quenzal" and type(e).__bases__ == (Exception,)
        assert type(e).__doc__ == expected.__doc__
    else:
        assert type(e) is expected
    assert e.args == ("what happened",)


def test_os_error_carries_no_number(probe):
    with pytest.raises(OSError) as raised:
        probe.raise_as("OSError", "opening the ring: IoError(NotFound)")
    e = raised.value
    assert type(e) is OSError  # never FileNotFoundError, whatever the text says
    assert (e.errno, e.strerror, e.filename) == (None, None, None)
    assert str(e) == "opening the ring: IoError(NotFound)"


def test_overflow_without_text(probe):
    with pytest.raises(OverflowError) as raised:
        probe.overflow_without_text()
    assert raised.value.args == () and str(raised.value) == ""


@pytest.mark.parametrize("call, exc, text", [
    (lambda p: p.refuse("value", "capacity must be pow2 >= 2"), ValueError, "capacity must be pow2 >= 2"),
    (lambda p: p.refuse("overflow", "count too large"), OverflowError, "count too large"),
    (lambda p: p.refuse_result(0), ValueError, "capacity must not be zero"),
])
def test_an_engines_refusal_raises_as_a_bad_argument(probe, call, exc, text):
    with pytest.raises(exc) as raised:
        call(probe)
    assert type(raised.value) is exc and raised.value.args == (text,)
    assert not hasattr(raised.value, "__notes__")
    assert probe.refuse("none", "") == 7 and probe.refuse_result(4) == 8  # no refusal: the value


def test_structured_forms_of_io_failures(probe):
    assert probe.os_failure(errno.ENOENT) == (
        'Os { code: 2, kind: NotFound, message: "' + os.strerror(errno.ENOENT) + '" }')
    assert probe.os_failure(errno.EACCES) == (
        'Os { code: 13, kind: PermissionDenied, message: "' + os.strerror(errno.EACCES) + '" }')
    assert probe.message_failure('say "hi"\n') == 'Custom { kind: InvalidInput, error: "say \\"hi\\"\\n" }'
    assert probe.size_failure("/tmp/r", 0, 256) == (
        'Custom { kind: InvalidData, error: SizeMismatch { path: "/tmp/r", on_disk: 0, requested: 256 } }')


def test_io_failure_as_os_error(probe):
    with pytest.raises(OSError) as raised:
        probe.raise_os_failure(errno.ENOENT)
    assert str(raised.value) == (
        'reading: Os { code: 2, kind: NotFound, message: "' + os.strerror(errno.ENOENT) + '" }')
    assert type(raised.value) is OSError


def test_the_one_formatted_context(probe):
    assert probe.context_text(3) == "reading path 3"
