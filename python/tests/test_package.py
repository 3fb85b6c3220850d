"""The package as pip and type checkers see it."""
import inspect
import pathlib

import optiswap
import optiswap.__main__


def test_version_is_the_library_version():
    assert optiswap.__version__ == optiswap.library_version()


def test_every_public_name_has_type_hints():
    functions = []
    for module in [optiswap, optiswap.__main__]:
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", "").split(".")[0] != "optiswap":
                continue
            if inspect.isfunction(value):
                functions.append(value)
            elif inspect.isclass(value):
                for member_name, member in inspect.getmembers(value):
                    if member_name.startswith("_") and member_name not in ("__init__", "__enter__", "__exit__"):
                        continue
                    if isinstance(member, property):
                        functions.append(member.fget)
                    elif inspect.isfunction(member) and member.__module__.startswith("optiswap"):
                        functions.append(member)
    names = {function.__qualname__ for function in functions}
    assert {"library_version", "ChangerError.__init__", "RefusedError.__init__", "Changer.__init__",
            "Changer.__enter__", "Changer.connected", "list_ports", "set_trace", "trace_to_logging", "main",
            "Session.perform"} <= names
    unhinted = []
    for function in functions:
        signature = inspect.signature(function)
        arguments = [p for p in signature.parameters.values() if p.name != "self"]
        missing = [p for p in arguments if p.annotation is inspect.Parameter.empty]
        if missing or signature.return_annotation is inspect.Signature.empty:
            unhinted.append(function.__qualname__)
    assert unhinted == []


def test_marked_as_typed():
    assert (pathlib.Path(optiswap.__file__).parent / "py.typed").is_file()
