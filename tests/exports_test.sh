#!/bin/sh
# exports_test.sh HEADER LIBRARY [DEF MSVC_IMPORT_LIBRARY]
# Every function that the C header declares is exported unmangled: in the
# shared library's dynamic symbols (Linux) or the DLL's export table (Windows),
# and on Windows also listed in the .def file and in the MSVC import library.
set -eu
header=$1 library=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -o 'optiswap_[a-z_]*(' "$header" | tr -d '(' | sort -u >"$work/declared"
[ "$(wc -l <"$work/declared")" -ge 20 ] || { echo "found too few declarations in $header"; exit 1; }

compare() {  # compare WHAT FILE: FILE lists exactly the declared functions
    if ! diff -u "$work/declared" "$2"; then
        echo "$1 differs from what $header declares (- missing, + extra)"
        exit 1
    fi
}

case $library in
*.dll)
    def=$3 import_library=$4
    # The export table's rows look like "[ 139] optiswap_create".
    x86_64-w64-mingw32-objdump -p "$library" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(optiswap_[a-z_]*\)$/\1/p' |
        sort -u >"$work/exported"
    compare "the export table of $library" "$work/exported"
    grep -o '^ *optiswap_[a-z_]*' "$def" | tr -d ' ' | sort -u >"$work/def"
    compare "$def" "$work/def"
    llvm-nm "$import_library" | sed -n 's/^.* T \(optiswap_[a-z_]*\)$/\1/p' | sort -u >"$work/imported"
    compare "the functions of $import_library" "$work/imported"
    llvm-nm "$import_library" | grep -q ' __imp_optiswap_create$' || { echo "no __imp_ symbols in $import_library"; exit 1; }
    ;;
*)
    nm -D --defined-only "$library" | awk '$2 == "T" && $3 ~ /^optiswap_/ { print $3 }' | sort -u >"$work/exported"
    compare "nm -D of $library" "$work/exported"
    ;;
esac
echo "$(wc -l <"$work/declared") functions exported unmangled from $library"
