#!/bin/sh
# network_wine_test.sh EMULATOR WINE_RUN PREFIX TOOL
# The Windows tool under Wine drives the Linux optiswap-emu's nosepiece
# through ser2net, once over tcp:// and once over rfc2217://. Exits 77
# (skipped) without the emulator or ser2net.
set -eu
emulator=$1 wine_run=$2 prefix=$(realpath -m "$3") tool=$4
[ -x "$emulator" ] || { echo "no $emulator: build the linux preset first"; exit 77; }
command -v ser2net >/dev/null || { echo "ser2net is not installed"; exit 77; }

work=$(mktemp -d)
emulator_pid= ser2net_pid=
trap 'for pid in $emulator_pid $ser2net_pid; do kill $pid 2>/dev/null || true; done; rm -rf "$work"' EXIT

wait_for() {  # wait_for WHAT COMMAND...: retries COMMAND for up to 30 s
    what=$1
    shift
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ $tries -lt 1500 ] || { cat "$work"/*.log; echo "$what did not come up"; exit 1; }
        sleep 0.02
    done
}

"$emulator" nikon --com 7 >"$work/emulator.log" 2>&1 &
emulator_pid=$!
wait_for "the emulator" grep -q '^slave: ' "$work/emulator.log"
slave=$(sed -n 's/^slave: //p' "$work/emulator.log")

ports=$(/usr/bin/python3 -c '
import socket
listeners = [socket.socket() for _ in range(2)]
for s in listeners:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in listeners))')
set -- $ports
tcp_port=$1 rfc2217_port=$2
cat >"$work/ser2net.yaml" <<EOF
connection: &raw
  accepter: tcp,127.0.0.1,$tcp_port
  connector: serialdev,$slave,9600n81,local
connection: &telnet
  accepter: telnet(rfc2217),tcp,127.0.0.1,$rfc2217_port
  connector: serialdev,$slave,9600n81,local
EOF
ser2net -n -d -c "$work/ser2net.yaml" >"$work/ser2net.log" 2>&1 &
ser2net_pid=$!
listening() { grep -qi "0100007F:$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp; }
wait_for "ser2net" listening "$tcp_port"
wait_for "ser2net" listening "$rfc2217_port"

for target in "tcp://127.0.0.1:$tcp_port" "rfc2217://127.0.0.1:$rfc2217_port"; do
    status=0
    out=$(OPTISWAP_COM7=$target "$wine_run" "$prefix" "$tool" --device nikon --port 7 set 2 get | tr -d '\r') ||
        status=$?
    expected="connect: ok
set 2: ok
get: 3
disconnect: ok"
    if [ "$status" -ne 0 ] || [ "$out" != "$expected" ]; then
        printf 'optiswap.exe through %s: exit %s, printed:\n%s\nexpected:\n%s\n' "$target" "$status" "$out" "$expected"
        exit 1
    fi
done

# Every frame the nosepiece received, in order: both sessions' and nothing else.
frames=$(awk '$2 == "->" { printf "%s ", $3 }' "$work/emulator.log")
if [ "$frames" != 'cRDC3\r rRAR\r cRDC3\r rRAR\r ' ]; then
    cat "$work/emulator.log"
    echo "the nosepiece received: $frames"
    exit 1
fi
echo "optiswap.exe drove the emulated nosepiece through ser2net over tcp:// and rfc2217://"
