#!/bin/sh
# host_build_test.sh SOURCE_DIR BINARY_DIR WORK_DIR
# Runs the README's commands that build a host against the build tree and
# against an install in a prefix, as written, and runs each host they make.
# They run in WORK_DIR, which holds the checkout's folders they name by
# links (build/linux is BINARY_DIR), with HOME there too.
set -eu
source=$1 binary=$2 work=$3
rm -rf "$work"
mkdir -p "$work/build" "$work/home"
ln -s "$source/include" "$work/include"
ln -s "$source/examples" "$work/examples"
ln -s "$binary" "$work/build/linux"

# The section's indented lines: one command each.
sed -n '/^## Building a host/,/^## /{/^    /s/^    //p}' "$source/README.md" >"$work/commands"
[ "$(grep -c -e '-o simulation_host' -e '-o c_host' "$work/commands")" = 4 ] ||
    { echo "the README's host commands are not the four builds this test runs:"; cat "$work/commands"; exit 1; }

cd "$work"
export HOME="$work/home"
while IFS= read -r command; do
    eval "$command" >/dev/null || { echo "failed: $command"; exit 1; }
    case $command in
    *"-o "*)
        host=${command##*-o }
        "./$host" >"$work/printed" || { echo "$host, built by: $command"; cat "$work/printed"; exit 1; } ;;
    esac
done <"$work/commands"
rm -rf "$work"
echo "the README's hosts built against the build tree and an install, and ran"
