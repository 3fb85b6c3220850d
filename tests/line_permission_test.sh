#!/bin/sh
# line_permission_test.sh EMULATOR TOOL LIBRARY PYTHON_DIR
# line_permission_test.sh EMULATOR --wine WINE_TOOL
# A line the user may not open is named so by the tool, Python and the Tango
# server, with code 5, or by the Windows tool under Wine (in a prefix of nobody's): the
# emulator's pseudo-terminal, made root's alone, opened as nobody. Run as
# root; skipped for anyone else, and until the Linux emulator is built.
set -eu
emulator=$1
[ "$(id -u)" = 0 ] || { echo "needs root, to be another user than nobody"; exit 77; }
[ -x "$emulator" ] || { echo "no $emulator: build the linux preset first"; exit 77; }
# In /tmp, whatever TMPDIR names: nobody has to reach it.
work=$(mktemp -d -p /tmp)
chmod 755 "$work"
pid=""
trap '[ -z "$pid" ] || kill "$pid"; rm -rf "$work"' EXIT
"$emulator" nikon >"$work/emulator.log" 2>&1 &
pid=$!
tries=0
until grep -q '^slave: ' "$work/emulator.log"; do
    tries=$((tries + 1))
    [ $tries -lt 3000 ] || { echo "the emulator did not come up"; exit 1; }
    sleep 0.02
done
slave=$(sed -n 's/^slave: //p' "$work/emulator.log")
chmod 600 "$slave"
denied="permission denied: user nobody may not open $slave; on Debian add the user to the group dialout"
as_nobody() { (cd "$work" && setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work" "$@"); }

# nobody runs copies: a build in root's home (a fresh root's /root) is not theirs to reach.
mkdir "$work/bin"
if [ "$2" = --wine ]; then
    cp "$3" "$(dirname "$3")"/*.dll "$work/bin/"
    wine_tool=$work/bin/$(basename "$3") prefix=$work/prefix
    export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    chown nobody "$work"
    export TMPDIR="$work"  # Debian's wineserver leaves its folder there
    as_nobody wineboot >/dev/null 2>&1
    as_nobody ln -sfn "$slave" "$prefix/dosdevices/com21"
    status=0
    out=$(as_nobody wine "$wine_tool" --port 21 --device nikon get 2>&1 | tr -d '\r') || status=$?
    as_nobody wineserver -k 2>/dev/null || true
    expected="connect: failed (COM21: permission denied: user nobody may not open COM21; on Debian add the user to the group dialout)"
    [ "$(echo "$out" | head -n 1)" = "$expected" ] ||
        { printf 'the Windows tool, as nobody, printed:\n%s\nnot:\n%s\n' "$out" "$expected"; exit 1; }
    echo "a line nobody may open is named so by the Windows tool under Wine"
    exit 0
fi
cp "$2" "$work/bin/"
cp -P "$(dirname "$3")"/liboptiswap.so* "$work/bin/"
cp -r "$4" "$work/python"
cp "$4/../VERSION" "$work/"  # which the checkout's package reads beside its folder
tool=$work/bin/$(basename "$2") library=$work/bin/$(basename "$3") python_dir=$work/python
# The tool finds the copy before the build's library (a run path, not an rpath).
export LD_LIBRARY_PATH="$work/bin"

status=0
out=$(as_nobody "$tool" --port "$slave" --device nikon get 2>&1) || status=$?
expected="connect: failed ($slave: $denied)"
[ "$(echo "$out" | head -n 1)" = "$expected" ] && [ $status -ne 0 ] ||
    { printf 'the tool, as nobody (exit %s), printed:\n%s\nnot:\n%s\n' "$status" "$out" "$expected"; exit 1; }

out=$(as_nobody env OPTISWAP_LIBRARY="$library" PYTHONPATH="$python_dir" /usr/bin/python3 -c '
import sys, optiswap
try:
    optiswap.Nikon(sys.argv[1]).connect()
except optiswap.ChangerError as error:
    print(error.code, error.text, "|", error, sep="")' "$slave" 2>&1) || true
expected="5$denied|connect: failed ($slave: $denied)"
[ "$out" = "$expected" ] || { printf 'Python, as nobody, said:\n%s\nnot:\n%s\n' "$out" "$expected"; exit 1; }

# The Tango server's Status, where PyTango is installed.
if /usr/bin/python3 -c 'import tango' 2>/dev/null; then
    # Tango's log folders and omniORB's sockets go in the test's folder, not in /tmp.
    mkdir "$work/tango"
    chown nobody "$work/tango"
    out=$(as_nobody env OPTISWAP_LIBRARY="$library" PYTHONPATH="$python_dir" TANGO_LOG_PATH="$work/tango" \
        ORBunixTransportDirectory="$work/tango/omni-%u" /usr/bin/python3 -c '
import sys
from tango.test_context import DeviceTestContext
from optiswap.tango import LensChanger
properties = {"Kind": "nikon", "Port": sys.argv[1], "ReconnectSeconds": "0"}
with DeviceTestContext(LensChanger, properties=properties, process=True) as proxy:
    print(proxy.state(), proxy.status(), sep="|")' "$slave" 2>&1 | tail -n 1)
    expected="FAULT|The nosepiece on $slave cannot be opened: $denied. Run Init to connect again."
    [ "$out" = "$expected" ] || { printf 'Tango, as nobody, said:\n%s\nnot:\n%s\n' "$out" "$expected"; exit 1; }
fi

# Root may open it.
out=$("$tool" --port "$slave" --device nikon get 2>&1)
echo "$out" | grep -q '^connect: ok' || { printf 'root could not open the line:\n%s\n' "$out"; exit 1; }
echo "a line nobody may open is named so by the tool, Python and Tango, with code 5"
