#!/bin/sh
# package_test.sh deb BUILD_DIR SOURCE_DIR WORK_DIR VERSION
# package_test.sh zip BUILD_DIR SOURCE_DIR WORK_DIR VERSION WINE_RUN WINE_PREFIX
# Makes the release package with cpack, unpacks it, builds the C host against
# what it holds alone and runs the host's nosepiece session against a peer
# that checks the bytes: natively for the .deb (whose Python package is also
# imported), under Wine for the zip, whose Optiswap.lib the host links for the
# MSVC ABI.
set -eu
kind=$1 build=$2 source=$3 work=$4 version=$5
rm -rf "$work"
mkdir -p "$work"
cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
export OPTISWAP_EXPECTED_VERSION="$version"
session=$source/tests/c_host/run_session.py

require() {  # require ROOT FILE...: the package holds each file
    root=$1
    shift
    for file in "$@"; do
        [ -f "$root/$file" ] || { echo "the package has no $file"; exit 1; }
    done
}

case $kind in
deb)
    package=$work/optiswap_${version}_amd64.deb
    [ "$(dpkg-deb -f "$package" Package Version Architecture | tr '\n' ' ')" = \
        "Package: optiswap Version: $version Architecture: amd64 " ] || { dpkg-deb -I "$package"; exit 1; }
    root=$work/root
    dpkg-deb -x "$package" "$root"
    require "$root" usr/include/OptiswapC.h usr/include/Optiswap.h usr/lib/liboptiswap.so.1 usr/bin/optiswap \
        usr/lib/python3/dist-packages/optiswap/__init__.py usr/lib/cmake/Optiswap/OptiswapConfig.cmake
    cc -std=c99 -pedantic -Wall -Werror -I"$root/usr/include" "$source/examples/c_host.c" -o "$work/c_host" \
        -L"$root/usr/lib" -loptiswap -Wl,-rpath,"$root/usr/lib"
    /usr/bin/python3 "$session" native "$work/c_host"
    [ "$(env -u OPTISWAP_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 \
        -m optiswap --version)" = "optiswap $version" ] || { echo "the package's Python package did not load"; exit 1; }
    ;;
zip)
    wine_run=$6 wine_prefix=$7
    name=optiswap-$version-win64
    unzip -q "$work/$name.zip" -d "$work"
    root=$work/$name
    require "$root" bin/Optiswap.dll bin/optiswap.exe lib/Optiswap.lib lib/libOptiswap.dll.a include/OptiswapC.h \
        include/Optiswap.h python/optiswap/__init__.py README.md
    mkdir "$work/host"
    sh "$source/tests/c_host/build_msvc_host.sh" "$source/examples/c_host.c" "$root/include" "$root/lib/Optiswap.lib" \
        "$work/host/c_host_msvc.exe"
    cp "$root/bin/Optiswap.dll" "$work/host/"
    /usr/bin/python3 "$session" wine "$wine_run" "$wine_prefix" "$work/host/c_host_msvc.exe"
    ;;
esac
echo "unpacked the $kind package, built a host against it alone and ran its session"
