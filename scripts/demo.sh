#!/usr/bin/env bash
# Installs what is missing, builds (which also synthesises the bundled patch set and
# the demo song), and renders the demo into out/demo.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
mkdir -p out
# The settings file the build wrote beside the renderer points at the bundled patches;
# naming it keeps a personal settings file under ~/.config out of the demo.
build/bin/orvastel-render --ini build/bin/Orvastel.ini -o out build/data/demo.mid
echo "Rendered: $(pwd)/out/demo.wav"
