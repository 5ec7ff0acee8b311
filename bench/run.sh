#!/usr/bin/env bash
# Benchmarks plivanto against the standard tools doing the same job, in the
# same run, and prints the ratios.  usage: bench/run.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPLIVANTO_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target plivanto >/dev/null
g++ -std=c++20 -O2 -o build/release/compare bench/compare.cpp

work=build/bench
mkdir -p "$work"
plivanto=$PWD/build/release/plivanto
compare=$PWD/build/release/compare
cd "$work"

echo "== combine: 1 GiB in 8 sections, against cat of the same sections into one file"
[[ -f BIG.008 ]] || python3 ../../bench/make_sections.py BIG BIG.BIN $((1 << 30)) 8
"$compare" "$runs" "$plivanto BIG.001 >/dev/null" "cat BIG.0* > CAT.BIN"
