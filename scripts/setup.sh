#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing the engine.
set -euo pipefail
pkgs=(cmake ninja-build g++ googletest libboost-dev libacl1-dev libattr1-dev acl attr
      g++-powerpc64-linux-gnu qemu-user tar clang libclang-rt-14-dev libssl-dev
      clang-format clang-tidy ccache)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
