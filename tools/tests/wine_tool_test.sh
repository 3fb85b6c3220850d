#!/bin/sh
# wine_tool_test.sh EMULATOR WINE_RUN PREFIX TOOL CONSOLE_CLOSE
# Runs the Linux optiswap-emu natively as COM7 of the Wine prefix, then the
# Windows tool under Wine against it; CONSOLE_CLOSE stops it during a move.
# Exits 77 (skipped) without the emulator.
set -eu
emulator=$1 wine_run=$2 prefix=$(realpath -m "$3") tool=$4 console_close=$5
[ -x "$emulator" ] || { echo "no $emulator: build the linux preset first"; exit 77; }

out_file=$(mktemp)
err_file=$(mktemp)
log=$(mktemp)
instrument=$(mktemp)
bad_instrument=$(mktemp)
slow_log=$(mktemp)
closer_out=$(mktemp)
closer_in=$(mktemp -u)
emulator_pid= slow_pid=
trap 'for pid in $emulator_pid $slow_pid; do kill $pid; done; rm -f "$out_file" "$err_file" "$log" "$instrument" "$bad_instrument" "$slow_log" "$closer_out" "$closer_in"' EXIT

# check EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR ARGS...; a step's "ms" is read as 0.
check() {
    expected_status=$1 expected=$2 expected_err=$3
    shift 3
    status=0
    "$wine_run" "$prefix" "$tool" "$@" >"$out_file" 2>"$err_file" || status=$?
    out=$(tr -d '\r' <"$out_file" | sed 's/"ms":[0-9]*/"ms":0/')
    err=$(tr -d '\r' <"$err_file")
    if [ "$status" -ne "$expected_status" ] || [ "$out" != "$expected" ] || [ "$err" != "$expected_err" ]; then
        printf 'optiswap.exe %s\nexit %s, printed:\n%s\nand on standard error:\n%s\n' "$*" "$status" "$out" "$err"
        printf 'expected exit %s, printed:\n%s\nand on standard error:\n%s\n' "$expected_status" "$expected" "$expected_err"
        exit 1
    fi
}

# Also makes the prefix, which Wine must have set up before the emulator links its port there.
check 0 "connect: ok
get: ok
disconnect: ok" "" --device simulation get

"$emulator" nikon --com 7 --wine-prefix "$prefix" >"$log" 2>&1 &
emulator_pid=$!
tries=0
until grep -q '^wine: ' "$log"; do
    tries=$((tries + 1))
    [ $tries -lt 1500 ] && kill -0 $emulator_pid 2>/dev/null || { cat "$log"; echo "the emulator did not start"; exit 1; }
    sleep 0.02
done

check 0 "connect: ok
set 2: ok
get: 3
disconnect: ok" "" --device nikon --port 7 set 2 get
grep -q -- '-> cRDC3' "$log" && grep -q -- '-> rRAR' "$log" || { cat "$log"; exit 1; }
check 1 "" "connect: failed (COM99: no such port)
get: failed (not connected)" --device nikon --port 99 get
# The same port by its names, and a name that is none.
check 0 "connect: ok
get: 3
disconnect: ok" "" --device nikon --port COM7 get
check 0 "connect: ok
get: 3
disconnect: ok" "" --device nikon --port '\\.\COM7' get
check 1 "" "connect: failed (ttyS6: invalid port name)
get: failed (not connected)" --device nikon --port ttyS6 get
check 1 "" "connect: failed (emulate:nikon?speed=1: bad emulate: device or option)
get: failed (not connected)" --device nikon --port 'emulate:nikon?speed=1' get
check 1 "connect: ok
wait: ok
disconnect: ok" "set 8: refused by the device (error 2)" --device nikon --port 7 --positions 9 set 8 wait
check 1 '{"operation":"connect","ok":true,"ms":0}
{"operation":"set 8","ok":false,"error":536870914,"error_text":"refused by the device (error 2)","ms":0}
{"operation":"get","ok":true,"position":3,"ms":0}
{"operation":"disconnect","ok":true,"ms":0}' "" --device nikon --port 7 --json --positions 9 set 8 get
# An instrument file: the nosepiece on COM7 by its name and its lenses by label;
# with --emulate, both changers of the file inside the tool.
cat >"$instrument" <<'TOML'
[changers.objectives]
kind = "nikon"
port = "7"
labels = ["4x", "10x", "20x", "40x", "60x oil", "100x oil"]

