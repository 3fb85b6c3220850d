#!/bin/sh
# hangup_wine_test.sh EMULATOR WINE_RUN PREFIX TOOL
# The Windows tool under Wine moves the Linux optiswap-emu's nosepiece on a
# pseudo-terminal, which the prefix maps to COM9; the emulator ends (its
# master closes, as a line unplugged) half a second into the move. The wait
# for the move must end with the hang-up, not run until its time is up and
# then report a time-out. Exits 77 (skipped) without the emulator.
set -eu
emulator=$1 wine_run=$2 prefix=$(realpath -m "$3") tool=$4
[ -x "$emulator" ] || { echo "no $emulator: build the linux preset first"; exit 77; }

work=$(mktemp -d)
emulator_pid=
trap '[ -z "$emulator_pid" ] || kill $emulator_pid 2>/dev/null || true; rm -rf "$work"' EXIT

wait_for() {  # wait_for WHAT COMMAND...: retries COMMAND for up to 30 s
    what=$1
    shift
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ $tries -lt 1500 ] || { cat "$work"/*.log; echo "$what did not come"; exit 1; }
        sleep 0.02
    done
}

# The prefix is made on first use: run something in it before the emulator links its port.
"$wine_run" "$prefix" "$tool" --version >/dev/null
"$emulator" nikon --com 9 --move-ms 60000 --wine-prefix "$prefix" >"$work/emulator.log" 2>&1 &
emulator_pid=$!
wait_for "the emulator" grep -q '^slave: ' "$work/emulator.log"
wait_for "the link of COM9" grep -q '^wine: ' "$work/emulator.log"

"$wine_run" "$prefix" "$tool" --device nikon --port COM9 --wait-ms 60000 set 2 >"$work/tool.log" 2>&1 &
tool_pid=$!
wait_for "the move" grep -q -- '-> cRDC3' "$work/emulator.log"
sleep 0.5  # into the move
kill $emulator_pid
emulator_pid=
status=0
wait $tool_pid || status=$?
out=$(tr -d '\r' <"$work/tool.log")
case $out in
*"set 2: failed (COM9: the device hung up)"*) ;;
*)
    printf 'optiswap.exe: exit %s, printed:\n%s\n' "$status" "$out"
    exit 1
    ;;
esac
echo "the wait for the move ended with the hang-up"
