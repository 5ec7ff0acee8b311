#!/usr/bin/env bash
# Cross-builds plivanto.exe and krovet.exe with mingw-w64 (warnings as
# errors) and runs the end-to-end tests against them under wine. Tests that
# rely on Linux-only means skip themselves and say why. Then recovery
# sections cross the platforms: each platform's joiner repairs a set the
# other cut, and both cut the same recovery sections, byte for byte (ISA-L
# on Linux, the portable code on Windows).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DPLIVANTO_TESTS=OFF -DPLIVANTO_WERROR=ON >/dev/null 2>&1
cmake --build build/windows -j "$jobs" >/dev/null
# The programs must start on a clean Windows: they may import only DLLs
# that every Windows has.
for program in build/windows/plivanto.exe build/windows/krovet.exe; do
    foreign=$(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ { print $3 }' |
        grep -viE '^(kernel32|msvcrt|advapi32|shell32|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll$' || true)
    if [[ -n $foreign ]]; then
        echo "windows: $program imports DLLs a clean Windows lacks: $(echo $foreign)"
        exit 1
    fi
done
cmake -S . -B build/wine-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLIVANTO_WERROR=ON \
    -DPLIVANTO_WINDOWS_PROGRAMS="$root/build/windows" >/dev/null
cmake --build build/wine-tests -j "$jobs" --target e2e_tests plivanto krovet >/dev/null

export WINEPREFIX=$root/build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
mkdir -p "$WINEPREFIX"
# A wineserver that stays up: launches otherwise fail now and then.
wineserver -p
trap 'wineserver -k || true' EXIT
"$wine64" "$root/build/windows/plivanto.exe" --version >/dev/null 2>&1  # sets up the prefix once
# Then wine's own zlib and C++ runtime are out of reach, as on a clean
# Windows (the prefix's own set-up needs them: disabled only now).
export WINEDLLOVERRIDES="mscoree,mshtml=;zlib1,libstdc++-6,libgcc_s_seh-1,libwinpthread-1=d"

log=build/wine-tests/e2e.log
again=build/wine-tests/e2e-again.log
retried=""
if ! build/wine-tests/tests/e2e_tests --gtest_brief=1 >"$log" 2>&1; then
    # Wine itself now and then fails to start a program or crashes as it
    # exits (an ld.so assertion, status 127). Each test works in a scratch
    # directory of its own, so the few that failed run once more: a real
    # fault fails again.
    failed=$(grep -oE '^\[  FAILED  \] [A-Za-z0-9_/.]+' "$log" | awk '{print $4}' | grep -v '^[0-9]*$' | sort -u | paste -sd: - || true)
    count=$(tr ':' '\n' <<<"$failed" | grep -c . || true)
    if [[ -z "$failed" || $count -gt 3 ]] ||
        ! build/wine-tests/tests/e2e_tests --gtest_brief=1 --gtest_filter="$failed" >"$again" 2>&1; then
        grep -E '^\[  FAILED|Failure' -A8 "$log" | head -60
        echo "windows: end-to-end tests FAILED under wine"
        exit 1
    fi
    retried=" ($count failed once under wine and passed when run again: $failed)"
fi

# ---- recovery sections across the platforms ----
recovery=$root/build/wine-tests/recovery
rm -rf "$recovery" && mkdir -p "$recovery"
original=$recovery/original
head -c 204817 /dev/urandom >"$original"  # kept, with every set, when a step fails

# Runs a program of the platform named first (linux or windows) in the
# current directory, standard input empty.
run() {
    local platform=$1 program=$2
    shift 2
    if [[ $platform == windows ]]; then
        "$wine64" "$root/build/windows/$program.exe" "$@" </dev/null
    else
        "$root/build/wine-tests/$program" "$@" </dev/null
    fi
}

# Cuts the original in directory $2 with platform $1's krovet.
cut_set() {
    rm -rf "$2" && mkdir -p "$2" && cp "$original" "$2/DATA.BIN"
    (cd "$2" && run "$1" krovet -r 2 DATA.BIN 50000 >cut.log 2>&1) || return 1
    rm "$2/DATA.BIN" "$2/cut.log"
}

# Inverts the byte at offset $2 of file $1.
flip_byte() {
    local byte
    byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    # shellcheck disable=SC2059  # the format is the byte's octal escape
    printf "\\$(printf %03o $((byte ^ 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# Repairs, with platform $1's plivanto in directory $3, a copy of the set
# in $2 that lost DATA.002 and has a byte of DATA.004's payload changed.
repair_set() {
    rm -rf "$3" && cp -r "$2" "$3"
    rm "$3/DATA.002"
    flip_byte "$3/DATA.004" 20000
    (cd "$3" && run "$1" plivanto DATA.001 >repair.log 2>&1) || return 1
    grep -q 'Repaired section : DATA.002 (missing)' "$3/repair.log" &&
        grep -q 'Repaired section : DATA.004 (damaged)' "$3/repair.log" && cmp -s "$3/DATA.BIN" "$original"
}

# Wine now and then fails to start a program or crashes as it exits: a
# step that fails is made once more from the start, and a real fault fails
# again.
twice() {
    "$@" || "$@"
}

# Both cuts hold the same files, byte for byte: the data sections, and the
# recovery sections whichever implementation of the code computed them.
same_sets() {
    local name
    [[ "$(cd "$1" && ls)" == "$(cd "$2" && ls)" ]] || return 1
    ls "$1"/DATA.R01 "$1"/DATA.R02 >/dev/null || return 1
    for name in $(cd "$1" && ls); do cmp -s "$1/$name" "$2/$name" || return 1; done
}

recovery_failed() {
    echo "windows: recovery sections FAILED: $1 (files in $recovery)"
    exit 1
}
twice cut_set windows "$recovery/windows" || recovery_failed "krovet.exe -r 2 could not cut the file"
cut_set linux "$recovery/linux" || recovery_failed "the Linux krovet -r 2 could not cut the file"
same_sets "$recovery/windows" "$recovery/linux" ||
    recovery_failed "krovet.exe and the Linux krovet cut different sections"
repair_set linux "$recovery/windows" "$recovery/windows-repaired-on-linux" ||
    recovery_failed "the Linux plivanto did not repair the set krovet.exe cut"
twice repair_set windows "$recovery/linux" "$recovery/linux-repaired-on-windows" ||
    recovery_failed "plivanto.exe did not repair the set the Linux krovet cut"
recovered="recovery sections: cross-platform repairs and byte-identical recovery sections ok"

ran=$(grep -oE '[0-9]+ tests? from [0-9]+ test suites? ran' "$log" | grep -oE '^[0-9]+')
skipped=$(grep -oE 'SKIPPED +\] [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
passed=$(grep -oE 'PASSED +\] [0-9]+' "$log" | grep -oE '[0-9]+$')
passed=$((passed + ${count:-0}))
# One line for both: scripts/test.sh's summary quotes it.
echo "windows: imports KERNEL32 and msvcrt only; $ran end-to-end tests run under wine (its zlib and C++ runtime DLLs disabled), $passed passed, ${skipped:-0} skipped (Linux-only means)$retried; $recovered"
