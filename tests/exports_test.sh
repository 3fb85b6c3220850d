#!/bin/sh
# exports_test.sh INCLUDE_DIR LIBRARY SYMBOLS_FILE
# exports_test.sh INCLUDE_DIR LIBRARY DEF MSVC_IMPORT_LIBRARY
# The library exports its interface and nothing else: every function that
# OptiswapC.h declares, unmangled, and the classes and the function of
# Optiswap.h with the classes' type information and virtual tables (which
# hosts need); no instance of the standard library's templates. Read from the
# shared library's dynamic symbols (Linux), which the Debian symbols file
# lists exactly, or from the DLL's export table (Windows), whose C functions
# the .def file and the MSVC import library list too.
set -eu
include=$1 library=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -o 'optiswap_[a-z_]*(' "$include/OptiswapC.h" | tr -d '(' | sort -u >"$work/declared"
[ "$(wc -l <"$work/declared")" -ge 20 ] || { echo "found too few declarations in OptiswapC.h"; exit 1; }
classes=$(sed -n 's/^class OPTISWAP_API \([A-Za-z_0-9]*\).*/\1/p' "$include/Optiswap.h")
functions=$(sed -n 's/^OPTISWAP_API .* \([A-Za-z_0-9]*\)(.*/\1/p' "$include/Optiswap.h")
[ "$(echo "$classes" | wc -w)" -ge 7 ] && [ -n "$functions" ] || { echo "found too few classes in Optiswap.h"; exit 1; }

compare() {  # compare WHAT FILE: FILE lists exactly the declared functions
    if ! diff -u "$work/declared" "$2"; then
        echo "$1 differs from what OptiswapC.h declares (- missing, + extra)"
        exit 1
    fi
}

# check_cxx FILE: FILE's mangled names, all but the C functions, are all of
# Optiswap.h, and each class has its type information and virtual table.
check_cxx() {
    grep -v '^optiswap_' "$1" | c++filt >"$work/cxx"
    pattern="^((typeinfo|typeinfo name|vtable) for |non-virtual thunk to )?($(echo $classes | tr ' ' '|'))(::|$)"
    pattern="$pattern|^($(echo $functions | tr ' ' '|'))(\\[abi:[a-z0-9]+\\])?\\("
    if grep -Ev "$pattern" "$work/cxx" >"$work/foreign"; then
        echo "exported from $library, though not of Optiswap.h:"
        cat "$work/foreign"
        exit 1
    fi
    for class in $classes; do
        for what in "typeinfo for" "vtable for"; do
            grep -qx "$what $class" "$work/cxx" || { echo "$library does not export the $what $class"; exit 1; }
        done
    done
}

case $library in
*.dll)
    def=$3 import_library=$4
    # The export table's rows look like "[ 139] optiswap_create".
    x86_64-w64-mingw32-objdump -p "$library" | sed -n 's/^[[:space:]]*\[ *[0-9]*\] \([^ ]*\)$/\1/p' |
        sort -u >"$work/all"
    grep '^optiswap_' "$work/all" >"$work/exported" || true
    compare "the export table of $library" "$work/exported"
    check_cxx "$work/all"
    grep -o '^ *optiswap_[a-z_]*' "$def" | tr -d ' ' | sort -u >"$work/def"
    compare "$def" "$work/def"
    llvm-nm "$import_library" | sed -n 's/^.* T \(optiswap_[a-z_]*\)$/\1/p' | sort -u >"$work/imported"
    compare "the functions of $import_library" "$work/imported"
    llvm-nm "$import_library" | grep -q ' __imp_optiswap_create$' || { echo "no __imp_ symbols in $import_library"; exit 1; }
    ;;
*)
    symbols=$3
    nm -D --defined-only "$library" | awk '{ print $3 }' | sort -u >"$work/all"
    awk '$2 == "T" && $3 ~ /^optiswap_/ { print $3 }' >"$work/exported" <<EOF
$(nm -D --defined-only "$library")
EOF
    compare "nm -D of $library" "$work/exported"
    check_cxx "$work/all"
    sed -n 's/^ \([^ @]*\)@Base .*/\1/p' "$symbols" | sort -u >"$work/listed"
    if ! diff -u "$work/listed" "$work/all"; then
        echo "$symbols differs from what $library exports (- not exported, + not listed)"
        exit 1
    fi
    ;;
esac
echo "$(wc -l <"$work/declared") C functions and $(echo "$classes" | wc -w) classes exported from $library, nothing else"
