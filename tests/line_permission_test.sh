#!/bin/sh
# line_permission_test.sh EMULATOR TOOL LIBRARY PYTHON_DIR
# A line the user may not open is named so by the tool and by Python, with
# code 5: the emulator's pseudo-terminal, made root's alone, opened as nobody.
# Run as root; skipped for anyone else.
set -eu
emulator=$1 tool=$2 library=$3 python_dir=$4
[ "$(id -u)" = 0 ] || { echo "needs root, to be another user than nobody"; exit 77; }
work=$(mktemp -d)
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
as_nobody() { (cd "$work" && setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"); }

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
    print(error.code, error.text, "|", error, sep="")' "$slave" 2>&1)
expected="5$denied|connect: failed ($slave: $denied)"
[ "$out" = "$expected" ] || { printf 'Python, as nobody, said:\n%s\nnot:\n%s\n' "$out" "$expected"; exit 1; }

# Root may open it.
out=$("$tool" --port "$slave" --device nikon get 2>&1)
echo "$out" | grep -q '^connect: ok' || { printf 'root could not open the line:\n%s\n' "$out"; exit 1; }
echo "a line nobody may open is named so by the tool and Python, with code 5"
