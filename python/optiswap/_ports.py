"""The serial ports a host can offer in a port menu, from optiswap_list_ports."""
import ctypes
from dataclasses import dataclass
from typing import List

from . import _lib

__all__ = ["Port", "list_ports"]


class _CPort(ctypes.Structure):
    _fields_ = [
        ("com_number", ctypes.c_int),
        ("mapped", ctypes.c_int),
        ("device", ctypes.c_char * 256),
        ("by_id", ctypes.c_char * 256),
        ("description", ctypes.c_char * 128),
        ("vendor_id", ctypes.c_char * 8),
        ("product_id", ctypes.c_char * 8),
        ("serial_number", ctypes.c_char * 64),
    ]


_lib.optiswap_list_ports.restype = ctypes.c_int
_lib.optiswap_list_ports.argtypes = [ctypes.POINTER(_CPort), ctypes.c_int]


@dataclass(frozen=True)
class Port:
    """A serial port; its text is empty where unknown.

    com_number: n of its name COM<n>, which port=n opens; 0 when it has none.
    mapped: True when an OPTISWAP_COM<n> variable names it.
    device: /dev/ttyUSB0, COM3, or what the variable names.
    by_id: its /dev/serial/by-id name on Linux.
    description: the USB product, or the system's name for the driver.
    vendor_id, product_id: USB ids, four hex digits each.
    serial_number: the USB serial number.
    """

    com_number: int
    mapped: bool
    device: str
    by_id: str
    description: str
    vendor_id: str
    product_id: str
    serial_number: str


def _text(field: bytes) -> str:
    return field.decode("utf-8", "replace")


def list_ports() -> List[Port]:
    """The serial ports there are, by COM number, those without one last.

    Raises OSError when the system cannot list them.
    """
    capacity = 16
    while True:
        ports = (_CPort * capacity)()
        count = _lib.optiswap_list_ports(ports, capacity)
        if count < 0:
            raise OSError("the serial ports cannot be listed")
        if count <= capacity:
            break
        capacity = count  # ports came while the list was made: ask again with room for all
    return [Port(port.com_number, bool(port.mapped), _text(port.device), _text(port.by_id), _text(port.description),
                 _text(port.vendor_id), _text(port.product_id), _text(port.serial_number)) for port in ports[:count]]
