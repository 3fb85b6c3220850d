"""The package's version: the project's, written in the checkout's VERSION
file alone. This file reads it there; the builds (setup.py, cmake --install)
put in its place one with the version written in."""
import os

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "VERSION")) as _file:
    __version__ = _file.read().strip()
