#!/usr/bin/env bash
# The bash completion's candidates (COMPREPLY) for a table of command lines,
# in a scratch directory of sections, recovery sections, directories and
# other files. Usage: completion_test.sh COMPLETION_FILE
set -uo pipefail
completion=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
export LC_ALL=C
touch -- POEM.00{1..9} POEM.R01 POEM.R02 POEM.TXT NOTES.TXT GAME.001 GAME.1000 ODD.001x ODD.R1 -u
mkdir parts 'my dir' PHOTOS
touch parts/A.001 parts/A.R01 parts/README 'my dir/B.001'

# shellcheck source=/dev/null
source "$completion"
# Outside readline compopt fails; here it keeps what was asked.
compopt() { asked+="$* "; }

failures=0
cases=0
# expect WORDS CURRENT EXPECTED [OPTIONS]: the command line WORDS (split at
# spaces) then CURRENT, the word being completed as typed; EXPECTED is
# COMPREPLY, one candidate a line, in any order (readline sorts them);
# OPTIONS what compopt was asked ("-o filenames ").
expect()
{
    local -a COMP_WORDS
    local COMP_CWORD asked= offered wanted
    read -r -a COMP_WORDS <<<"$1"
    COMP_WORDS+=("$2")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "_${COMP_WORDS[0]}"
    offered=$(((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort)
    wanted=$([[ -n $3 ]] && printf '%s\n' "$3" | sort)
    ((cases++))
    if [[ $offered != "$wanted" || $asked != "${4-}" ]]; then
        ((failures++))
        printf 'FAIL: %s %s<Tab>\n  expected: %s [%s]\n  offered:  %s [%s]\n' "$1" "$2" \
            "${wanted//$'\n'/ }" "${4-}" "${offered//$'\n'/ }" "$asked"
    fi
}

lines() { printf '%s\n' "$@"; }
files='-o filenames '
poem_sections=$(lines POEM.00{1..9} POEM.R01 POEM.R02)

# A section's name from any prefix, recovery sections too; other files not.
expect 'plivanto' 'POEM' "$poem_sections" "$files"
expect 'plivanto' 'PO' "$poem_sections" "$files"
expect 'plivanto' 'POEM.0' "$(lines POEM.00{1..9})" "$files"
expect 'plivanto' 'POEM.00' "$(lines POEM.00{1..9})" "$files"
expect 'plivanto' 'POEM.R' "$(lines POEM.R01 POEM.R02)" "$files"
expect 'plivanto' 'G' "$(lines GAME.001 GAME.1000)" "$files"
# Directories too, bare: readline adds their one '/'.
expect 'plivanto' 'P' "$(lines PHOTOS "$poem_sections")" "$files"
expect 'plivanto' 'par' parts "$files"
expect 'plivanto' '' "$(lines GAME.001 GAME.1000 PHOTOS "$poem_sections" 'my dir' parts)" "$files"
expect 'plivanto' 'parts/' "$(lines parts/A.001 parts/A.R01)" "$files"
expect 'plivanto' 'my' 'my dir' "$files"
# A word quoted or escaped as typed: as the shell will read it.
expect 'plivanto' 'my\ dir/' 'my dir/B.001' "$files"
expect 'plivanto' "'my dir/" 'my dir/B.001' "$files"
expect 'plivanto' '"my dir"/B' 'my dir/B.001' "$files"
# Where no section or directory matches, any file: a first section may
# have another name.
expect 'plivanto' 'N' NOTES.TXT "$files"
expect 'plivanto' 'OD' "$(lines ODD.001x ODD.R1)" "$files"
expect 'plivanto' 'X' '' "$files"
# After -u, --check, --check-tsv and --check-json (and their -u) the same.
expect 'plivanto -u' 'POEM.0' "$(lines POEM.00{1..9})" "$files"
expect 'plivanto --check' 'POEM.R' "$(lines POEM.R01 POEM.R02)" "$files"
expect 'plivanto --check -u' 'POEM.R0' "$(lines POEM.R01 POEM.R02)" "$files"
expect 'plivanto --check-tsv -u' 'G' "$(lines GAME.001 GAME.1000)" "$files"
expect 'plivanto --check' '-' -u
expect 'plivanto --check-tsv' '-' -u
expect 'plivanto --check-json' '-' -u
expect 'plivanto --check-json -u' 'POEM.R0' "$(lines POEM.R01 POEM.R02)" "$files"
# --raw takes any file.
expect 'plivanto --raw' 'POEM.T' POEM.TXT "$files"
expect 'plivanto --raw' 'O' "$(lines ODD.001x ODD.R1)" "$files"
expect 'plivanto --raw' 'parts/' "$(lines parts/A.001 parts/A.R01 parts/README)" "$files"
# The options, as the first argument only; nothing after a whole command.
expect 'plivanto' '-' "$(lines -u --check --check-tsv --check-json --heal --raw -c --stdout -q --quiet -h --help --version)"
expect 'plivanto -c' 'POEM.0' "$(lines POEM.00{1..9})" "$files"
expect 'plivanto -q -u' 'POEM.0' "$(lines POEM.00{1..9})" "$files"
expect 'plivanto --raw -c' 'POEM.T' POEM.TXT "$files"
expect 'plivanto --heal' 'POEM.R' "$(lines POEM.R01 POEM.R02)" "$files"
expect 'plivanto A.001 --search' 'POEM.T' POEM.TXT "$files"
expect 'plivanto' '--ch' "$(lines --check --check-tsv --check-json)"
expect 'plivanto' '--r' --raw
expect 'plivanto POEM.001' 'P' ''
expect 'plivanto -u POEM.001' '' ''
expect 'plivanto --check -u POEM.001' '' ''
expect 'plivanto --version' '' ''
expect 'plivanto -h' '' ''

# krovet: options before FILE and SIZE, each once, --align or --no-align.
expect 'krovet' '-' "$(lines -u -r --align --no-align --name -h --help --version)"
expect 'krovet' '--' "$(lines --align --no-align --name --help --version)"
expect 'krovet -u' '-' "$(lines -r --align --no-align --name)"
expect 'krovet --align' '-' "$(lines -u -r --name)"
expect 'krovet --no-align -u -r 2' '-' --name
expect 'krovet --no-align -u -r 2' '--name' --name
# FILE is any file; -r's count, --name's name and SIZE have no candidates.
expect 'krovet' 'N' NOTES.TXT "$files"
expect 'krovet' 'PO' "$(lines "$poem_sections" POEM.TXT)" "$files"
expect 'krovet -r 10% --align' 'N' NOTES.TXT "$files"
expect 'krovet' 'parts/R' parts/README "$files"
expect 'krovet -r' '' ''
expect 'krovet -u -r' '' ''
expect 'krovet --name' '' ''
expect 'krovet NOTES.TXT' '' ''
expect 'krovet -u NOTES.TXT' '1' ''
expect 'krovet -r 2 NOTES.TXT 10k' '' ''
# A repeated option is FILE: what follows is SIZE.
expect 'krovet -u -u' '' ''
# With --name, FILE is standard input or a file.
expect 'krovet --name DIR.TAR' '' "$(lines - -u GAME.001 GAME.1000 NOTES.TXT ODD.001x ODD.R1 PHOTOS "$poem_sections" POEM.TXT 'my dir' parts)" "$files"
expect 'krovet --name DIR.TAR' 'N' NOTES.TXT "$files"
expect 'krovet --name DIR.TAR' '-' "$(lines - -u -r --align --no-align)"
expect 'krovet -u --name DIR.TAR' '--no' "--no-align"
expect 'krovet --name DIR.TAR -' '' ''
expect 'krovet --name DIR.TAR NOTES.TXT' '' ''
# -r's count joined to it; "--" ends the options: a file named like one.
expect 'krovet -r2' '-' "$(lines -u --align --no-align --name)"
expect 'krovet -r2 -r' '' ''
expect 'krovet --' '-' -u "$files"
expect 'krovet -r 1 --' '' "$(lines -u GAME.001 GAME.1000 NOTES.TXT ODD.001x ODD.R1 PHOTOS "$poem_sections" POEM.TXT 'my dir' parts)" "$files"
expect 'krovet --name X --' '-' "$(lines - -u)" "$files"
expect 'krovet -- -u' '' ''

if ((failures > 0)); then
    echo "completion: $failures of $cases cases failed"
    exit 1
fi
echo "completion: $cases cases as expected"
