#!/bin/sh
# install_test.sh BUILD_DIR EXAMPLES_DIR CXX WORK_DIR
# Installs the build into a fresh prefix, builds the example hosts against it
# through find_package and the C++ host through pkg-config, and checks that
# they print what the build's own host prints; then runs the installed tool
# and imports the installed Python package and its Tango server. The installed binaries are
# stripped, each with its debug information in .debug/ beside it.
set -eu
build=$1 examples=$2 cxx=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
"$build/bin/simulation_host" >"$work/expected.txt"

cmake -S "$examples" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
"$work/cmake-host/simulation_host" >"$work/cmake-host.txt"
diff "$work/expected.txt" "$work/cmake-host.txt"
"$work/cmake-host/c_host" | grep -qx 'home: ok'

PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name optiswap.pc)")
export PKG_CONFIG_PATH
# shellcheck disable=SC2046  # the flags are separate words
"$cxx" -std=c++17 "$examples/simulation_host.cpp" -o "$work/pkg-config-host" $(pkg-config --cflags --libs optiswap) \
    -Wl,-rpath,"$(pkg-config --variable=libdir optiswap)"
"$work/pkg-config-host" >"$work/pkg-config-host.txt"
diff "$work/expected.txt" "$work/pkg-config-host.txt"

"$prefix/bin/optiswap" --device nikon --emulate set 2 get | grep -qx 'get: 3'
test -x "$prefix/bin/optiswap-emu"

library=$(find "$prefix" -name 'liboptiswap.so.*.*.*' ! -name '*.debug')
for binary in "$library" "$prefix/bin/optiswap" "$prefix/bin/optiswap-emu"; do
    debug=$(dirname "$binary")/.debug/$(basename "$binary").debug
    readelf -S "$binary" | grep -q '\.gnu_debuglink' || { echo "$binary has no debug link"; exit 1; }
    if readelf -S "$binary" | grep -q '\.debug_info'; then echo "$binary is not stripped"; exit 1; fi
    readelf -S "$debug" | grep -q '\.debug_info' || { echo "$debug holds no debug information"; exit 1; }
done

package=$(dirname "$(find "$prefix" -path '*/optiswap/__init__.py')")
env -u OPTISWAP_LIBRARY PYTHONPATH="$(dirname "$package")" /usr/bin/python3 -c \
    'import optiswap; optiswap.Simulation().forward(); print(optiswap.library_version())' >"$work/python.txt"
version=$("$work/cmake-host/c_host" | sed -n 's/^Optiswap \([^,]*\),.*/\1/p')
[ "$(cat "$work/python.txt")" = "$version" ] || { echo "the installed package loaded version $(cat "$work/python.txt")"; exit 1; }
env -u OPTISWAP_LIBRARY PYTHONPATH="$(dirname "$package")" /usr/bin/python3 -c 'import optiswap.tango'
head -n 1 "$prefix/bin/optiswap-tango" | grep -qx '#!/usr/bin/python3'
echo "installed, built against three times, ran; the Python package loads the installed library"
