#!/bin/sh
# debian_test.sh SOURCE_DIR WORK_DIR VERSION LINUX_BUILD_DIR
# Builds the Debian packages with dpkg-buildpackage from a copy of the
# checkout's files in WORK_DIR/src (it writes its packages beside that copy),
# has lintian check them, unpacks them into a scratch root and, against that
# root alone, builds the C host and the C++ host through pkg-config and
# through CMake and runs them; runs the packaged tool and imports the packaged
# Python package, which finds the library through the loader. Then it installs
# the Python package with pip from a copy of the checkout, offline, into a
# plain virtual environment, where the README's Python session runs on the
# wheel's own copy of the library, and into one that sees the system's pytest,
# where it runs the package's tests; and builds its wheel and source archive,
# the wheel from that archive.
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
# The library file a Python process mapped.
mapped_library='print(next(line.split()[-1] for line in open("/proc/self/maps") if "liboptiswap" in line))'
[ "$(env -u OPTISWAP_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
    "import optiswap; print(optiswap.library_version(), optiswap.__version__); $mapped_library")" = \
    "$(printf '%s %s\n%s' "$version" "$version" "$lib/liboptiswap.so.$version")" ] ||
    { echo "the packaged Python package did not load the packaged library"; exit 1; }
env -u OPTISWAP_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c 'import optiswap.tango'
env -u OPTISWAP_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -m optiswap \
    --device nikon --emulate set 2 get | grep -qx 'get: 3' || { echo "the packaged python -m optiswap failed"; exit 1; }

# pip and build work on a copy of the checkout, as they write into the
# package's folder and build the library from the checkout around it.
# pip builds offline as docs/installing.md says, with Debian's wheels of
# setuptools and wheel: first in a plain venv, then in one that sees the
# system's pytest, for the package's tests.
checkout=$work/checkout
mkdir -p "$checkout"
(cd "$source" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -x -C "$checkout"
# The Tango servers' log folders go in the work folder, not in /tmp.
export TANGO_LOG_PATH="$work/tango-logs"
offline="--quiet --root-user-action=ignore --no-cache-dir --no-index --find-links /usr/share/python-wheels"
/usr/bin/python3 -m venv "$work/plain-venv"
# shellcheck disable=SC2086  # the options are separate words
"$work/plain-venv/bin/pip" install $offline "$checkout/python"
# The README's Python session, on an emulated nosepiece in place of COM3 (it
# moves to its own position 2 and prints it), with no variable naming the
# library and none the system's loader would search.
sed -n '/^\*\*Python\*\*/,/^\*\*C#\*\*/{/^    /s/^    //p}' "$source/README.md" |
    sed 's/port=3/port="emulate:nikon"/' >"$work/readme_session.py"
grep -q 'port="emulate:nikon"' "$work/readme_session.py" || { echo "the README has no Python session on port 3"; exit 1; }
echo "$mapped_library" >>"$work/readme_session.py"
(cd "$work" && env -u OPTISWAP_LIBRARY -u LD_LIBRARY_PATH "$work/plain-venv/bin/python" "$work/readme_session.py") \
    >"$work/readme_session.txt"
[ "$(head -n 1 "$work/readme_session.txt")" = 3 ] || { echo "the README's Python session printed:"; cat "$work/readme_session.txt"; exit 1; }
case $(sed -n 2p "$work/readme_session.txt") in
"$work/plain-venv/lib/python3."*/site-packages/optiswap/liboptiswap.so.1) ;;
*) echo "the venv's package loaded $(sed -n 2p "$work/readme_session.txt"), not its own copy of the library"; exit 1 ;;
esac
# OPTISWAP_LIBRARY still names the library in place of the package's own.
[ "$(cd "$work" && OPTISWAP_LIBRARY="$lib/liboptiswap.so.1" "$work/plain-venv/bin/python" -c "import optiswap; $mapped_library")" = \
    "$lib/liboptiswap.so.$version" ] || { echo "the venv's package did not load the library OPTISWAP_LIBRARY names"; exit 1; }
(cd "$work" && env -u OPTISWAP_LIBRARY -u LD_LIBRARY_PATH "$work/plain-venv/bin/python" -m optiswap --device nikon --emulate set 2 get) |
    grep -qx 'get: 3' || { echo "the plain venv's python -m optiswap failed"; exit 1; }
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# shellcheck disable=SC2086
"$work/venv/bin/pip" install $offline "$checkout/python"
installed=$(cd "$work" && env -u OPTISWAP_LIBRARY "$work/venv/bin/python" -c 'import optiswap; print(optiswap.__file__)')
case $installed in "$work/venv/"*) ;; *) echo "the venv imported $installed"; exit 1 ;; esac
(cd "$work" && env -u OPTISWAP_LIBRARY OPTISWAP_EMULATOR="$root/usr/bin/optiswap-emu" \
    "$work/venv/bin/python" -m pytest -q -p no:cacheprovider --basetemp="$work/pytest" --ignore="$source/python/tests/test_tango.py" \
    --ignore="$source/python/tests/test_tango_stack.py" --ignore="$source/python/tests/test_tango_operator.py" \
    "$source/python/tests")
# The whole stack's tests each in a process of its own: a Tango client keeps the
# first database it was given, and each test starts one of its own.
for test in test_tango_stack.py test_tango_operator.py; do
    (cd "$work" && env -u OPTISWAP_LIBRARY OPTISWAP_EMULATOR="$root/usr/bin/optiswap-emu" \
        "$work/venv/bin/python" -m pytest -q -p no:cacheprovider --basetemp="$work/pytest" "$source/python/tests/$test")
done
# Each Tango server test with a client process of its own, as in the build's tests.
(cd "$work" && env -u OPTISWAP_LIBRARY OPTISWAP_EMULATOR="$root/usr/bin/optiswap-emu" \
    "$work/venv/bin/python" "$source/python/tests/run_apart.py" "$source/python/tests/test_tango.py" --basetemp="$work/pytest")
# Without --sdist or --wheel, build makes the wheel from the source archive,
# which carries the library's sources.
/usr/bin/python3 -m build --no-isolation --outdir "$work/dist" "$checkout/python" >"$work/python-build.log" 2>&1 ||
    { tail -n 20 "$work/python-build.log"; exit 1; }
platform=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
for file in "optiswap-$version-py3-none-$platform.whl" "optiswap-$version.tar.gz"; do
    [ -f "$work/dist/$file" ] || { echo "python3 -m build made no $file:"; ls "$work/dist"; exit 1; }
done
/usr/bin/python3 -m zipfile -l "$work/dist/optiswap-$version-py3-none-$platform.whl" | grep -q '^optiswap/liboptiswap.so.1 ' ||
    { echo "the wheel carries no library"; exit 1; }
echo "built the Debian packages, lintian-clean; hosts built against them ran; pip installed the Python package and its tests passed"