[changers.filters]
kind = "turret"
port = "8"
labels = ["DAPI", "GFP", "RFP", "Cy5"]
TOML
printf '[changers.a]\nkind = "nikon"\nport = "3"\nlabels = ["x", "x"]\n' >"$bad_instrument"
instrument_file=$(WINEPREFIX="$prefix" winepath -w "$instrument")
bad_file=$(WINEPREFIX="$prefix" winepath -w "$bad_instrument")
check 0 "connect: ok
set 40x: ok
get: 4 (40x)
set 2: ok
disconnect: ok" "" --instrument "$instrument_file" --changer objectives set 40x get set 2
grep -q -- '-> cRDC4' "$log" || { cat "$log"; exit 1; }
check 0 "objectives: 1 (4x)
filters: -1 (the last position sent; the turret reports none)" "" --instrument "$instrument_file" --emulate status
check 0 '{"operation":"connect","changer":"filters","ok":true,"ms":0}
{"operation":"set RFP","changer":"filters","ok":true,"ms":0}
{"operation":"get","changer":"filters","ok":true,"position":3,"label":"RFP","ms":0}
{"operation":"disconnect","changer":"filters","ok":true,"ms":0}' "" --instrument "$instrument_file" --emulate --changer filters --json set RFP get
check 2 "" "optiswap: $bad_file:4: changer \"a\": label \"x\" appears twice
see optiswap --help" --instrument "$bad_file" status
# A position the nosepiece does not have is refused before the port is opened.
check 2 "" "optiswap: set 6: the nosepiece's positions are 0 to 5, its own 1 to 6 (--positions N for another count)
see optiswap --help" --device nikon --port 7 set 6
check 2 "" "optiswap: --port takes a non-negative decimal number, not '0x7'
see optiswap --help" --device nikon --port 0x7 get
# The emulated changers inside the Windows tool, through emulate: ports.
check 0 "connect: ok
set 2: ok
get: 3
backward: ok
get: 1
disconnect: ok" "" --device nikon --emulate set 2 get backward get
check 1 "connect: ok
  COM1 -> mo\\r           6d 6f 0d
set 3: ok
  COM1 -> xq##t3\\r       78 71 23 23 74 33 0d
get: 3 (the last position sent; the turret reports none)
home: ok
  COM1 -> kl\\r           6b 6c 0d
  COM1 -> xq##gh\\r       78 71 23 23 67 68 0d
disconnect: ok" "forward: failed (the turret cannot step)" --device turret --emulate --trace set 3 get forward home
OPTISWAP_COM63=emulate:nikon "$wine_run" "$prefix" "$tool" ports >"$out_file"
grep -q '^COM63   emulate:nikon  (OPTISWAP_COM63)' "$out_file" || { cat "$out_file"; echo "ports did not list COM63"; exit 1; }
# The prefix's COM links, the runner's pairs and the emulator's, are the system's ports.
for port in 3 4 5 6 7; do
    grep -q "^COM$port    COM$port  .*/dosdevices/com$port" "$out_file" || { cat "$out_file"; echo "ports did not list COM$port"; exit 1; }
done

# Why a port did not open, in the code and text Linux gives for the same cause:
# VARIABLE|PORT|CODE|TEXT.
connect_fails() {
    variable=$1 port=$2 code=$3 text=$4
    status=0
    env ${variable:+"$variable"} "$wine_run" "$prefix" "$tool" --device nikon --port "$port" --json get >"$out_file" || status=$?
    line=$(head -n 1 "$out_file" | tr -d '\r' | sed 's/"ms":[0-9]*/"ms":0/')
    expected="{\"operation\":\"connect\",\"ok\":false,\"error\":$code,\"error_text\":\"$text\",\"ms\":0}"
    [ "$status" -eq 1 ] && [ "$line" = "$expected" ] ||
        { printf '%s --port %s: exit %s, %s\nexpected %s\n' "$variable" "$port" "$status" "$line" "$expected"; exit 1; }
}
while IFS='|' read -r variable port code text; do
    connect_fails "$variable" "$port" "$code" "$text"
