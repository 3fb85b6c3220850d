#!/bin/sh
# Builds the C# host with Mono's mcs and runs it with mono against the
# library: a simulation, then a session with the emulated nosepiece as COM9,
# checking every line the host printed and every frame the library sent.
# Usage: csharp_host_test.sh HOST_SOURCE_DIR WORK_DIR LIBRARY VERSION
set -eu
source_dir=$1 work=$2 library=$3 version=$4
command -v mcs >/dev/null && command -v mono >/dev/null || { echo "needs mcs and mono: install mono-mcs mono-runtime"; exit 1; }
rm -rf "$work" && mkdir -p "$work"
mcs -warnaserror -out:"$work/OptiswapHost.exe" "$source_dir/OptiswapC.cs" "$source_dir/Session.cs"
cp "$source_dir/OptiswapHost.exe.config" "$work/"
export LD_LIBRARY_PATH="$(dirname "$library")"

check() {  # name, expected output; the host's output is in $work/printed
    printf '%s\n' "$2" >"$work/expected"
    diff -u "$work/expected" "$work/printed" || { echo "$1: the host printed otherwise"; exit 1; }
}

mono "$work/OptiswapHost.exe" >"$work/printed"
check simulation "Optiswap $version, C interface 6
connect: ok
set 2: ok
forward: ok
disconnect: ok"

status=0
OPTISWAP_COM9=emulate:nikon OPTISWAP_TRACE="$work/trace" mono "$work/OptiswapHost.exe" 9 >"$work/printed" || status=$?
check nosepiece "Optiswap $version, C interface 6
connect: ok
set 2: ok
get: 3
forward: ok
get: 4
set 9: refused by the device (error 2)
disconnect: ok
connect COM200: failed (no such port)"
[ "$status" = 0 ] || { echo "the host exited $status"; exit 1; }
sed -n "s/.* COM9 -> \([^ ]*\) .*/\1/p" "$work/trace" >"$work/printed"
check frames 'cRDC3\r
rRAR\r
cRCW\r
rRAR\r
cRDC10\r'

# Without its .exe.config Mono looks for libOptiswap.so, which is not there.
rm "$work/OptiswapHost.exe.config"
if mono "$work/OptiswapHost.exe" >/dev/null 2>&1; then echo "the host found the library without its dllmap"; exit 1; fi
echo "C# host: simulation and nosepiece sessions as expected"
