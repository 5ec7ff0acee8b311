#!/usr/bin/env bash
# Times the Windows plivanto.exe under wine putting 2,000 small sections
# back together with its report going to wine's console, against the same
# run with the report going to a pipe, and prints both medians and the
# median of the pairwise ratios (console over pipe).
# usage: bench/windows_console.sh [RUNS] [FOLDER]
#   FOLDER holds plivanto.exe and krovet.exe; without it they are
#   cross-built into build/windows, as scripts/windows.sh builds them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-5}
programs=${2:-}

if [[ -z $programs ]]; then
    cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
        -DPLIVANTO_TESTS=OFF -DPLIVANTO_WERROR=ON >/dev/null 2>&1
    cmake --build build/windows -j "$(nproc)" >/dev/null
    programs=$root/build/windows
fi
programs=$(cd "$programs" && pwd)

export WINEPREFIX=$root/build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
mkdir -p "$WINEPREFIX"
# A wineserver that stays up, so that no run pays for starting one.
wineserver -p || true  # one may be up already
trap 'wineserver -k || true' EXIT

work=$root/build/bench-windows-console
rm -rf "$work" && mkdir -p "$work"
cd "$work"
# 93,093 bytes in sections of 100 bytes are exactly 2,000 sections.
head -c 93093 /dev/urandom >ORIGINAL
cp ORIGINAL D.BIN
"$wine64" "$programs/krovet.exe" D.BIN 100 >/dev/null 2>&1
rm D.BIN
sections=$(ls D.[0-9]* | wc -l)

# wine gives a program a console when it runs on a terminal: `script` runs
# it on a pseudo-terminal. In both runs standard input and standard error
# are that console; only standard output differs, the console or a pipe.
console="$wine64 $programs/plivanto.exe D.001"
piped="$wine64 $programs/plivanto.exe D.001 | cat"

# Nanoseconds one run of COMMAND takes on the pseudo-terminal; the output
# of the run before is removed first, untimed.
time_of() {
    rm -f D.BIN
    local start end
    start=$(date +%s%N)
    script -qec "$1" /dev/null </dev/null >terminal.log
    end=$(date +%s%N)
    cmp -s D.BIN ORIGINAL || { echo "windows_console: the run did not rebuild the file (see $work)" >&2; exit 1; }
    echo $((end - start))
}

time_of "$console" >/dev/null  # warms wine and the page cache
console_times=()
piped_times=()
for ((run = 0; run < runs; ++run)); do
    console_times+=("$(time_of "$console")")
    piped_times+=("$(time_of "$piped")")
done

python3 - "$sections" "${console_times[*]}" "${piped_times[*]}" <<'PY'
import statistics, sys
sections = sys.argv[1]
console = [int(t) / 1e9 for t in sys.argv[2].split()]
piped = [int(t) / 1e9 for t in sys.argv[3].split()]
ratio = statistics.median(a / b for a, b in zip(console, piped))
print(f"{len(console)} runs, plivanto.exe under wine, {sections} sections:")
print(f"  report to the console {statistics.median(console):.3f} s, to a pipe {statistics.median(piped):.3f} s, "
      f"ratio {ratio:.2f}")
PY
