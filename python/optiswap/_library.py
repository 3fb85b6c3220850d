"""Where the package finds Optiswap's library, and its loading."""
from __future__ import annotations

import ctypes
import os
import sys
from typing import List

# The library's file as the system's loader names it, and as a wheel carries it.
LIBRARY_FILE = "Optiswap.dll" if sys.platform == "win32" else "liboptiswap.so.1"


def candidates() -> List[str]:
    """The files to try, in order: the one OPTISWAP_LIBRARY names, else the
    package's own copy (a wheel's), the one cmake --install put beside it and
    the one the system's loader finds (Debian's package)."""
    named = os.environ.get("OPTISWAP_LIBRARY")
    if named:
        return [named]
    here = os.path.dirname(os.path.abspath(__file__))
    found = []
    own = os.path.join(here, LIBRARY_FILE)
    if os.path.exists(own):
        found.append(own)
    try:
        from . import _installed  # written by cmake --install
        found.append(os.path.join(here, _installed.LIBRARY))
    except ImportError:
        pass
    found.append(LIBRARY_FILE)
    return found


def load() -> ctypes.CDLL:
    errors = []
    for candidate in candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(f"{candidate}: {error}")
    raise OSError("Optiswap's library not found (set OPTISWAP_LIBRARY to its file): " + "; ".join(errors))
