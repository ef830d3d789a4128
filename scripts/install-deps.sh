#!/usr/bin/env bash
# Installs the Debian packages the build and tests need; does nothing when all are there.
# Extra package names given as arguments are installed too.
#   scripts/install-deps.sh [PACKAGE...]
# Names that carry a version are taken from the system: the sanitizer and fuzzer runtime
# must be the one of the clang that builds (libclang-rt-14-dev on Debian 12, -19 on
# Debian 13, -18 on Ubuntu 24.04), so it is derived from the installed clang, or from the
# clang the package system would install.
set -euo pipefail

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
updated=0
install() {   # install PACKAGE...: those not installed yet
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    if [ "$updated" -eq 0 ]; then
        $sudo apt-get update -qq
        updated=1
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The clang major version: of the installed compiler, else of the package "clang" depends on.
clang_major() {
    local version
    if command -v clang >/dev/null 2>&1; then
        version=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
    else
        version=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
    fi
    [ -n "$version" ] || { echo "install-deps: cannot tell which clang this system has" >&2; return 1; }
    echo "$version"
}

# The tests run the desktop program's media-player interface on a private session bus
# (dbus), check the desktop entry (desktop-file-utils) and look its icon up in the icon
# theme (hicolor-icon-theme, whose index every desktop has); the install check reads the
# manual pages with groff. The Python module builds with pybind11 and NumPy, its Dask
# helper is tested with distributed, and `pip install .` runs offline with Debian's
# setuptools.
packages=(cmake ninja-build g++ clang pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libsndfile1-dev
          nlohmann-json3-dev nettle-dev libsdl2-dev qt6-base-dev fonts-dejavu-core
          dbus desktop-file-utils hicolor-icon-theme groff-base
          python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-dask python3-distributed
          python3-setuptools python3-wheel python3-pip python3-venv "$@")
install "${packages[@]}"
clang_version=$(clang_major)
install "libclang-rt-$clang_version-dev"
