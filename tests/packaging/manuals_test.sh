#!/usr/bin/env bash
# The man pages, in the checkout (where `man ./doc/plivanto.1` reads them)
# or as they are installed: lint clean, no @NAME@ left for a build to fill,
# a footer naming the package and this version, and apropos finding plivanto
# under the words people look for. Usage: manuals_test.sh VERSION PAGE.1[.gz]...
# Exits 77 (skipped) after the other checks when man-db is not installed.
set -uo pipefail
version=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/man/man1"
failures=0
fail() { echo "FAIL: $*"; ((failures++)); }

for page in "$@"; do
    name=$(basename "$page" .gz)
    zcat -f "$page" >"$scratch/man/man1/$name" || fail "$page cannot be read"
    placeholders=$(grep -n '@[A-Za-z_]*@' "$scratch/man/man1/$name")
    [[ -z $placeholders ]] || fail "$page: placeholders a reader would see: $placeholders"
    footer=$(grep -m 1 '^\.Os' "$scratch/man/man1/$name")
    [[ $footer == ".Os plivanto $version" ]] || fail "$page: footer '$footer', not '.Os plivanto $version'"
    if command -v mandoc >/dev/null; then
        mandoc -T lint -W warning "$scratch/man/man1/$name" || fail "$name: mandoc -T lint finds the above"
    fi
done
if ! command -v mandb >/dev/null || ! command -v apropos >/dev/null; then
    echo "manuals: apropos not checked, man-db is not installed"
    ((failures == 0)) && exit 77
    exit 1
fi

mandb -q "$scratch/man" || fail "mandb cannot index the pages"
# apropos WORD lists these programs.
expect()
{
    local word=$1 program found
    shift
    found=$(MANPATH=$scratch/man apropos "$word" 2>&1)
    for program in "$@"; do
        grep -q "^$program (1) " <<<"$found" || fail "apropos $word does not list $program: $found"
    done
}
expect split plivanto krovet
expect join plivanto
expect uudecode plivanto
expect section plivanto krovet

if ((failures > 0)); then
    echo "manuals: $failures problems"
    exit 1
fi
echo "manuals: lint clean, footer 'plivanto $version', apropos finds them"
