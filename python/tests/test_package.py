"""The package as pip and type checkers see it."""
import inspect
import pathlib

import optiswap


def test_version_is_the_library_version():
    assert optiswap.__version__ == optiswap.library_version()


def test_every_public_name_has_type_hints():
    functions = [optiswap.library_version, optiswap.ChangerError.__init__]
    for name in ("Simulation", "DualTube", "LinearTurret", "Nikon"):
        cls = getattr(optiswap, name)
        for member_name, member in inspect.getmembers(cls):
            if member_name.startswith("_") and member_name not in ("__init__", "__enter__", "__exit__"):
                continue
            if isinstance(member, property):
                functions.append(member.fget)
            elif inspect.isfunction(member):
                functions.append(member)
    unhinted = []
    for function in functions:
        signature = inspect.signature(function)
        arguments = list(signature.parameters.values())[1:]  # all but self; library_version has none
        missing = [p for p in arguments if p.annotation is inspect.Parameter.empty]
        if missing or signature.return_annotation is inspect.Signature.empty:
            unhinted.append(function.__qualname__)
    assert unhinted == []


def test_marked_as_typed():
    assert (pathlib.Path(optiswap.__file__).parent / "py.typed").is_file()
