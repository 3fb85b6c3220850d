#!/bin/sh
# build_msvc_host.sh SOURCE OPTISWAP_LIB OUTPUT INCLUDE_DIR...
# Builds the C host for the MSVC ABI: clang --target=x86_64-pc-windows-msvc,
# linked by lld-link against OPTISWAP_LIB (an MSVC-style import library) and
# kernel32 (its import library made from the kernel32.def beside SOURCE), with
# no C runtime and nothing of mingw-w64. Then checks that the program imports
# from Optiswap.dll and KERNEL32.dll alone.
set -eu
source=$1 optiswap_lib=$2 output=$3
shift 3
includes=""
for folder in "$@"; do includes="$includes -I$folder"; done
work=$output.parts
rm -rf "$work"
mkdir -p "$work"
llvm-dlltool -m i386:x86-64 -d "$(dirname "$source")/kernel32.def" -l "$work/kernel32.lib"
clang --target=x86_64-pc-windows-msvc -std=c99 -pedantic -Wall -Wextra -Werror -O2 -DOPTISWAP_HOST_WITHOUT_CRT \
    $includes -c "$source" -o "$work/host.obj"
lld-link -nologo -subsystem:console -entry:HostStart -nodefaultlib -out:"$output" \
    "$work/host.obj" "$optiswap_lib" "$work/kernel32.lib"
imports=$(llvm-objdump -p "$output" | sed -n 's/^ *DLL Name: //p' | sort | tr '\n' ' ')
if [ "$imports" != "KERNEL32.dll Optiswap.dll " ]; then
    echo "$output imports from: $imports; expected KERNEL32.dll and Optiswap.dll only"
    exit 1
fi
echo "built $output for the MSVC ABI; it imports from $imports"
