#!/usr/bin/env bash
# Benchmarks plivanto against the standard tools doing the same job, in the
# same run, with hyperfine, and prints the ratios.  usage: bench/run.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

scripts/setup.sh --bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPLIVANTO_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
plivanto=$PWD/build/release/plivanto
krovet=$PWD/build/release/krovet

work=build/bench
mkdir -p "$work"
cd "$work"

# The payload of a section: everything after its header's offset.
payload_of() {
    local offset
    offset=$(head -c 255 "$1" | head -n 1 | cut -d';' -f5 | tr -d '\r\n')
    tail -c +$((offset + 1)) "$1"
}

# Times two commands, alternating, and prints both medians and the median
# of the pairwise ratios (first over second).
compare() {
    local name=$1 ours=$2 reference=$3 cleanup=$4
    hyperfine --runs "$runs" --warmup 1 --prepare "$cleanup; sync" --export-json "$name.json" \
        --style none -n plivanto "$ours" -n reference "$reference" >/dev/null
    python3 - "$name.json" "$name" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
ours, ref = results[0]["times"], results[1]["times"]
ratios = [a / b for a, b in zip(ours, ref)]
print(f"  {sys.argv[2]}: plivanto {statistics.median(ours):.3f} s, reference {statistics.median(ref):.3f} s, "
      f"median ratio {statistics.median(ratios):.3f}")
PY
}

peak() {
    /usr/bin/time -f '%M' bash -c "$1" 2>&1 >/dev/null | tail -1
}

echo "== combine: 1 GiB in 8 sections, against cat of the same sections into one file"
if [[ ! -f BIG.008 ]]; then
    head -c $((1 << 30)) /dev/urandom >BIG.BIN
    "$krovet" BIG.BIN $(((1 << 27) + 64)) >/dev/null
    rm BIG.BIN
fi
compare combine "$plivanto BIG.001 >/dev/null" "cat BIG.0* > CAT.BIN" "rm -f BIG.BIN CAT.BIN"
echo "  peak memory: plivanto $(peak "rm -f BIG.BIN; $plivanto BIG.001") KiB"

echo "== uudecode: 200 MB uuencoded by GNU uuencode in 8 sections, against cat of the payloads and GNU uudecode"
if [[ ! -f U.008 ]]; then
    head -c 200000000 /dev/urandom >u-original.bin
    uuencode u-original.bin DECODED.BIN >U.UUE
    "$krovet" U.UUE $(($(stat -c %s U.UUE) / 8 + 64)) >/dev/null
    rm U.UUE
    for section in U.[0-9]*; do payload_of "$section" >"P${section#U}"; done
fi
compare uudecode "$plivanto -u U.001 >/dev/null" "cat P.0* > REF.UUE && uudecode -o REF.BIN REF.UUE" \
    "rm -f U.UUE DECODED.BIN REF.UUE REF.BIN"
echo "  peak memory: plivanto $(peak "rm -f U.UUE DECODED.BIN; $plivanto -u U.001") KiB"
if cmp -s DECODED.BIN u-original.bin; then echo "  decoded output matches the original"; else echo "  DECODED OUTPUT DIFFERS"; exit 1; fi
