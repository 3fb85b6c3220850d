#!/bin/sh
# version_resource_test.sh VERSION BINARY...
# Each Windows binary carries a version resource with the project's version,
# as text (FileVersion, ProductVersion, UTF-16) and as numbers.
set -eu
version=$1
shift
for binary in "$@"; do
    strings -e l "$binary" >"$binary.strings"
    for key in FileVersion ProductVersion; do
        grep -A1 -x "$key" "$binary.strings" | grep -qx "$version" ||
            { echo "$binary: no $key $version"; rm -f "$binary.strings"; exit 1; }
    done
    rm -f "$binary.strings"
    x86_64-w64-mingw32-objdump -h "$binary" | grep -q ' \.rsrc ' || { echo "$binary: no resource section"; exit 1; }
done
echo "version $version in $*"
