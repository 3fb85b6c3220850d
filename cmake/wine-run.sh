#!/bin/sh
# Runs a Windows test program under Wine: wine-run.sh PREFIX PROGRAM [ARGS...]
#
# The prefix lives in the build folder and is made on first use; one wineserver
# stays up for the run, and the test run's wineserver_end ends it. Two socat pseudo-terminal pairs give the program serial
# ports with a peer each: COM3 <-> COM4 and COM5 <-> COM6.
set -eu
prefix=$(realpath -m "$1")
shift
# No menu entries or file associations of the prefix's programs in the user's home.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Wine reads the arguments by the locale: without a UTF-8 one (a fresh root has
# no LANG) it strips the high bit of every byte of a non-ASCII argument.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
*UTF-8* | *utf8*) ;;
*) export LC_ALL=C.UTF-8 ;;
esac
mkdir -p "$prefix"
exec 9>"$prefix.lock"
flock 9
# The server and the prefix's services outlive this script: start them here,
# detached from the test's output and from the lock, or CTest would wait for them.
wineserver -p 300 </dev/null >/dev/null 2>&1 9>&- || true  # fails when one is already up
wineboot </dev/null >/dev/null 2>&1 9>&-

ptys="$prefix/ptys"
mkdir -p "$ptys" "$prefix/dosdevices"
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    rm -f "$ptys"/com*
}
trap cleanup EXIT INT TERM
for a in 3 5; do
    b=$((a + 1))
    rm -f "$ptys/com$a" "$ptys/com$b"
    socat "pty,raw,echo=0,link=$ptys/com$a" "pty,raw,echo=0,link=$ptys/com$b" </dev/null >/dev/null 2>&1 9>&- &
    pids="$pids $!"
done
for port in 3 4 5 6; do
    tries=0
    while [ ! -e "$ptys/com$port" ]; do
        tries=$((tries + 1))
        [ $tries -lt 1500 ] || { echo "socat did not make com$port" >&2; exit 1; }
        sleep 0.02
    done
    ln -sfn "$(readlink -f "$ptys/com$port")" "$prefix/dosdevices/com$port"
done
status=0
wine "$@" 9>&- || status=$?
exit $status
