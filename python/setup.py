"""The package's build. The wheel carries Optiswap's library, built by CMake
from the checkout around this folder or, in the source archive, from the copy
of the library's sources that the archive holds in library/; the loader
(optiswap/_library.py) takes that copy before the system's. Debian's package
is built by CMake alone and uses the system's library."""
import os
import shutil
import subprocess

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist
from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY_FILE = "liboptiswap.so.1"
# What CMake reads to configure the project and build its library alone.
LIBRARY_SOURCES = ["VERSION", "CMakeLists.txt", "LICENSE", "cmake", "include", "src", "serial_port",
                   "examples/simulation_host.cpp", "scripts/packages.txt", "python/CMakeLists.txt"]


def library_sources() -> str:
    archived = os.path.join(HERE, "library")
    return archived if os.path.isdir(archived) else os.path.dirname(HERE)


def project_version() -> str:
    version = os.path.join(library_sources(), "VERSION")
    if not os.path.isfile(version):
        raise SystemExit(f"no {version}: the package builds from the checkout it is in, or from its source archive")
    with open(version) as file:
        return file.read().strip()


class BuildWithLibrary(build_py):
    """The package's files, its version written in, and the library."""

    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "optiswap")
        with open(os.path.join(package, "_version.py"), "w") as file:
            file.write(f'# The package\'s version, the project\'s.\n__version__ = "{project_version()}"\n')
        build = os.path.join(os.path.abspath(self.get_finalized_command("build").build_temp), "library")
        subprocess.run(["cmake", "-S", library_sources(), "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DOPTISWAP_BUILD_TESTS=OFF", "-DOPTISWAP_BUILD_TOOLS=OFF", "-DOPTISWAP_BUILD_BENCH=OFF",
                        "-DOPTISWAP_PANEL=OFF"], check=True, stdout=subprocess.DEVNULL)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", build, "--target", "optiswap", "--parallel", jobs], check=True,
                       stdout=subprocess.DEVNULL)
        shutil.copyfile(os.path.join(build, "lib", LIBRARY_FILE), os.path.join(package, LIBRARY_FILE))


class SdistWithLibrarySources(sdist):
    """The archive holds the library's sources, for its wheel's build."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        for name in LIBRARY_SOURCES:
            source = os.path.join(library_sources(), name)
            target = os.path.join(base_dir, "library", name)
            if os.path.isdir(source):
                shutil.copytree(source, target)
            else:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(source, target)


class WithNativeLibrary(Distribution):
    """A package with a native part: its wheel is for this platform."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """For any Python 3, as ctypes loads the library."""

    def get_tag(self):
        return ("py3", "none", super().get_tag()[2])


setup(version=project_version(), distclass=WithNativeLibrary,
      cmdclass={"build_py": BuildWithLibrary, "sdist": SdistWithLibrarySources, "bdist_wheel": PlatformWheel})
