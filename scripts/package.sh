#!/usr/bin/env bash
# Builds the Debian package with CPack, checks it with lintian (no error, no
# warning), its Recommends and description, and the man pages with mandoc,
# unpacks it into a temporary root and runs the installed programs once on a
# small set; then the installed man pages (their footer, and apropos finding
# them once indexed) and the installed completion.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD

mandoc -T lint -W warning doc/plivanto.1 doc/krovet.1
echo "mandoc: man pages lint clean"

cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DPLIVANTO_TESTS=OFF -DPLIVANTO_WERROR=ON >/dev/null
cmake --build build/package -j "$(nproc)" >/dev/null
rm -f build/package/*.deb
(cd build/package && cpack -G DEB >cpack.log 2>&1) || { cat build/package/cpack.log; exit 1; }
package=$(ls build/package/plivanto_*.deb)
lintian --fail-on error,warning "$package" 2> >(grep -v 'running with root privileges' >&2)
echo "lintian: $(basename "$package") has no error and no warning"
# Tab completes once bash-completion is there, and the description tells
# what a search of the archive would look for.
[[ $(dpkg-deb -f "$package" Recommends) == bash-completion ]] ||
    { echo "the package does not recommend bash-completion"; exit 1; }
description=$(dpkg-deb -f "$package" Description)
for words in "recovery sections" "--check" "--raw"; do
    [[ $description == *"$words"* ]] || { echo "the package's description does not name $words"; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg -x "$package" "$scratch/root"
bin=$scratch/root/usr/bin
mkdir "$scratch/work"
cp examples/POEM.TXT "$scratch/work/"
cd "$scratch/work"
"$bin/krovet" POEM.TXT 80 >/dev/null
mv POEM.TXT ORIGINAL
"$bin/plivanto" --check POEM.001 >/dev/null
"$bin/plivanto" POEM.001 >/dev/null
cmp -s POEM.TXT ORIGINAL || { echo "installed programs: the rebuilt file differs"; exit 1; }
"$bin/plivanto" --version
for page in plivanto krovet; do
    zcat "$scratch/root/usr/share/man/man1/$page.1.gz" | mandoc -T lint -W warning
done
# The pages' footer names the version the programs say they are.
version=$("$bin/plivanto" --version | cut -d ' ' -f 2)
bash "$root_dir/tests/packaging/manuals_test.sh" "$version" "$scratch"/root/usr/share/man/man1/{plivanto,krovet}.1.gz

# Completion offers the section files after plivanto, -u and --check.
completions=$scratch/root/usr/share/bash-completion/completions/plivanto
for words in "plivanto P" "plivanto -u P" "plivanto --check P" "plivanto --check -u P"; do
    offered=$(bash -c 'source "$1"; read -ra COMP_WORDS <<<"$2"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1));
        _plivanto 2>/dev/null; printf "%s\n" "${COMPREPLY[@]}"' _ "$completions" "$words")
    [[ "$offered" == *POEM.001* && "$offered" != *ORIGINAL* ]] ||
        { echo "completion of '$words' offered: $offered"; exit 1; }
done
offered=$(bash -c 'source "$1"; COMP_WORDS=(plivanto --ch); COMP_CWORD=1; _plivanto; printf "%s " "${COMPREPLY[@]}"' _ "$completions")
[[ "$offered" == "--check --check-tsv --check-json " ]] || { echo "option completion offered: $offered"; exit 1; }
cmp -s "$completions" "${completions%/*}/krovet" || { echo "krovet's completion is not plivanto's"; exit 1; }
bash "$root_dir/tests/packaging/completion_test.sh" "$completions"
python3 "$root_dir/tests/packaging/completion_readline_test.py" "$completions"
echo "installed programs: rebuilt the example, completion offers its sections"
cd "$root_dir"

# The Windows download: both programs, README, the man pages as plain text
# and the licence, in CR LF for Windows' own editors.
cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DPLIVANTO_TESTS=OFF -DPLIVANTO_WERROR=ON >/dev/null 2>&1
cmake --build build/windows -j "$(nproc)" >/dev/null
folder=plivanto-$version-win64
rm -rf "build/package/$folder" "build/package/$folder.zip"
mkdir "build/package/$folder"
cp build/windows/plivanto.exe build/windows/krovet.exe "build/package/$folder/"
for text in README.md LICENSE; do sed 's/$/\r/' "$text" >"build/package/$folder/${text%.md}.txt"; done
for page in plivanto krovet; do
    # Bold and underline are overstruck in mandoc's text: plain letters here.
    MANWIDTH=80 mandoc -T ascii "doc/$page.1" | sed 's/.\x08//g; s/$/\r/' >"build/package/$folder/$page.txt"
done
(cd build/package && zip -q -r -X "$folder.zip" "$folder")
listed=$(unzip -Z1 "build/package/$folder.zip" | sort | paste -sd' ')
expected="$folder/ $folder/LICENSE.txt $folder/README.txt $folder/krovet.exe $folder/krovet.txt $folder/plivanto.exe $folder/plivanto.txt"
[[ $listed == "$expected" ]] || { echo "the Windows zip holds: $listed"; exit 1; }
for page in plivanto krovet; do
    grep -q "^plivanto $version " "build/package/$folder/$page.txt" ||
        { echo "the zip's $page.txt does not name version $version in its footer"; exit 1; }
done
echo "windows zip: $folder.zip (both programs, README, man pages as text, LICENSE)"

