#!/usr/bin/env bash
# Cross-builds plivanto.exe and krovet.exe with mingw-w64 (warnings as
# errors) and runs the end-to-end tests against them under wine. Tests that
# rely on Linux-only means skip themselves and say why.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DPLIVANTO_TESTS=OFF -DPLIVANTO_WERROR=ON >/dev/null 2>&1
cmake --build build/windows -j "$jobs" >/dev/null
cmake -S . -B build/wine-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLIVANTO_WERROR=ON \
    -DPLIVANTO_WINDOWS_PROGRAMS="$root/build/windows" >/dev/null
cmake --build build/wine-tests -j "$jobs" --target e2e_tests >/dev/null

export WINEPREFIX=$root/build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
mkdir -p "$WINEPREFIX"
# A wineserver that stays up: launches otherwise fail now and then.
wineserver -p
trap 'wineserver -k || true' EXIT
"$wine64" "$root/build/windows/plivanto.exe" --version >/dev/null 2>&1  # sets up the prefix once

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
ran=$(grep -oE '[0-9]+ tests? from [0-9]+ test suites? ran' "$log" | grep -oE '^[0-9]+')
skipped=$(grep -oE 'SKIPPED +\] [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
passed=$(grep -oE 'PASSED +\] [0-9]+' "$log" | grep -oE '[0-9]+$')
passed=$((passed + ${count:-0}))
echo "windows: $ran end-to-end tests run under wine, $passed passed, ${skipped:-0} skipped (Linux-only means)$retried"
