#!/usr/bin/env bash
# Installs the Debian packages the build and tests need; does nothing when all are there.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libsndfile1-dev
          nlohmann-json3-dev nettle-dev libsdl2-dev qt6-base-dev fonts-dejavu-core
          python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-dask python3-distributed
          python3-setuptools python3-wheel python3-pip python3-venv "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
