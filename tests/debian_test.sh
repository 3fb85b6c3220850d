#!/bin/sh
# debian_test.sh SOURCE_DIR WORK_DIR VERSION LINUX_BUILD_DIR
# Builds the Debian packages with dpkg-buildpackage from a copy of the
# checkout's files in WORK_DIR/src (it writes its packages beside that copy),
# has lintian check them, unpacks them into a scratch root and, against that
# root alone, builds the C host and the C++ host through pkg-config and
# through CMake and runs them; runs the packaged tool and imports the packaged
# Python package, which finds the library through the loader. Then it installs
# the Python package with pip, offline, into a plain virtual environment, where
# it runs a session, and into one that sees the system's pytest, where it runs
# the package's tests; and builds its wheel and source archive.
set -eu
source=$1 work=$2 version=$3 linux_build=$4
rm -rf "$work"
mkdir -p "$work/src"
(cd "$source" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -x -C "$work/src"
[ "$(cd "$work/src" && dpkg-parsechangelog -S Version)" = "$version" ] ||
    { echo "debian/changelog's version is not the project's $version"; exit 1; }
(cd "$work/src" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; exit 1; }
if grep -A 40 '^dpkg-gensymbols: warning' "$work/build.log"; then
    echo "debian/liboptiswap1.symbols is not what the library exports"
    exit 1
fi

# Root may run lintian: CI does. Its temporary files (which it leaves) go in the work folder.
TMPDIR=$work lintian --pedantic "$work/optiswap_${version}_amd64.changes" 2>&1 | grep -v '^running with root privileges' | tee "$work/lintian.txt"
if grep -q '^[EW]:' "$work/lintian.txt"; then echo "lintian reports errors or warnings"; exit 1; fi

root=$work/root
for package in liboptiswap1 liboptiswap-dev optiswap-tools python3-optiswap optiswap-tango; do
    deb=$(ls "$work/${package}_${version}"_*.deb)
    dpkg-deb -x "$deb" "$root"
    [ -f "$root/usr/share/doc/$package/copyright" ] || { echo "$package has no copyright file"; exit 1; }
done
for package in liboptiswap1 optiswap-tools; do
    [ -f "$work/$package-dbgsym_${version}_amd64.deb" ] || { echo "no $package-dbgsym"; exit 1; }
done
dpkg-deb -I "$work/liboptiswap1_${version}_amd64.deb" symbols >/dev/null || { echo "liboptiswap1 has no symbols file"; exit 1; }
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=$root/usr/lib/$triplet
for file in "$lib/liboptiswap.so.1" "$lib/liboptiswap.so" "$lib/pkgconfig/optiswap.pc" \
    "$lib/cmake/Optiswap/OptiswapConfig.cmake" "$root/usr/include/OptiswapVersion.h" \
    "$root/usr/share/man/man1/optiswap.1.gz" "$root/usr/share/man/man1/optiswap-emu.1.gz" \
    "$root/usr/share/bash-completion/completions/optiswap" "$root/usr/share/bash-completion/completions/optiswap-emu" \
    "$root/usr/lib/python3/dist-packages/optiswap/__init__.py" "$root/usr/lib/python3/dist-packages/optiswap/tango.py" \
    "$root/usr/bin/optiswap-tango" "$root/usr/lib/tango/optiswap-tango" "$root/usr/share/man/man1/optiswap-tango.1.gz"; do
    [ -e "$file" ] || { echo "the packages have no $file"; exit 1; }
done
if readelf -d "$root/usr/bin/optiswap" | grep -q 'R.*PATH'; then echo "the packaged tool has a run path"; exit 1; fi
export LD_LIBRARY_PATH="$lib"
"$linux_build/bin/simulation_host" >"$work/expected.txt"
export OPTISWAP_EXPECTED_VERSION="$version"
session=$source/tests/c_host/run_session.py

PKG_CONFIG_LIBDIR=$lib/pkgconfig
export PKG_CONFIG_LIBDIR
# shellcheck disable=SC2046  # the flags are separate words
cc -std=c99 -pedantic -Wall -Werror "$source/examples/c_host.c" -o "$work/c_host" $(pkg-config --cflags --libs optiswap)
/usr/bin/python3 "$session" native "$work/c_host"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Werror "$source/examples/simulation_host.cpp" -o "$work/simulation_host" \
    $(pkg-config --cflags --libs optiswap)
"$work/simulation_host" | diff "$work/expected.txt" -
unset PKG_CONFIG_LIBDIR

cmake -S "$source/examples" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
"$work/cmake-host/simulation_host" | diff "$work/expected.txt" -
/usr/bin/python3 "$session" native "$work/cmake-host/c_host"

"$root/usr/bin/optiswap" --device nikon --emulate set 2 get | grep -qx 'get: 3'
[ "$(env -u OPTISWAP_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
    'import optiswap; print(optiswap.library_version(), optiswap.__version__)')" = "$version $version" ] ||
    { echo "the packaged Python package did not load the packaged library"; exit 1; }
env -u OPTISWAP_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c 'import optiswap.tango'
env -u OPTISWAP_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -m optiswap \
    --device nikon --emulate set 2 get | grep -qx 'get: 3' || { echo "the packaged python -m optiswap failed"; exit 1; }

# pip and build work on a copy, as they write into the project's folder.
# pip builds offline as docs/installing.md says, with Debian's wheels of
# setuptools and wheel: first in a plain venv, then in one that sees the
# system's pytest, for the package's tests.
cp -RL "$source/python" "$work/python"
# The Tango servers' log folders go in the work folder, not in /tmp.
export TANGO_LOG_PATH="$work/tango-logs"
offline="--quiet --root-user-action=ignore --no-cache-dir --no-index --find-links /usr/share/python-wheels"
/usr/bin/python3 -m venv "$work/plain-venv"
# shellcheck disable=SC2086  # the options are separate words
"$work/plain-venv/bin/pip" install $offline "$work/python"
(cd "$work" && env -u OPTISWAP_LIBRARY "$work/plain-venv/bin/python" -m optiswap --device nikon --emulate set 2 get) |
    grep -qx 'get: 3' || { echo "the plain venv's python -m optiswap failed"; exit 1; }
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# shellcheck disable=SC2086
"$work/venv/bin/pip" install $offline "$work/python"
installed=$(cd "$work" && env -u OPTISWAP_LIBRARY "$work/venv/bin/python" -c 'import optiswap; print(optiswap.__file__)')
case $installed in "$work/venv/"*) ;; *) echo "the venv imported $installed"; exit 1 ;; esac
(cd "$work" && env -u OPTISWAP_LIBRARY OPTISWAP_EMULATOR="$root/usr/bin/optiswap-emu" \
    "$work/venv/bin/python" -m pytest -q -p no:cacheprovider --basetemp="$work/pytest" --ignore="$source/python/tests/test_tango.py" \
    "$source/python/tests")
# Each Tango server test with a client process of its own, as in the build's tests.
(cd "$work" && env -u OPTISWAP_LIBRARY OPTISWAP_EMULATOR="$root/usr/bin/optiswap-emu" \
    "$work/venv/bin/python" "$source/python/tests/run_apart.py" "$source/python/tests/test_tango.py" --basetemp="$work/pytest")
/usr/bin/python3 -m build --no-isolation --outdir "$work/dist" "$work/python" >"$work/python-build.log" 2>&1 ||
    { tail -n 20 "$work/python-build.log"; exit 1; }
for file in "optiswap-$version-py3-none-any.whl" "optiswap-$version.tar.gz"; do
    [ -f "$work/dist/$file" ] || { echo "python3 -m build made no $file"; exit 1; }
done
echo "built the Debian packages, lintian-clean; hosts built against them ran; pip installed the Python package and its tests passed"
