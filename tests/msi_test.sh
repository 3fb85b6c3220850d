#!/bin/sh
# msi_test.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION WINE_RUN
# Builds the installer (the target msi) and one of a newer version from the
# same files, then in a Wine prefix of its own: installs it with msiexec /qn,
# checks that every file is in Program Files\Optiswap with the Start-menu
# entries beside, runs a session with the installed tool and the MSVC-ABI C
# host built against the installed tree as docs/windows.md says, upgrades to
# the newer package (one product left, of the newer version), and
# uninstalls: no file, entry or registry key is left.
set -eu
build=$1 source=$2 work=$3 version=$4 wine_run=$5
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true; rm -rf "$prefix"' EXIT
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
wine_in() { "$wine_run" "$prefix" "$@"; }

cmake --build "$build" --target msi >/dev/null
msi=$build/packages/optiswap-$version-win64.msi
[ -f "$msi" ] || { echo "the target msi made no $msi"; exit 1; }
newer=$(echo "$version" | awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }')
newer_msi=$work/optiswap-$newer-win64.msi
cmake -DSTAGE="$build/msi/stage" -DVERSION="$newer" -DSOURCE="$work/newer.wxs" -DOUTPUT="$newer_msi" \
    -DWIXL="$(command -v wixl)" -P "$source/cmake/MakeMsi.cmake" >/dev/null

installed=$prefix/drive_c/Program\ Files/Optiswap
# The products that Apps & features lists as Optiswap, as NAME VERSION lines.
products() {
    wine_in reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s | tr -d '\r' |
        awk '$1 == "DisplayName" && $3 == "Optiswap" && NF == 3 { name = $3 } $1 == "DisplayVersion" && name { print name, $3; name = "" }'
}
menu_entries() { find "$prefix/drive_c" -name '*.lnk' -path '*Start Menu*Optiswap*' | sed 's|.*/||' | sort | tr '\n' ';'; }
check_installed() {
    expected=$1
    (cd "$build/msi/stage" && find . -type f | sort) >"$work/staged.txt"
    (cd "$installed" && find . -type f | sort) >"$work/installed.txt"
    diff "$work/staged.txt" "$work/installed.txt" || { echo "installed files differ from the staged ones"; exit 1; }
    for file in bin/Optiswap.dll bin/optiswap.exe lib/Optiswap.lib lib/libOptiswap.a include/Optiswap.h include/OptiswapC.h \
        include/OptiswapVersion.h python/optiswap/__init__.py docs/html/index.html LICENSE README.md; do
        [ -f "$installed/$file" ] || { echo "not installed: $file"; exit 1; }
    done
    [ "$(menu_entries)" = "Optiswap manual.lnk;Optiswap panel, emulated nosepiece.lnk;" ] ||
        { echo "Start-menu entries: $(menu_entries)"; exit 1; }
    # What each entry starts, in the link's text.
    links=$(find "$prefix/drive_c" -name '*.lnk' -path '*Start Menu*Optiswap*' -exec cat {} + | tr -d '\000')
    for target in 'C:\Program Files\Optiswap\bin\optiswap.exe' 'panel --device nikon --emulate' \
        'C:\Program Files\Optiswap\docs\html\index.html'; do
        case $links in *"$target"*) ;; *) echo "no Start-menu entry starts $target"; exit 1 ;; esac
    done
    [ "$(products)" = "$expected" ] || { echo "installed products: $(products); expected $expected"; exit 1; }
}

wine_in msiexec /i "$(windows_path "$msi")" /qn
check_installed "Optiswap $version"

wine_in 'C:\Program Files\Optiswap\bin\optiswap.exe' --device nikon --emulate set 2 get 2>"$work/session.err" |
    tr -d '\r' >"$work/session.txt"
printf 'connect: ok\nset 2: ok\nget: 3\ndisconnect: ok\n' | diff - "$work/session.txt" ||
    { echo "the installed tool's session failed:"; cat "$work/session.err"; exit 1; }

# The C host, built as docs/windows.md says against the installed tree with
# LLVM's tools: its section's indented lines but MSVC's cl, in a folder of
# their own, %OPTISWAP% being the installed tree. It finds the installed DLL
# through the PATH alone.
sed -n '/^## Building the C host against the installed tree/,/^## /{/^    /s/^    //p}' "$source/docs/windows.md" |
    grep -v -e '^set OPTISWAP=' -e '^cl ' >"$work/host_commands"
[ "$(grep -c -e '^llvm-dlltool ' -e '^clang ' -e '^lld-link ' "$work/host_commands")" = 3 ] ||
    { echo "docs/windows.md's LLVM lines are not the three this test runs:"; cat "$work/host_commands"; exit 1; }
mkdir "$work/host"
while IFS= read -r command; do
    command=$(printf '%s' "$command" | sed "s|%OPTISWAP%|$installed|g" | tr '\\' /)
    (cd "$work/host" && eval "$command") || { echo "failed: $command"; exit 1; }
done <"$work/host_commands"
imports=$(llvm-objdump -p "$work/host/c_host.exe" | sed -n 's/^ *DLL Name: //p' | sort | tr '\n' ' ')
[ "$imports" = "KERNEL32.dll Optiswap.dll " ] || { echo "c_host.exe imports from: $imports"; exit 1; }
WINEPATH='C:\Program Files\Optiswap\bin' OPTISWAP_EXPECTED_VERSION=$version \
    /usr/bin/python3 "$source/tests/c_host/run_session.py" wine "$wine_run" "$prefix" "$work/host/c_host.exe"

wine_in msiexec /i "$(windows_path "$newer_msi")" /qn
check_installed "Optiswap $newer"

wine_in msiexec /x "$(windows_path "$newer_msi")" /qn
[ ! -e "$installed" ] || { echo "left after uninstalling:"; find "$installed"; exit 1; }
[ -z "$(menu_entries)" ] || { echo "Start-menu entries left: $(menu_entries)"; exit 1; }
[ -z "$(products)" ] || { echo "products left: $(products)"; exit 1; }
if wine_in reg query 'HKLM\Software\Optiswap' >/dev/null 2>&1; then echo "HKLM\\Software\\Optiswap left"; exit 1; fi
echo "installed $(basename "$msi") ($(stat -c %s "$msi") bytes) under Wine, ran the tool and a C host from it," \
    "upgraded to $newer and uninstalled it without a trace"
