#!/usr/bin/env bash
# Installs what is missing, builds the renderer and its data only (the bundled patch set
# and the demo song; no tests, benchmarks or desktop program), and renders the demo into
# out/demo.wav. scripts/test.sh builds everything in the same tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVASTEL_TESTS=OFF -DORVASTEL_BENCH=OFF
cmake --build build -j "$(nproc)" --target orvastel-render orvastel_data
mkdir -p out
# The settings file the build wrote beside the renderer points at the bundled patches;
# naming it keeps a personal settings file under ~/.config out of the demo.
build/bin/orvastel-render --ini build/bin/Orvastel.ini -o out build/data/demo.mid
echo "Rendered: $(pwd)/out/demo.wav"
