#!/usr/bin/env bash
# Builds plivanto and rebuilds the bundled example from its sections.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPLIVANTO_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target plivanto >/dev/null

work=build/demo
rm -rf "$work" && mkdir -p "$work"
cp examples/sections/POEM.* "$work/"
cd "$work"
echo "\$ plivanto POEM.001"
../release/plivanto POEM.001
echo
echo "Rebuilt POEM.TXT matches the original: $(cmp -s POEM.TXT ../../examples/POEM.TXT && echo yes || echo NO)"
sha256sum POEM.TXT ../../examples/POEM.TXT
