#!/bin/sh
# package_test.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION WINE_RUN WINE_PREFIX
# Makes the Windows release with cpack and unpacks it: the zip holds stripped
# binaries, the licence, the examples and the Python package, the debug zip
# their debug files. Against what the zip holds alone it builds the C host for
# the MSVC ABI (clang and lld-link, Optiswap.lib), which runs its nosepiece
# session under Wine against a peer that checks the bytes, and the C++ host
# with mingw-w64 and -static through the zip's pkg-config file, which must
# pick the full import library and print what the build's own host prints.
set -eu
build=$1 source=$2 work=$3 version=$4 wine_run=$5 wine_prefix=$6
rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
name=optiswap-$version-win64
unzip -q "$work/$name.zip" -d "$work/release"
unzip -q "$work/$name-debug.zip" -d "$work/debug"
root=$work/release/$name

for file in bin/Optiswap.dll bin/optiswap.exe lib/Optiswap.lib lib/libOptiswap.a include/OptiswapC.h include/Optiswap.h \
    include/OptiswapVersion.h python/optiswap/__init__.py python/optiswap/py.typed README.md LICENSE \
    examples/c_host.c examples/simulation_host.cpp examples/CMakeLists.txt; do
    [ -f "$root/$file" ] || { echo "the zip has no $file"; exit 1; }
done
if [ -n "$(find "$root" -name '*.debug')" ]; then echo "the zip holds debug files"; exit 1; fi
[ "$(cd "$work/debug/$name" && find . -type f | sort | tr '\n' ' ')" = \
    "./bin/.debug/Optiswap.dll.debug ./bin/.debug/optiswap.exe.debug " ] || { echo "the debug zip holds the wrong files"; exit 1; }
for binary in Optiswap.dll optiswap.exe; do
    sections=$(x86_64-w64-mingw32-objdump -h "$root/bin/$binary")
    echo "$sections" | grep -q ' \.gnu_debuglink ' || { echo "$binary has no debug link"; exit 1; }
    if echo "$sections" | grep -q ' \.debug_info '; then echo "$binary is not stripped"; exit 1; fi
    x86_64-w64-mingw32-objdump -h "$work/debug/$name/bin/.debug/$binary.debug" | grep -q ' \.debug_info ' ||
        { echo "$binary.debug holds no debug information"; exit 1; }
done

mkdir "$work/host"
cp "$root/bin/Optiswap.dll" "$work/host/"
sh "$source/tests/c_host/build_msvc_host.sh" "$source/examples/c_host.c" "$root/lib/Optiswap.lib" \
    "$work/host/c_host_msvc.exe" "$root/include"
OPTISWAP_EXPECTED_VERSION=$version /usr/bin/python3 "$source/tests/c_host/run_session.py" wine "$wine_run" "$wine_prefix" \
    "$work/host/c_host_msvc.exe"

# shellcheck disable=SC2046  # the flags are separate words
x86_64-w64-mingw32-g++-posix -std=c++17 -static "$source/examples/simulation_host.cpp" -o "$work/host/simulation_host.exe" \
    $(PKG_CONFIG_LIBDIR="$root/lib/pkgconfig" pkg-config --cflags --libs optiswap)
"$wine_run" "$wine_prefix" "$build/bin/simulation_host.exe" | tr -d '\r' >"$work/expected.txt"
"$wine_run" "$wine_prefix" "$work/host/simulation_host.exe" | tr -d '\r' >"$work/simulation_host.txt"
diff "$work/expected.txt" "$work/simulation_host.txt"
echo "unpacked the zips; an MSVC-ABI C host and a mingw-w64 -static C++ host built against the zip alone ran"
