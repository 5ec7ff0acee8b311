#!/usr/bin/env bash
# Benchmarks plivanto against the standard tools doing the same job, in the
# same run, and prints the ratios.  usage: bench/run.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

scripts/setup.sh --tests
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
"$compare" "$runs" "$plivanto BIG.001 >/dev/null" "cat BIG.0* > CAT.BIN" "rm -f BIG.BIN CAT.BIN"

echo "== uudecode: 200 MB uuencoded and cut into 8 sections, against cat of the same payloads and GNU uudecode"
if [[ ! -f U.008 ]]; then
    head -c 200000000 /dev/urandom > u-original.bin
    uuencode u-original.bin DECODED.BIN > u-encoded.txt
    python3 ../../bench/make_sections.py U U.UUE 0 8 u-encoded.txt
    # The same payloads without headers, so that cat + uudecode sees one clean file.
    python3 - <<'PY'
import glob
for name in sorted(glob.glob("U.[0-9]*")):
    data = open(name, "rb").read()
    offset = int(data.split(b"\r\n", 1)[0].split(b";")[4])
    open("P" + name[1:], "wb").write(data[offset:])
PY
    rm u-encoded.txt
fi
"$compare" "$runs" "$plivanto -u U.001 >/dev/null" "cat P.0* > REF.UUE && uudecode -o REF.BIN REF.UUE" \
    "rm -f U.UUE DECODED.BIN REF.UUE REF.BIN"
"$plivanto" -u U.001 >/dev/null && cmp -s DECODED.BIN u-original.bin && echo "  decoded output matches the original" || { echo "  DECODED OUTPUT DIFFERS"; exit 1; }
