#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing. Idempotent.
#   scripts/setup.sh native   compilers, CMake, GoogleTest, Google Benchmark
#   scripts/setup.sh all      also clang (fuzzing), mingw-w64, Wine (32-bit) and Xvfb
set -euo pipefail
what=${1:-all}

native_pkgs=(cmake make g++ googletest libgtest-dev libgmock-dev libbenchmark-dev)
all_pkgs=("${native_pkgs[@]}" clang libclang-rt-14-dev g++-mingw-w64-i686 mingw-w64-i686-dev
          binutils-mingw-w64-i686 wine wine32:i386 xvfb xauth imagemagick)
if [ "$what" = native ]; then pkgs=("${native_pkgs[@]}"); else pkgs=("${all_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
echo "setup: installing ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