done <<'CASES'
|/dev/pts/1|2|no such port
OPTISWAP_COM3=/dev/pts/46|3|2|no such port
|COM99|2|no such port
|\\.\Z:\nowhere\COM3|2|no such port
|NUL|1200|not a serial port
|\\.\C:\windows|1200|not a serial port
|\\.\C:\windows\win.ini|1200|not a serial port
|\\.\CON|1200|not a serial port
|\\.\COM<>|123|invalid port name
CASES
connect_fails "" "COM$(printf '%0300d' 1)" 206 "port name too long"

# A message with characters beyond ASCII comes out as written: redirected as
# UTF-8, and on the console (Wine's, on a UTF-8 terminal) as those characters,
# whatever the console's code page.
check 1 "" "connect: failed (COM¹Ω: invalid port name)
get: failed (not connected)" --device nikon --port 'COM¹Ω' get
LC_ALL=C.UTF-8 /usr/bin/python3 - "$wine_run" "$prefix" "$tool" <<'PY'
import os, pty, re, sys
pid, terminal = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:] + ["--device", "nikon", "--port", "COM¹Ω", "get"])
shown = b""
while True:
    try:
        chunk = os.read(terminal, 4096)
    except OSError:  # the terminal's far end closed
        break
    if not chunk:
        break
    shown += chunk
os.waitpid(pid, 0)
# The console's terminal codes: a move to the right stands for blanks.
shown = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or 1), shown)
shown = re.sub(rb"\x1b\[[?0-9;]*[A-Za-z]|\x1b\][^\x07]*\x07|\r", b"", shown)
if "connect: failed (COM¹Ω: invalid port name)\n".encode() not in shown:
    sys.exit(f"the console showed {shown!r}")
PY

# A nosepiece on COM9 whose moves take a minute. The tool is stopped once its
# move is on the line, by Ctrl-C in its console or by its console closed, as
# the system does each: the cut step is printed, the changer disconnected and
# its line left free, and the tool exits with its status for each.
"$emulator" nikon --com 9 --move-ms 60000 --wine-prefix "$prefix" >"$slow_log" 2>&1 &
slow_pid=$!
tries=0
until grep -q '^wine: ' "$slow_log"; do
    tries=$((tries + 1))
    [ $tries -lt 1500 ] && kill -0 $slow_pid 2>/dev/null || { cat "$slow_log"; echo "the emulator did not start"; exit 1; }
    sleep 0.02
done
mkfifo "$closer_in"
stop_during_move() {
    how=$1 stop_status=$2
    moves=$(grep -c -- '-> cRDC3' "$slow_log" || true)
    "$wine_run" "$prefix" "$tool" --device nikon --port 9 set 2 get >"$out_file" 2>"$err_file" &
    tool_pid=$!
    until [ "$(grep -c -- '-> cRDC3' "$slow_log" || true)" -gt "$moves" ]; do
        kill -0 $tool_pid 2>/dev/null || { cat "$out_file" "$err_file"; echo "the tool ended before its move"; exit 1; }
        sleep 0.02
    done
    # Started once the tool runs, as it looks for it; Wine takes longer to start it than a step takes.
    WINEPREFIX="$prefix" WINEDEBUG=-all wine "$console_close" "$(basename "$tool")" $how <"$closer_in" >"$closer_out" &
    closer_pid=$!
    exec 8>"$closer_in"
    until grep -q '^ready' "$closer_out"; do
        kill -0 $closer_pid 2>/dev/null || { cat "$closer_out"; echo "console_close did not find the tool"; exit 1; }
        sleep 0.02
    done
    echo go >&8
    exec 8>&-
    wait $closer_pid || { cat "$closer_out"; echo "console_close failed"; exit 1; }
    status=0
    wait $tool_pid || status=$?
    out=$(tr -d '\r' <"$out_file")
    err=$(tr -d '\r' <"$err_file")
    if [ "$out" != "connect: ok
disconnect: ok" ] || [ "$err" != "set 2: interrupted" ] || [ "$status" -ne "$stop_status" ]; then
        printf '%s during a move: exit %s, printed:\n%s\nand on standard error:\n%s\n' "${how:-close}" "$status" "$out" "$err"
        exit 1
    fi
    check 0 "connect: ok
home: ok
disconnect: ok" "" --device nikon --port 9 home
}
stop_during_move ctrl-c 130
stop_during_move "" 129

echo "optiswap.exe drove the emulated nosepiece on COM7, and stopped cleanly on COM9"
