#!/bin/sh
# wine_install_test.sh BUILD_DIR EXAMPLES_DIR TOOLCHAIN WINE_RUN WINE_PREFIX WORK_DIR
# Installs the Windows build into a fresh prefix, checks what is there (both
# import libraries, stripped binaries with their debug files, the Python
# package), builds the example hosts against it through find_package with only
# CMAKE_PREFIX_PATH, and runs them under Wine.
set -eu
build=$1 examples=$2 toolchain=$3 wine_run=$4 wine_prefix=$5 work=$6
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/Optiswap.dll bin/optiswap.exe lib/libOptiswap.a lib/Optiswap.lib include/OptiswapC.h \
    include/Optiswap.h python/optiswap/__init__.py python/optiswap/_installed.py \
    bin/.debug/Optiswap.dll.debug bin/.debug/optiswap.exe.debug; do
    [ -f "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
for binary in Optiswap.dll optiswap.exe; do
    sections=$(x86_64-w64-mingw32-objdump -h "$prefix/bin/$binary")
    echo "$sections" | grep -q ' \.gnu_debuglink ' || { echo "$binary has no debug link"; exit 1; }
    if echo "$sections" | grep -q ' \.debug_info '; then echo "$binary is not stripped"; exit 1; fi
done

cmake -S "$examples" -B "$work/host" --toolchain "$toolchain" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/host" >/dev/null
# winepath too in the build's prefix, never in ~/.wine.
WINEPATH=$("$wine_run" "$wine_prefix" winepath -w "$prefix/bin" | tr -d '\r')
export WINEPATH
"$wine_run" "$wine_prefix" "$build/bin/simulation_host.exe" | tr -d '\r' >"$work/expected.txt"
"$wine_run" "$wine_prefix" "$work/host/simulation_host.exe" | tr -d '\r' >"$work/simulation_host.txt"
diff "$work/expected.txt" "$work/simulation_host.txt"
"$wine_run" "$wine_prefix" "$work/host/c_host.exe" | tr -d '\r' >"$work/c_host.txt"
grep -qx 'home: ok' "$work/c_host.txt" || { cat "$work/c_host.txt"; exit 1; }
echo "installed the Windows build; hosts built against it through CMAKE_PREFIX_PATH ran under Wine"
