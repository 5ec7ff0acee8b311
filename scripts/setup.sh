#!/usr/bin/env bash
# Installs what building and testing need, on a fresh Debian machine.
# Only missing packages are installed; nothing is fetched when all are there.
set -euo pipefail

packages=(cmake g++ make pkg-config libgtest-dev zlib1g-dev libdeflate-dev libisal-dev)
case "${1:-}" in
--tests)
    # outside encoders for the interop tests; clang and its runtimes for
    # fuzzing; clang-tidy for the static check; mandoc, man-db (apropos),
    # lintian and dpkg-dev (dpkg-shlibdeps) for the man pages and the package
    packages+=(python3 sharutils clang libclang-rt-14-dev clang-tidy mandoc man-db lintian dpkg-dev file)
    # the Windows build and its tests: the cross compiler, zlib for it, wine
    packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 zip unzip)
    # clang's own standard library, and GoogleTest's sources to build with it
    packages+=(libc++-dev libc++abi-dev googletest)
    # mkfs.xfs for the test that shares blocks on an XFS image
    packages+=(xfsprogs)
    ;;
--bench)
    # the timer, the reference decoder, GNU time for peak memory and the
    # reference for the recovery rows; mkfs.xfs for the XFS row
    packages+=(hyperfine sharutils time par2 xfsprogs e2fsprogs)
    ;;
esac

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if ((${#missing[@]} > 0)); then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
