"""The names of the library's error codes, as CSerial::EResult in Optiswap.h
names them (EResultTimeout is TIMEOUT); a test holds the two to one list."""
from enum import IntEnum
from typing import Optional

__all__ = ["ErrorCode", "code_name"]


class ErrorCode(IntEnum):
    """Every code the library reports, by its name: ChangerError.code equals one of them
    (or DEVICE_REFUSED plus the device's own error number)."""

    NOT_A_SERIAL_LINE = 1
    NO_SUCH_PORT = 2
    TOO_MANY_OPEN_FILES = 4
    ACCESS_DENIED = 5
    NOT_OPEN = 6
    NO_MEMORY = 8
    UNREADABLE_ANSWER = 13
    DEVICE_FAILURE = 31
    TOO_MANY_AWAITED = 56
    INVALID_PARAMETER = 87
    INVALID_NAME = 123
    BAD_EMULATION = 160
    INVALID_PORT_NUMBER = 161
    NAME_TOO_LONG = 206
    ABORTED = 995
    NOT_UTF8 = 1113
    IO_ERROR = 1117
    DEVICE_NOT_CONNECTED = 1167
    NOT_A_SERIAL_PORT = 1200
    CONNECTION_REFUSED = 1225
    NETWORK_UNREACHABLE = 1231
    HOST_UNREACHABLE = 1232
    ALREADY_OPEN = 1247
    TIMEOUT = 1460
    NO_PORT_GIVEN = 4306
    HOST_NOT_FOUND = 11001
    DEVICE_REFUSED = 0x20000000


def code_name(code: Optional[int]) -> Optional[str]:
    """The name of `code`: DEVICE_REFUSED for every refusal, SYSTEM_ERROR for a
    code the system gave that the library has no name for; None for none."""
    if not code:
        return None
    if code >= ErrorCode.DEVICE_REFUSED:
        return ErrorCode.DEVICE_REFUSED.name
    try:
        return ErrorCode(code).name
    except ValueError:
        return "SYSTEM_ERROR"
