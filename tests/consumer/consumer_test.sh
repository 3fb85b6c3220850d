#!/bin/sh
# consumer_test.sh SOURCE_DIR WORK_DIR VERSION
# Builds the consumer project, which includes Optiswap with add_subdirectory,
# and runs its host; none of Optiswap's tests, tools or benchmarks is built.
set -eu
source=$1 work=$2 version=$3
rm -rf "$work"
cmake -S "$source/tests/consumer" -B "$work" -DOPTISWAP_SOURCE_DIR="$source" >/dev/null
cmake --build "$work" -j 4 >/dev/null
[ "$("$work/consumer_host")" = "$version" ] || { echo "the consumer's host did not print $version"; exit 1; }
for program in optiswap optiswap-emu framework_test optiswap_bench; do
    if [ -e "$work/optiswap/bin/$program" ]; then echo "built $program for a consumer"; exit 1; fi
done
echo "a project that adds Optiswap with add_subdirectory built and ran its host"
