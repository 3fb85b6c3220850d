"""The frame trace: every frame that any port sends or receives, as one line
of text, e.g. "COM3 -> cRDC3\\r        63 52 44 43 33 0d"."""
import atexit
import ctypes
import logging
from typing import Callable, Optional

from . import _lib

__all__ = ["set_trace", "trace_to_logging"]

_TraceFunction = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
_lib.optiswap_set_trace.restype = None
_lib.optiswap_set_trace.argtypes = [_TraceFunction, ctypes.c_void_p]

# The library holds one callback, which lives as long as the module, and it
# calls the function set last. Swapping functions in Python keeps any call
# that is running safe, without a lock a trace function could deadlock on.
_function: Optional[Callable[[str], None]] = None


def _pass_on(_context: Optional[int], line: bytes) -> None:
    function = _function
    if function is not None:
        function(line.decode("utf-8", "replace"))


_callback = _TraceFunction(_pass_on)
_NO_FUNCTION = _TraceFunction()  # NULL


def set_trace(function: Optional[Callable[[str], None]]) -> None:
    """Sends each line of the frame trace to `function` from now on.

    It is called on whichever thread uses a port, never by two threads at
    once; what it raises is printed and otherwise ignored. None goes back to
    what the environment variable OPTISWAP_TRACE asks for (1 or stderr:
    standard error; debugger: the debugger, on Windows; else a file's path;
    nothing when it is unset, empty or 0).
    Once set_trace has returned, the function it replaced is not called again.
    """
    global _function
    if function is None:
        _lib.optiswap_set_trace(_NO_FUNCTION, None)
    elif not callable(function):
        raise TypeError(f"the trace function must be callable, not {type(function).__name__}")
    _function = function
    if function is not None:
        _lib.optiswap_set_trace(_callback, None)


def trace_to_logging() -> None:
    """Sends the frame trace to the logger "optiswap.trace", at level DEBUG.

    The logging configuration decides where it goes, e.g.
    logging.basicConfig(level=logging.DEBUG).
    """
    logger = logging.getLogger("optiswap.trace")
    set_trace(lambda line: logger.debug("%s", line))


@atexit.register
def _stop_tracing() -> None:
    # No call into an interpreter that is shutting down.
    if _function is not None:
        _lib.optiswap_set_trace(_NO_FUNCTION, None)
