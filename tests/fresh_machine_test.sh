#!/usr/bin/env bash
# fresh_machine_test.sh [CHECKOUT]: a new user's first steps on a bare Debian 12
# root, made with debootstrap (minbase and git) from this machine's own apt
# sources, on a clone of the checkout's HEAD, as root, in the environment a
# fresh root has (no LANG, a HOME holding the clone alone):
#  - in one copy of the root, the README's first command (scripts/run) and the
#    session it prints, then its second, scripts/test: its table of stages,
#    the skips and why, a failed stage's last lines, and whatever the tests
#    left in HOME, /tmp or the mounts, which fails the test too;
#  - in another, debian/control's Build-Depends alone (apt-get build-dep ./),
#    the packages built by hand with dpkg-buildpackage (leaving nothing
#    untracked), installed with apt install ./*.deb, a session with the
#    installed tool and one with python3; then docs/installing.md's pip lines
#    in a plain venv, and a session with the venv's Python.
# The base root and the packages apt downloads are kept in
# /var/cache/optiswap-fresh-machine; each root is a copy in a mktemp dir, a
# mount of its own with its own /run (so that ip netns works in it and what
# the tests mount stays in it), unmounted and removed whatever happens. Ends
# with the time of each step and the disk the root and its builds took.
# Exits 77 (skipped), saying why, without root or debootstrap.
# shellcheck disable=SC2016  # the commands in single quotes expand in the root
set -euo pipefail
checkout=$(cd "${1:-$(dirname "$0")/..}" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: debootstrap and chroot need root"; exit 77; }
command -v debootstrap >/dev/null ||
    { echo "skipped: debootstrap is not installed (apt-get install -y debootstrap)"; exit 77; }

suite=bookworm
cache=/var/cache/optiswap-fresh-machine
base=$cache/$suite-minbase
archives=$cache/archives
work=$(mktemp -d "${TMPDIR:-/tmp}/optiswap-fresh.XXXXXX")
times=()

note_time() {  # note_time WHAT START
    times+=("$(printf '%-40s %5ss' "$1" $((SECONDS - $2)))")
}

leave_root() {  # leave_root ROOT: ends what still runs in it, unmounts it, removes it
    local root=$1 process
    for process in /proc/[0-9]*; do
        [ "$(readlink "$process/root" 2>/dev/null)" = "$root" ] && kill -9 "${process#/proc/}" 2>/dev/null
    done
    # Every mount in it, its own and those a test left, is under the root's own.
    if mountpoint -q "$root"; then umount -R "$root" || umount -R -l "$root"; fi
    if grep -q " ${root}[/ ]" /proc/self/mounts; then
        echo "still mounted under $root: left in place"
        return 1
    fi
    rm -rf --one-file-system "$root"
}
finish() {
    local status=$? root
    [ ${#times[@]} -eq 0 ] || printf '%s\n' "${times[@]}"
    for root in "$work"/*/; do [ -d "$root" ] && { leave_root "${root%/}" || status=1; }; done
    grep -q " $work/" /proc/self/mounts || rm -rf --one-file-system "$work"
    exit $status
}
trap finish EXIT
trap 'exit 1' INT TERM

# The machine's own Debian sources for the suite: those apt reads today.
sources=$(apt-cache policy | awk -v suite="$suite" '
    $2 ~ /^(http|https|file):/ && $3 ~ ("^" suite "(-updates|-security)?/main$") {
        split($3, where, "/"); print "deb " $2 " " where[1] " main" }' | sort -u)
mirror=$(awk -v suite="$suite" '$3 == suite { print $2; exit }' <<<"$sources")
[ -n "$mirror" ] || { echo "this machine's apt sources have no $suite/main"; exit 1; }

if [ ! -d "$base" ]; then
    echo "== debootstrap $suite from $mirror into $base"
    start=$SECONDS
    rm -rf "$base.new"
    mkdir -p "$cache"
    debootstrap --variant=minbase --include=git "$suite" "$base.new" "$mirror"
    echo "$sources" >"$base.new/etc/apt/sources.list"
    mv "$base.new" "$base"
    echo $((SECONDS - start)) >"$cache/debootstrap-seconds"
    note_time "debootstrap" "$start"
else
    times+=("$(printf '%-40s %5s (cached; made in %ss)' debootstrap - "$(cat "$cache/debootstrap-seconds" 2>/dev/null)")")
fi
mkdir -p "$archives/partial"

enter_root() {  # enter_root NAME: a copy of the base root, mounted, with a clone of HEAD in /root/optiswap
    local root=$work/$1
    cp -a "$base" "$root"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # No service starts inside the root.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod +x "$root/usr/sbin/policy-rc.d"
    rm -f "$root/dev/ptmx"
    ln -s pts/ptmx "$root/dev/ptmx"
    # The network bench's switches make tap devices.
    mkdir "$root/dev/net"
    mknod -m 0666 "$root/dev/net/tun" c 10 200
    # apt keeps what it downloads, for the next run.
    echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$root/etc/apt/apt.conf.d/90optiswap-keep-packages"
    # The root is a mount point of its own, private: what is mounted in it
    # stays in it, and a test that remounts / (ip netns exec does) can.
    mount --bind "$root" "$root"
    mount --make-private "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
    mount -t tmpfs tmpfs "$root/dev/shm"
    # /run/netns and the like go with the root, never onto the host's /run.
    mount -t tmpfs -o mode=0755 tmpfs "$root/run"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    git clone --quiet "$checkout" "$root/root/optiswap"
}
# in_root NAME COMMAND: runs COMMAND with bash in the root's checkout, as root,
# in the environment a fresh root has: no LANG, nothing but what is installed.
in_root() {
    chroot "$work/$1" /usr/bin/env -i HOME=/root TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        bash -euo pipefail -c "cd /root/optiswap && $2"
}
check_session() {  # check_session FILE LINE...: FILE has each LINE
    local line
    for line in "${@:2}"; do
        grep -qxF -- "$line" "$1" || { echo "the session lacks '$line':"; cat "$1"; exit 1; }
    done
}

echo "== the README's first command, scripts/run, on the fresh root"
enter_root run
root_size() { du -smx --exclude="$work/run/var/cache/apt/archives" "$work/run" | cut -f 1; }
size_fresh=$(root_size)
start=$SECONDS
in_root run 'scripts/run >/root/session.txt'
note_time "first command (scripts/run)" "$start"
# Its standard output is the session alone, every frame traced.
diff -u - "$work/run/root/session.txt" <<'EOF' || { echo "scripts/run printed another session"; exit 1; }
connect: ok
set 2: ok
  COM1 -> cRDC3\r        63 52 44 43 33 0d
  COM1 <- oRDC\r\n       6f 52 44 43 0d 0a
get: 3
  COM1 -> rRAR\r         72 52 41 52 0d
  COM1 <- aRAR3\r\n      61 52 41 52 33 0d 0a
forward: ok
  COM1 -> cRCW\r         63 52 43 57 0d
  COM1 <- oRCW\r\n       6f 52 43 57 0d 0a
get: 4
  COM1 -> rRAR\r         72 52 41 52 0d
  COM1 <- aRAR4\r\n      61 52 41 52 34 0d 0a
disconnect: ok
EOF

echo "== the README's second command, scripts/test, on the same root"
# The packages first, so that what they install is not taken for the tests'.
start=$SECONDS
in_root run "$(grep -m 1 '^scripts/require-packages ' "$checkout/scripts/test")"
note_time "the packages scripts/test installs" "$start"
# What the tests may leave: files in HOME (beside the checkout) and /tmp, mounts.
left_in_root() {  # left_in_root ROOT
    find "$1/root" "$1/tmp" -mindepth 1 -path "$1/root/optiswap" -prune -o -print | sed "s|^$1||"
    awk -v root="$1" 'index($2, root "/") == 1 { print "mount " substr($2, length(root) + 1) }' /proc/self/mounts
}
left_in_root "$work/run" | sort >"$work/before.txt"
size_before=$(root_size)
start=$SECONDS
tested=0
in_root run scripts/test >"$work/test.log" 2>&1 || tested=$?
note_time "second command (scripts/test)" "$start"
size_after=$(root_size)
builds=$(du -smx "$work/run/root/optiswap/build" | cut -f 1)
times+=("disk: the root ${size_fresh} MB fresh, ${size_before} MB with scripts/test's packages, ${size_after} MB after it; build/ ${builds} MB")
# Its table of stages, what did not run and why, and each failed stage's last lines.
sed -n '/^stage  *result/,$p' "$work/test.log"
# ctest keeps each test's output; a skip says why in its first words.
awk '/^[0-9]+\/[0-9]+ Test: / { split(FILENAME, path, "/"); name = path[length(path) - 3] " " $3 }
     /^(skipped: |SKIPPED \[)/ { print name ": " $0 }' \
    "$work"/run/root/optiswap/build/*/Testing/Temporary/LastTest.log 2>/dev/null || true
if [ "$tested" -ne 0 ]; then
    # Without the build's progress and the tests that passed: what failed shows.
    awk '/^== .*: FAILED in [0-9]+s$/ { print "== the last lines of " substr($0, 4) ":"
                                          for (i = (n > 150 ? n - 150 : 0); i < n; i++) print kept[i % 150] }
         /^== .*: (passed|FAILED) in [0-9]+s$/ { n = 0; next }
         /^\[ *[0-9]+%\]|^ +Start +[0-9]+: |^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed / { next }
         { kept[n % 150] = $0; n++ }' "$work/test.log"
    # A run that ended before its table: its end.
    grep -q '^stage  *result' "$work/test.log" || tail -n 40 "$work/test.log"
    echo "scripts/test failed on the fresh root (exit $tested)"
fi
# omniORB's folder of sockets, /tmp/omni-USER, where every Tango server is
# reached on its own machine, is left (and a killed server's socket in it).
left_in_root "$work/run" | sort | comm -13 "$work/before.txt" - | grep -v '^/tmp/omni-[^/]*\(/\|$\)' >"$work/left.txt" || true
if [ -s "$work/left.txt" ]; then
    echo "scripts/test left these in the root's HOME, /tmp and mounts:"
    cat "$work/left.txt"
    tested=1
fi
[ "$tested" -eq 0 ] || exit 1
leave_root "$work/run"

echo "== the Debian packages, with debian/control's Build-Depends alone"
enter_root deb
start=$SECONDS
in_root deb 'export DEBIAN_FRONTEND=noninteractive; apt-get update && apt-get build-dep -y ./'
note_time "apt-get build-dep ./" "$start"
start=$SECONDS
in_root deb 'dpkg-buildpackage -us -uc -b -j"$(nproc)" >/root/build.log 2>&1 || { tail -n 40 /root/build.log; exit 1; }'
note_time "package build (dpkg-buildpackage)" "$start"
in_root deb 'left=$(git status --porcelain); [ -z "$left" ] || { echo "dpkg-buildpackage left untracked: $left"; exit 1; }'

echo "== the packages installed with apt, a session each with the tool and python3"
start=$SECONDS
in_root deb 'cd /root && DEBIAN_FRONTEND=noninteractive apt install -y ./*.deb'
note_time "apt install ./*.deb" "$start"
in_root deb 'optiswap --device nikon --emulate set 2 get >/root/tool.txt'
check_session "$work/deb/root/tool.txt" "set 2: ok" "get: 3"
# Build-Depends brought the panel's packages: the packaged tool has its panel.
in_root deb 'optiswap panel --help | grep -q -- --listen' || { echo "the packaged tool has no panel"; exit 1; }
python_session='import optiswap
with optiswap.Nikon(port="emulate:nikon") as nosepiece:
    nosepiece.set_position(2)
    print("position", nosepiece.get_position())
print("from", optiswap.__file__)'
from_venv="from /root/optiswap/venv/lib/python3.*/site-packages/optiswap/__init__.py"
in_root deb "cd /root && python3 -c '$python_session' >/root/python.txt"
check_session "$work/deb/root/python.txt" "position 3" "from /usr/lib/python3/dist-packages/optiswap/__init__.py"

echo "== docs/installing.md's pip lines, in a plain venv"
# The code lines of its section "## pip", as a user runs them, as root.
pip_lines=$(awk '/^## / { inside = ($0 == "## pip") } inside && /^    / { sub(/^    (sudo )?/, ""); print }' \
    "$checkout/docs/installing.md")
[ -n "$pip_lines" ] || { echo "docs/installing.md has no pip lines"; exit 1; }
printf '%s\n' "$pip_lines"
start=$SECONDS
in_root deb "export DEBIAN_FRONTEND=noninteractive; $pip_lines"
note_time "pip lines of docs/installing.md" "$start"
in_root deb "cd /root && optiswap/venv/bin/python -c '$python_session' >/root/venv.txt"
check_session "$work/deb/root/venv.txt" "position 3"
grep -qx "$from_venv" "$work/deb/root/venv.txt" || { echo "the venv imported another package:"; cat "$work/deb/root/venv.txt"; exit 1; }
version=$(in_root deb 'dpkg-parsechangelog -S Version')
for file in "optiswap-$version-py3-none-linux_$(uname -m).whl" "optiswap-$version.tar.gz"; do
    [ -f "$work/deb/root/optiswap/python/dist/$file" ] || { echo "python3 -m build made no $file"; exit 1; }
done
leave_root "$work/deb"

echo "== the fresh machine passed"
