#!/usr/bin/env bash
# Benchmarks plivanto against the standard tools doing the same job, side by
# side in one run, with hyperfine, and prints one table: the reference, both
# medians, the median of the pairwise time ratios and plivanto's peak memory.
# usage: bench/run.sh [RUNS [ROWS]]   (ROWS: a pattern, only the rows it matches)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
only=${2:-}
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

# Cuts SIZE bytes of random data into sections of SECTION bytes named BASE,
# unaligned: strip_checks edits the line before the payload, and the rows
# name their sets' section counts.
make_set() {
    local base=$1 size=$2 section=$3
    [[ -f "$base.done" ]] && return
    rm -f "$base".[0-9]*
    head -c "$size" /dev/urandom >"$base.BIN"
    "$krovet" --no-align "$base.BIN" "$section" >/dev/null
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

# A set as the first krovet or another splitter wrote it: COUNT sections
# of SECTION bytes named BASE.001, ..., each a five-field header
# (KROVET;NAME;n;last;offset) and random bytes, with no check values.
make_plain_set() {
    local base=$1 count=$2 section=$3
    [[ -f "$base.done" ]] && return
    rm -f "$base".[0-9]*
    python3 - "$base" "$count" "$section" <<'PY'
import os, sys
base, count, section = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for n in range(1, count + 1):
    head = f"KROVET;{base}.BIN;{n};{count};"
    # the offset counts its own digits and the line end
    width = 1
    while len(str(len(head) + width + 2)) != width:
        width += 1
    line = f"{head}{len(head) + width + 2}\r\n".encode()
    with open(f"{base}.{n:03d}", "wb") as f:
        f.write(line + os.urandom(section - len(line)))
PY
    touch "$base.done"
}

# Pieces without headers, as split writes them: SIZE bytes of random data
# in pieces of PIECE bytes named BASE.001, ... with DIGITS digits.
make_pieces() {
    local base=$1 size=$2 piece=$3 digits=$4
    [[ -f "$base.done" ]] && return
    rm -f "$base" "$base".[0-9]*
    head -c "$size" /dev/urandom >"$base"
    split -d -a "$digits" --numeric-suffixes=1 -b "$piece" "$base" "$base."
    rm "$base"
    touch "$base.done"
}

# A folder of 100,000 files that are no sections (512 B of random bytes
# each) and a set of 8 sections, one of them renamed: the rebuild finds it
# by its header among them.
make_search_folder() {
    [[ -f search.done ]] && return
    rm -rf search && mkdir search
    python3 -c '
import os
for k in range(100000):
    with open(f"search/file-{k:06d}.dat", "wb") as f: f.write(os.urandom(512))
'
    head -c $((8 * 60000)) /dev/urandom >search/SR.BIN
    (cd search && "$krovet" --no-align SR.BIN 60064 >/dev/null && rm SR.BIN && mv SR.005 'SR (1).005')
    touch search.done
}

rows=()
# Peak memory in KiB of one run of COMMAND, its output redirection dropped.
peak_of() {
    { /usr/bin/time -f '%M' bash -c "exec ${1%% >*} >/dev/null" ; } 2>&1 | tail -1
}

# Times plivanto against a reference, alternating, and adds a table row
# with the ratio it should stay within (TARGET, "" for none). Before every
# run the inputs are read once more: this machine's page cache drops pages
# of idle files, and a run that met the disk would time it. An eighth
# argument says the reference is one of ours too: its peak memory is shown
# beside.
peaks=()
recovery_peaks=()
compare() {
    local name=$1 target=$2 reference_name=$3 ours=$4 reference=$5 cleanup=$6 inputs=$7 reference_is_ours=${8:-}
    # shellcheck disable=SC2053
    [[ -z $only || $name == *$only* ]] || return 0
    hyperfine --runs "$runs" --warmup 1 --prepare "$cleanup; sync; cat $inputs >/dev/null" --export-json "$name.json" \
        --style none -n plivanto "$ours" -n reference "$reference" >/dev/null
    bash -c "$cleanup"
    local peak reference_peak=0
    peak=$(peak_of "$ours")
    if [[ $name == recovery,* ]]; then recovery_peaks+=("$peak"); else peaks+=("$peak"); fi
    bash -c "$cleanup"
    if [[ -n $reference_is_ours ]]; then
        reference_peak=$(peak_of "$reference")
        bash -c "$cleanup"
    fi
    rows+=("$(python3 - "$name.json" "$name" "$reference_name" "$peak" "$reference_peak" "$target" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
ours, ref = results[0]["times"], results[1]["times"]
ratio = statistics.median(a / b for a, b in zip(ours, ref))
memory = f"{int(sys.argv[4]) / 1024:.1f} MiB"
if int(sys.argv[5]):
    memory += f" (reference {int(sys.argv[5]) / 1024:.1f} MiB)"
print(f"| {sys.argv[2]} | {sys.argv[3]} | {statistics.median(ours):.3f} s | {statistics.median(ref):.3f} s "
      f"| {ratio:.2f} | {sys.argv[6]} | {memory} |")
PY
)")
}

echo "preparing data (once; kept in $work)"
make_set L $((1 << 30)) $(((1 << 27) + 64))
strip_checks L
make_set V $((1 << 30)) $(((1 << 27) + 64))
make_set S $((5000 * 4050)) 4096
make_set T $((50000 * 465)) 512
make_plain_set PS 5000 4096
make_plain_set PT 50000 512
make_set G $((64 << 20)) $(((1 << 23) + 64))
make_set H $((4 << 30)) $(((1 << 27) + 64))
make_pieces W.bin $((1 << 30)) $((1 << 27)) 3
make_pieces Z.bin $((50000 * 512)) 512 5
make_search_folder
if [[ ! -f U.done ]]; then
    head -c 200000000 /dev/urandom >u-original.bin
    uuencode u-original.bin DECODED.BIN >U.UUE
    "$krovet" U.UUE $(($(stat -c %s U.UUE) / 8 + 64)) >/dev/null
    rm U.UUE
    for section in U.[0-9]*; do tail -c +$(($(offset_of "$section") + 1)) "$section" >"P${section#U}"; done
    touch U.done
fi

# The recovery rows: 1 GiB in 16 sections with 2 recovery sections (an
# eighth), and par2 with 1 MiB blocks at 13 %, as a user of it would
# choose. RO.BIN is the original; Q is the set it was cut into; M is Q
# less sections 3 and 7 (hard links, put back before every run); K is Q
# without its recovery sections; repair/ holds par2's volumes and a copy of
# the original with the same two 64 MiB stretches zeroed.
recovery_section=$(((1 << 26) + (1 << 20)))
if [[ ! -f Q.done ]]; then
    rm -rf RO.BIN Q.* K.* repair par2.done
    head -c $((1 << 30)) /dev/urandom >RO.BIN
    ln RO.BIN Q.BIN
    "$krovet" -r 2 Q.BIN "$recovery_section" >/dev/null
    rm Q.BIN
    (($(ls Q.[0-9]* | wc -l) == 16)) || { echo "the recovery set is not 16 sections"; exit 1; }
    for section in Q.[0-9]*; do ln "$section" "K.${section#Q.}"; done
    touch Q.done
fi
if [[ ! -f par2.done ]]; then
    rm -rf repair
    mkdir repair
    ln RO.BIN repair/P.BIN
    par2 create -q -q -s1048576 -r13 repair/P.par2 repair/P.BIN
    rm repair/P.BIN
    cp RO.BIN repair/damaged.bin
    for block in 2 6; do
        dd if=/dev/zero of=repair/damaged.bin bs=1M seek=$((block * 64)) count=64 conv=notrunc status=none
    done
    touch par2.done
fi
lose_two='rm -f M.* Q.BIN; for s in Q.[0-9]* Q.R*; do ln $s M.${s#Q.}; done; rm M.003 M.007'
damage_two='rm -f repair/P.BIN repair/P.BIN.1; ln repair/damaged.bin repair/P.BIN'

# The aligned row's file system: an image of 3 GiB (sparse), formatted
# with mkfs.xfs and kept here with its data, mounted on a loop device for
# the run and let go at its end, however the run ends. Where that cannot
# be, xfs_skip says why.
xfs_dir=$PWD/xfs
xfs_device=""
xfs_mounted=""
xfs_skip=""
release_xfs() {
    if [[ -n $xfs_mounted ]]; then umount "$xfs_dir" || umount -l "$xfs_dir" || true; fi
    if [[ -n $xfs_device ]]; then losetup -d "$xfs_device" || true; fi
}
trap release_xfs EXIT
trap 'exit 130' INT TERM
mount_xfs() {
    if (($(id -u) != 0)); then xfs_skip="not root: no loop device to mount"; return; fi
    if ! command -v mkfs.xfs >/dev/null || ! command -v losetup >/dev/null; then
        xfs_skip="no mkfs.xfs (xfsprogs) or losetup"
        return
    fi
    if [[ ! -f xfs.img ]]; then
        rm -f xfs.img.new
        truncate -s 3G xfs.img.new
        if ! mkfs.xfs -q xfs.img.new; then
            rm -f xfs.img.new
            xfs_skip="mkfs.xfs failed"
            return
        fi
        mv xfs.img.new xfs.img
    fi
    if ! xfs_device=$(losetup --find --show xfs.img 2>/dev/null); then
        xfs_device=""
        xfs_skip="no loop device"
        return
    fi
    mkdir -p "$xfs_dir"
    if ! mount -t xfs "$xfs_device" "$xfs_dir"; then
        xfs_skip="cannot mount the XFS image"
        return
    fi
    xfs_mounted=1
}

# 1 GiB of random bytes cut by krovet --align into 8 sections whose
# payloads start at offset 4096 and are 128 MiB each.
make_aligned_set() {
    [[ -f A.done ]] && return
    rm -f A.[0-9]* A.BIN
    head -c $((1 << 30)) /dev/urandom >A.BIN
    "$krovet" --align A.BIN $(((1 << 27) + 4096)) >/dev/null
    rm A.BIN
    (($(ls A.[0-9]* | wc -l) == 8)) || { echo "the aligned set is not 8 sections"; exit 1; }
    [[ $(offset_of A.001) == 4096 ]] || { echo "the aligned set's payloads are not at 4096"; exit 1; }
    touch A.done
}

mount_xfs
if [[ -z $xfs_skip ]]; then
    cd "$xfs_dir"
    make_aligned_set
    cd - >/dev/null
fi

fs=$(df --output=fstype . | tail -1)
echo "timing ($runs runs each)"
aligned_name="aligned: 1 GiB in 8 sections, verified, on XFS"
if [[ -z $xfs_skip ]]; then
    cd "$xfs_dir"
    compare "$aligned_name" "<= 0.3" "cat of the sections, cksum" \
        "$plivanto A.001 >/dev/null" "cat A.0* > CAT.BIN && cksum CAT.BIN" "rm -f A.BIN CAT.BIN" "A.0*"
    "$plivanto" A.001 >/dev/null
    # The row times what it is meant to: a rebuild whose blocks are the sections' own.
    if command -v filefrag >/dev/null &&
        ! filefrag -v A.BIN | awk '/^ *[0-9]+:/ && !/shared/ { unshared = 1 } END { exit unshared }'; then
        echo "note: not every extent of the aligned rebuild is shared"
    fi
    rm -f A.BIN
    cd - >/dev/null
else
    rows+=("| $aligned_name | cat of the sections, cksum | skipped: $xfs_skip | | | <= 0.3 | |")
fi
compare "large: 1 GiB in 8 sections, $fs" "<= 0.5" "cat of the sections" \
    "$plivanto L.001 >/dev/null" "cat L.0* > CAT.BIN" "rm -f L.BIN CAT.BIN" "L.0*"
compare "many small, verified: $(ls S.[0-9]* | wc -l) sections of 4 KiB cut by krovet" "<= 0.4" "xargs cat" \
    "$plivanto S.001 >/dev/null" "printf '%s\n' S.[0-9]* | xargs cat > CAT.BIN" "rm -f S.BIN CAT.BIN" "S.[0-9]*"
compare "many small, verified: $(ls T.[0-9]* | wc -l) sections of 512 B cut by krovet" "<= 0.35" "xargs cat" \
    "$plivanto T.001 >/dev/null" "printf '%s\n' T.[0-9]* | xargs cat > CAT.BIN" "rm -f T.BIN CAT.BIN" "T.[0-9]*"
compare "many small, plain headers: 5000 sections of 4 KiB" "<= 0.45" "xargs cat" \
    "$plivanto PS.001 >/dev/null" "printf '%s\n' PS.[0-9]* | xargs cat > CAT.BIN" "rm -f PS.BIN CAT.BIN" "PS.[0-9]*"
compare "many small, plain headers: 50000 sections of 512 B" "<= 0.45" "xargs cat" \
    "$plivanto PT.001 >/dev/null" "printf '%s\n' PT.[0-9]* | xargs cat > CAT.BIN" "rm -f PT.BIN CAT.BIN" "PT.[0-9]*"
compare "search: 1 renamed of 8 sections among 100,000 other files" "" "find, head -c 4096 of every file" \
    "$plivanto search/SR.001 </dev/null >/dev/null" \
    "find search -maxdepth 1 -type f -print0 | xargs -0 head -qc 4096 >/dev/null" "rm -f SR.BIN" "search/SR.*"
compare "raw: 1 GiB in 8 pieces without headers" "" "cat of the pieces" \
    "$plivanto --raw W.bin.001 >/dev/null" "cat W.bin.0* > CAT.BIN" "rm -f W.bin CAT.BIN" "W.bin.0*"
compare "raw, many small: 50000 pieces of 512 B" "" "xargs cat" \
    "$plivanto --raw Z.bin.00001 >/dev/null" "printf '%s\n' Z.bin.[0-9]* | xargs cat > CAT.BIN" \
    "rm -f Z.bin CAT.BIN" "Z.bin.[0-9]*"
"$plivanto" --raw W.bin.001 >/dev/null && cat W.bin.0* | cmp -s - W.bin || { echo "JOINED OUTPUT DIFFERS"; exit 1; }
rm -f W.bin
compare "uudecode: 200 MB in 8 sections" "<= 0.2" "cat of the payloads, GNU uudecode" \
    "$plivanto -u U.001 >/dev/null" "cat P.0* > REF.UUE && uudecode -o REF.BIN REF.UUE" \
    "rm -f U.UUE DECODED.BIN REF.UUE REF.BIN" "U.0* P.0*"
"$plivanto" -u U.001 >/dev/null
cmp -s DECODED.BIN u-original.bin || { echo "DECODED OUTPUT DIFFERS"; exit 1; }
rm -f U.UUE DECODED.BIN
compare "large, verified: 1 GiB cut by krovet, $fs" "<= 0.6" "cat of the sections" \
    "$plivanto V.001 >/dev/null" "cat V.0* > CAT.BIN" "rm -f V.BIN CAT.BIN" "V.0*"
# To standard output, into a pipe another program reads: each section is
# judged before it goes out, so it is read twice (the second time from the
# page cache); the reader is the same on both sides.
compare "stdout: 1 GiB cut by krovet, verified, into a pipe" "<= 1.0" "cat of the sections into the pipe" \
    "$plivanto -c V.001 2>/dev/null | cat >/dev/null" "cat V.0* | cat >/dev/null" "true" "V.0*"
compare "stdout: 1 GiB of 8 plain sections into a pipe" "<= 1.0" "cat of the sections into the pipe" \
    "$plivanto -c L.001 2>/dev/null | cat >/dev/null" "cat L.0* | cat >/dev/null" "true" "L.0*"
"$plivanto" -c V.001 2>/dev/null | cmp -s - <(cat V.0* >/dev/null; "$plivanto" V.001 >/dev/null; cat V.BIN) ||
    { echo "STREAMED OUTPUT DIFFERS"; exit 1; }
rm -f V.BIN
compare "growth, verified: 64 MiB" "" "cat of the sections" \
    "$plivanto G.001 >/dev/null" "cat G.0* > CAT.BIN" "rm -f G.BIN CAT.BIN" "G.0*"
compare "growth, verified: 4 GiB" "" "cat of the sections" \
    "$plivanto H.001 >/dev/null" "cat H.0* > CAT.BIN" "rm -f H.BIN CAT.BIN" "H.0*"

compare "recovery, cut: krovet -r 2, 1 GiB into 16 + 2 sections" "<= 1.25" "krovet, no -r" \
    "$krovet -r 2 RO.BIN $recovery_section >/dev/null" "$krovet RO.BIN $recovery_section >/dev/null" \
    "rm -f RO.0* RO.R*" "RO.BIN" ours
compare "recovery, cut: krovet -r 2, 1 GiB into 16 + 2 sections" "<= 0.02" "par2 create, 1 MiB blocks, 13 %" \
    "$krovet -r 2 RO.BIN $recovery_section >/dev/null" "par2 create -q -q -s1048576 -r13 CUT.par2 RO.BIN" \
    "rm -f RO.0* RO.R* CUT*.par2" "RO.BIN"
compare "recovery, rebuild with 2 data sections missing" "<= 1.5" "plivanto of the whole set" \
    "$plivanto M.001 </dev/null >/dev/null" "$plivanto Q.001 </dev/null >/dev/null" \
    "$lose_two" "Q.[0-9]* Q.R*" ours
compare "recovery, rebuild with 2 data sections missing" "<= 0.015" "par2 repair, 128 of 1024 blocks zeroed" \
    "$plivanto M.001 </dev/null >/dev/null" "par2 repair -q -q repair/P.par2" \
    "$lose_two; $damage_two" "Q.[0-9]* Q.R* repair/damaged.bin repair/P*.par2"
compare "recovery, to stdout with 2 data sections missing, into a pipe" "" "the same rebuild into a file" \
    "$plivanto -c M.001 </dev/null 2>/dev/null | cat >/dev/null" "$plivanto M.001 </dev/null >/dev/null" \
    "$lose_two" "Q.[0-9]* Q.R*" ours
bash -c "$lose_two" && "$plivanto" M.001 </dev/null >/dev/null && cmp -s Q.BIN RO.BIN || { echo "REBUILT OUTPUT DIFFERS"; exit 1; }
bash -c "$damage_two" && par2 repair -q -q repair/P.par2 && cmp -s repair/P.BIN RO.BIN || { echo "PAR2 REPAIR DIFFERS"; exit 1; }
rm -f Q.BIN repair/P.BIN repair/P.BIN.1
compare "recovery, --check of a whole set with recovery sections" "" "--check of it without them" \
    "$plivanto --check Q.001 >/dev/null" "$plivanto --check K.001 >/dev/null" \
    "true" "Q.[0-9]* Q.R*" ours

largest() { printf '%s\n' "$@" | sort -n | awk '{ k = $1 } END { printf "%.1f MiB", k / 1024 }'; }
rows+=("| peak memory, any rebuild | | | | | <= 8 MiB | $(largest "${peaks[@]}") |")
rows+=("| peak memory, krovet -r, repair, --check | | | | | <= 32 MiB | $(largest "${recovery_peaks[@]}") |")

echo
echo "| case | reference | plivanto | reference | ratio | target | plivanto peak memory |"
echo "| --- | --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${rows[@]}"
[[ -z $only ]] && python3 - "$fs" <<'PY'
import json, statistics, sys
per_gib = {}
for name, gib in (("growth, verified: 64 MiB", 1 / 16), ("large, verified: 1 GiB cut by krovet, " + sys.argv[1], 1),
                  ("growth, verified: 4 GiB", 4)):
    per_gib[name] = statistics.median(json.load(open(name + ".json"))["results"][0]["times"]) / gib
low, high = min(per_gib.values()), max(per_gib.values())
print()
print("growth, time per GiB: " + ", ".join(f"{v:.3f} s" for v in per_gib.values()) +
      f" (largest {100 * (high / low - 1):.0f} % above the smallest)")
PY
echo "machine: $(nproc) cores, $(free -g | awk '/Mem:/ { print $2 }') GiB, $(uname -r), $(df -T . | awk 'NR == 2 { print $2 }')"
