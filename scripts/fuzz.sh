#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for SECONDS (default 60), all at once, from its committed seed corpus;
# with TARGET names after SECONDS (as "repair_resealed"), those alone.
# All but fuzz_combine_files run in a directory in memory; that one runs the
# combine corpus on disk, through the platform's own calls.
# Fails on any crash, leak, timeout or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
root=$PWD

CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLIVANTO_FUZZ=ON \
    -DPLIVANTO_TESTS=OFF -DPLIVANTO_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)" >/dev/null

work=$root/build/fuzz/work
rm -rf "$work" && mkdir -p "$work"
targets=(header decoder combine combine_files krovet recovery_format repair repair_resealed)
if (($# > 1)); then targets=("${@:2}"); fi
pids=()
for target in "${targets[@]}"; do
    seeds=${target%_files}  # fuzz_combine_files starts from the combine corpus
    mkdir -p "$work/$target"
    dict=()
    [[ -f "$root/fuzz/$seeds.dict" ]] && dict=(-dict="$root/fuzz/$seeds.dict")
    "$root/build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
        -print_final_stats=1 -artifact_prefix="$work/$target-" "$work/$target" "$root/fuzz/corpus/$seeds" \
        >"$work/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for index in "${!targets[@]}"; do
    target=${targets[$index]}
    if wait "${pids[$index]}"; then
        runs=$(grep -o 'number_of_executed_units: [0-9]*' "$work/$target.log" | grep -o '[0-9]*$')
        echo "fuzz_$target: no findings in ${seconds} s, $runs executions"
    else
        echo "fuzz_$target: FINDING (log: $work/$target.log)"
        grep -E 'ERROR|SUMMARY|==[0-9]+==' "$work/$target.log" | head -20 || true
        failed=1
    fi
done
exit $failed
