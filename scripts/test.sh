#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every check:
#   1. the test suite;
#   2. the test suite again, built with AddressSanitizer and UBSan;
#   3. each fuzz target for FUZZ_SECONDS (default 60), all at once;
#   4. clang-tidy over src/;
#   5. the Debian package: built, checked by lintian, installed into a
#      temporary root and run; the man pages linted by mandoc;
#   6. the Windows programs, cross-built with mingw-w64, through the
#      end-to-end tests under wine;
#   7. the suite built by clang with libc++, standing in for macOS and the
#      BSDs.
# Any failure or finding fails the run. "--quick" runs step 1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh --tests
mkdir -p build
log=build/test-summary.log
: >"$log"

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLIVANTO_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$dir/ctest.log"
}

echo "== 1/7 tests"
run_suite build/test
if [[ "${1:-}" == "--quick" ]]; then exit 0; fi

echo "== 2/7 tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build/sanitize -DPLIVANTO_SANITIZE=ON

echo "== 3/7 fuzzing"
scripts/fuzz.sh "${FUZZ_SECONDS:-60}" | tee -a "$log"

echo "== 4/7 clang-tidy over src/"
# sys_win32.cpp is compiled only by the mingw build (step 6), warnings as errors.
if ! printf '%s\n' src/*/*.cpp | grep -v '/sys_win32\.cpp$' | xargs -P "$jobs" -n 1 clang-tidy -p build/test --quiet >build/tidy.log 2>&1; then
    grep -v '^[0-9]* warnings generated\.$' build/tidy.log
    echo "clang-tidy: findings above"
    exit 1
fi
echo "clang-tidy: no findings" | tee -a "$log"

echo "== 5/7 the Debian package"
scripts/package.sh

echo "== 6/7 the Windows programs under wine"
scripts/windows.sh | tee -a "$log"

echo "== 7/7 tests built by clang with libc++"
CC=clang CXX=clang++ run_suite build/libcxx -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
    -DPLIVANTO_GTEST_SOURCE=/usr/src/googletest

# Each test counts once, though it ran twice (plain and under the sanitizers).
tests=$(grep -o 'tests passed, 0 tests failed out of [0-9]*' build/test/ctest.log | grep -o '[0-9]*$')
fuzzed=$(grep -c 'no findings in' "$log")
echo
echo "checks passed: $tests tests (each run plain and under the sanitizers), $fuzzed fuzz targets, clang-tidy, the package,"
echo "  the suite again with clang and libc++,"
echo "  $(grep -o 'windows: .*' "$log")"
