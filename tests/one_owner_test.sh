#!/bin/sh
# one_owner_test.sh EMULATOR TOOL [WINE_TOOL PREFIX_A PREFIX_B]
# One owner a line, across processes, whatever name reaches it: a host holds
# a line (`optiswap ... panel`), and every other name of that line is refused
# "held by another program" to another process, until the holder is killed
# (SIGKILL); run as root, a lock file that a user who may not open the
# device made and locked first keeps no one out. With the Windows tool: the same across Wine processes of one
# prefix, of two prefixes, and between Linux and Wine hosts; COM links and a
# \\.\Z: path to one device are one line there.
set -eu
emulator=$1 tool=$2 wine_tool=${3:-}
[ -x "$emulator" ] && [ -x "$tool" ] || { echo "no $emulator or $tool: build the linux preset first"; exit 77; }

work=$(mktemp -d)
pids=""
# line_file KEY: the file in /tmp that every host locks for the line KEY
line_file() {
    /usr/bin/python3 -c 'import sys; print("/tmp/optiswap-line-" + "".join(
        c if c.isascii() and (c.isalnum() or c in ".-_") else "%%%02X" % ord(c) for c in sys.argv[1]))' "$1"
}
cleanup() {
    # The holders killed as a crash would left their lines' files: they go
    # while the lines are still this test's.
    [ -z "${slave:-}" ] || rm -f "$(line_file "serial:$(realpath -m "$slave")")"
    [ -z "${port:-}" ] || rm -f "$(line_file "server:127.0.0.1:$port")"
    for pid in $pids; do kill -9 "$pid" 2>/dev/null || true; done
    for prefix in ${prefix_a:-} ${prefix_b:-}; do WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # wait_for WHAT COMMAND...: retries COMMAND for up to 60 s (a Wine start is slow)
    what=$1
    shift
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ $tries -lt 3000 ] || { tail -n 5 "$work"/*.log; echo "$what did not come up"; exit 1; }
        sleep 0.02
    done
}

# hold NAME COMMAND...: starts a panel that holds its line; sets holder
hold() {
    name=$1
    shift
    "$@" --device nikon panel >"$work/$name.log" 2>&1 &
    holder=$!
    pids="$pids $holder"
    wait_for "$name" grep -q '^http' "$work/$name.log"
}

# release: kills the holder, as a crash would, and waits for it to be gone
release() {
    kill -9 "$holder"
    wait "$holder" 2>/dev/null || true
}

# expect WHAT held|free COMMAND...: one connect by another process
expect() {
    what=$1 state=$2
    shift 2
    out=$("$@" --device nikon get 2>&1 | tr -d '\r') || true
    case $state in
    held) echo "$out" | grep -q "held by another program" ;;
    free) echo "$out" | grep -q "^connect: ok" ;;
    esac || { printf '%s: expected %s, printed:\n%s\n' "$what" "$state" "$out"; exit 1; }
}

"$emulator" nikon >"$work/emulator.log" 2>&1 &
pids="$pids $!"
wait_for "the emulator" grep -q '^slave: ' "$work/emulator.log"
slave=$(sed -n 's/^slave: //p' "$work/emulator.log")
ln -s "$slave" "$work/link"

# Linux hosts: the device, and a link to it.
hold linux "$tool" --port "$slave"
expect "a link to the held device" held "$tool" --port "$work/link"
release
expect "the device after its holder was killed" free "$tool" --port "$work/link"

# squat: as root, has nobody, who may not open the device (root's, 0620),
# make the device's lock file in /tmp first and lock it, as every host would
squat() {
    [ "$(id -u)" = 0 ] || return 1
    [ -z "${squatter:-}" ] || { kill "$squatter"; wait "$squatter" 2>/dev/null || true; }
    file=$(line_file "serial:$(realpath "$slave")")
    setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)
os.fchmod(fd, 0o666)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
print("locked", flush=True)
time.sleep(600)' "$file" >"$work/squatter.log" 2>&1 &
    squatter=$!
    pids="$pids $squatter"
    wait_for "nobody's lock" grep -q '^locked' "$work/squatter.log"
}
if squat; then
    expect "the device whose lock file nobody made and locked" free "$tool" --port "$slave"
fi

# Network ports across processes, and an IPv4-mapped IPv6 address as its IPv4 address.
/usr/bin/python3 -c '
import socket, sys, time
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
print(server.getsockname()[1], flush=True)
time.sleep(600)' >"$work/server.port" &
pids="$pids $!"
wait_for "the server" test -s "$work/server.port"
port=$(cat "$work/server.port")
hold network "$tool" --port "tcp://127.0.0.1:$port"
expect "a second process on the server" held "$tool" --port "tcp://localhost:$port"
expect "the server by its IPv4-mapped address" held "$tool" --port "tcp://[::ffff:127.0.0.1]:$port"
release
expect "the server after its holder was killed" free "$tool" --port "tcp://[::ffff:127.0.0.1]:$port"

[ -n "$wine_tool" ] || { echo "one owner a line across Linux processes"; exit 0; }

prefix_a=$(realpath -m "$4") prefix_b=$(realpath -m "$5")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Debian's wineserver leaves its folder in TMPDIR: in the test's own.
export TMPDIR="$work"
for prefix in "$prefix_a" "$prefix_b"; do
    mkdir -p "$prefix"
    WINEPREFIX=$prefix wineboot >/dev/null 2>&1
    # Two COM names of the device in each prefix.
    ln -sfn "$slave" "$prefix/dosdevices/com21"
    ln -sfn "$slave" "$prefix/dosdevices/com22"
done
in_a() { WINEPREFIX=$prefix_a exec wine "$wine_tool" "$@"; }
in_b() { WINEPREFIX=$prefix_b exec wine "$wine_tool" "$@"; }
z_path='\\.\Z:'$(echo "$slave" | tr / '\\')

hold wine in_a --port 21
expect "another COM name of the device" held in_a --port 22
expect "a \\\\.\\Z: path to the device" held in_a --port "$z_path"
expect "the device from another prefix" held in_b --port 21
expect "the device from Linux" held "$tool" --port "$slave"
release
expect "the device from Linux after the Wine holder was killed" free "$tool" --port "$slave"
expect "the device from another prefix after the holder was killed" free in_b --port 22

if squat; then
    expect "the device whose lock file nobody made and locked, from Wine" free in_a --port 21
fi

hold linux-for-wine "$tool" --port "$slave"
expect "the device held by Linux, from Wine" held in_a --port 21
release
expect "the device from Wine after the Linux holder was killed" free in_a --port 21

hold wine-network in_a --port "tcp://127.0.0.1:$port"
expect "the server held under Wine, from Linux" held "$tool" --port "tcp://[::ffff:127.0.0.1]:$port"
expect "the server held under Wine, from another prefix" held in_b --port "tcp://127.0.0.1:$port"
release
expect "the server from Linux after the Wine holder was killed" free "$tool" --port "tcp://127.0.0.1:$port"
echo "one owner a line across Linux processes, Wine processes and Wine prefixes"
