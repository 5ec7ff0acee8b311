#!/usr/bin/env bash
# Benchmarks plivanto against the standard tools doing the same job, side by
# side in one run, with hyperfine, and prints one table: the reference, both
# medians, the median of the pairwise time ratios and plivanto's peak memory.
# usage: bench/run.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
root=$PWD

scripts/setup.sh --bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DPLIVANTO_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
plivanto=$root/build/release/plivanto
krovet=$root/build/release/krovet

work=build/bench
mkdir -p "$work"
cd "$work"

# The payload offset of a section: its header's field 5.
offset_of() {
    head -c 255 "$1" | head -n 1 | cut -d';' -f5 | tr -d '\r\n'
}

# Cuts SIZE bytes of random data into sections of SECTION bytes named BASE.
make_set() {
    local base=$1 size=$2 section=$3
    [[ -f "$base.done" ]] && return
    rm -f "$base".[0-9]*
    head -c "$size" /dev/urandom >"$base.BIN"
    "$krovet" "$base.BIN" "$section" >/dev/null
    rm "$base.BIN"
    touch "$base.done"
}

# Makes every header another splitter's, in place and of the same length:
# field 1 no longer KROVET, and the ';' before the header's own check value
# gone, so that the set reads as one without check values.
strip_checks() {
    local base=$1 section offset
    [[ -f "$base.stripped" ]] && return
    for section in "$base".[0-9]*; do
        offset=$(offset_of "$section")
        printf 'X' | dd of="$section" bs=1 seek=0 conv=notrunc status=none
        printf 'x' | dd of="$section" bs=1 seek=$((offset - 11)) conv=notrunc status=none
    done
    touch "$base.stripped"
}

rows=()
# Times plivanto against a reference, alternating, and adds a table row.
# Before every run the inputs are read once more: this machine's page cache
# drops pages of idle files, and a run that met the disk would time it.
compare() {
    local name=$1 reference_name=$2 ours=$3 reference=$4 cleanup=$5 inputs=$6
    hyperfine --runs "$runs" --warmup 1 --prepare "$cleanup; sync; cat $inputs >/dev/null" --export-json "$name.json" \
        --style none -n plivanto "$ours" -n reference "$reference" >/dev/null
    bash -c "$cleanup"
    local peak
    peak=$( { /usr/bin/time -f '%M' bash -c "exec ${ours%% >*} >/dev/null" ; } 2>&1 | tail -1)
    bash -c "$cleanup"
    rows+=("$(python3 - "$name.json" "$name" "$reference_name" "$peak" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
ours, ref = results[0]["times"], results[1]["times"]
ratio = statistics.median(a / b for a, b in zip(ours, ref))
print(f"| {sys.argv[2]} | {sys.argv[3]} | {statistics.median(ours):.3f} s | {statistics.median(ref):.3f} s "
      f"| {ratio:.2f} | {int(sys.argv[4]) / 1024:.1f} MiB |")
PY
)")
}

echo "preparing data (once; kept in $work)"
make_set L $((1 << 30)) $(((1 << 27) + 64))
strip_checks L
make_set V $((1 << 30)) $(((1 << 27) + 64))
make_set S $((5000 * 4050)) 4096
make_set T $((50000 * 465)) 512
make_set G $((64 << 20)) $(((1 << 23) + 64))
make_set H $((4 << 30)) $(((1 << 27) + 64))
if [[ ! -f U.done ]]; then
    head -c 200000000 /dev/urandom >u-original.bin
    uuencode u-original.bin DECODED.BIN >U.UUE
    "$krovet" U.UUE $(($(stat -c %s U.UUE) / 8 + 64)) >/dev/null
    rm U.UUE
    for section in U.[0-9]*; do tail -c +$(($(offset_of "$section") + 1)) "$section" >"P${section#U}"; done
    touch U.done
fi

echo "timing ($runs runs each)"
compare "large: 1 GiB in 8 sections" "cat of the sections" \
    "$plivanto L.001 >/dev/null" "cat L.0* > CAT.BIN" "rm -f L.BIN CAT.BIN" "L.0*"
compare "many small: $(ls S.[0-9]* | wc -l) sections of 4 KiB" "xargs cat" \
    "$plivanto S.001 >/dev/null" "printf '%s\n' S.[0-9]* | xargs cat > CAT.BIN" "rm -f S.BIN CAT.BIN" "S.[0-9]*"
compare "many small: $(ls T.[0-9]* | wc -l) sections of 512 B" "xargs cat" \
    "$plivanto T.001 >/dev/null" "printf '%s\n' T.[0-9]* | xargs cat > CAT.BIN" "rm -f T.BIN CAT.BIN" "T.[0-9]*"
compare "uudecode: 200 MB in 8 sections" "cat of the payloads, GNU uudecode" \
    "$plivanto -u U.001 >/dev/null" "cat P.0* > REF.UUE && uudecode -o REF.BIN REF.UUE" \
    "rm -f U.UUE DECODED.BIN REF.UUE REF.BIN" "U.0* P.0*"
"$plivanto" -u U.001 >/dev/null
cmp -s DECODED.BIN u-original.bin || { echo "DECODED OUTPUT DIFFERS"; exit 1; }
rm -f U.UUE DECODED.BIN
compare "large, verified: 1 GiB cut by krovet" "cat of the sections" \
    "$plivanto V.001 >/dev/null" "cat V.0* > CAT.BIN" "rm -f V.BIN CAT.BIN" "V.0*"
compare "growth, verified: 64 MiB" "cat of the sections" \
    "$plivanto G.001 >/dev/null" "cat G.0* > CAT.BIN" "rm -f G.BIN CAT.BIN" "G.0*"
compare "growth, verified: 4 GiB" "cat of the sections" \
    "$plivanto H.001 >/dev/null" "cat H.0* > CAT.BIN" "rm -f H.BIN CAT.BIN" "H.0*"

echo
echo "| case | reference | plivanto | reference | ratio | plivanto peak memory |"
echo "| --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${rows[@]}"
python3 - <<'PY'
import json, statistics
per_gib = {}
for name, gib in (("growth, verified: 64 MiB", 1 / 16), ("large, verified: 1 GiB cut by krovet", 1),
                  ("growth, verified: 4 GiB", 4)):
    per_gib[name] = statistics.median(json.load(open(name + ".json"))["results"][0]["times"]) / gib
low, high = min(per_gib.values()), max(per_gib.values())
print()
print("growth, time per GiB: " + ", ".join(f"{v:.3f} s" for v in per_gib.values()) +
      f" (largest {100 * (high / low - 1):.0f} % above the smallest)")
PY
echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ { print $2 }') GiB, $(uname -r), $(df -T . | awk 'NR == 2 { print $2 }')"
