#!/bin/sh
# version_test.sh SOURCE_DIR: the version is written in VERSION alone, but
# debian/changelog's format needs it written out too: its newest entry must
# be VERSION's.
set -eu
source=$1
version=$(cat "$source/VERSION")
changelog=$(sed -n '1s/^optiswap (\([^)]*\)) .*/\1/p' "$source/debian/changelog")
[ "$changelog" = "$version" ] || {
    echo "debian/changelog's newest entry is ${changelog:-unreadable}; VERSION is $version: add an entry for $version (dch -v $version)"
    exit 1
}
