#!/bin/sh
# install_test.sh BUILD_DIR EXAMPLES_DIR CXX WORK_DIR
# Installs the build into a fresh prefix, builds the example host against it
# through find_package and through pkg-config, and checks that both print what
# the build's own host prints; then runs the installed tool.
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

PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name optiswap.pc)")
export PKG_CONFIG_PATH
# shellcheck disable=SC2046  # the flags are separate words
"$cxx" -std=c++17 "$examples/simulation_host.cpp" -o "$work/pkg-config-host" $(pkg-config --cflags --libs optiswap) \
    -Wl,-rpath,"$(pkg-config --variable=libdir optiswap)"
"$work/pkg-config-host" >"$work/pkg-config-host.txt"
diff "$work/expected.txt" "$work/pkg-config-host.txt"

"$prefix/bin/optiswap" --device nikon --emulate set 2 get | grep -qx 'get: 3'
test -x "$prefix/bin/optiswap-emu"
echo "installed, built against twice, ran"
