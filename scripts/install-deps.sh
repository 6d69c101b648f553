#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# Run as root it uses apt-get; otherwise it names what is missing and fails.
set -euo pipefail

packages=(cmake ninja-build g++ g++-multilib make pkg-config ffmpeg
          libgtest-dev libgmock-dev googletest libbenchmark-dev
          liburing-dev libcli11-dev zlib1g-dev lib32z1-dev clang-format
          clang libclang-rt-14-dev)  # clang and its runtimes: libFuzzer for make fuzz

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
