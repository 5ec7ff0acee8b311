#!/usr/bin/env bash
# Builds and installs krovet and plivanto (under build/install), then cuts
# the bundled example into sections, removes it, and puts it back together:
# once plain, once uuencoded.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPLIVANTO_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
cmake --install build/release --prefix build/install >/dev/null
bin=$PWD/build/install/bin

work=build/demo
rm -rf "$work" && mkdir -p "$work"
cp examples/POEM.TXT "$work/"
cd "$work"
original=$(sha256sum POEM.TXT | cut -d' ' -f1)
echo "POEM.TXT  sha256 $original"

run() {
    echo
    echo "\$ $*"
    "$bin/$@"
}

check() {
    local rebuilt
    rebuilt=$(sha256sum POEM.TXT | cut -d' ' -f1)
    echo
    echo "POEM.TXT  sha256 $rebuilt"
    if [[ "$rebuilt" == "$original" ]]; then echo "=> rebuilt file matches the original"; else echo "=> MISMATCH"; exit 1; fi
}

run krovet POEM.TXT 80
rm POEM.TXT
run plivanto POEM.001
check

rm -f POEM.0*
run krovet -u POEM.TXT 100
rm POEM.TXT
run plivanto -u POEM.001
check
