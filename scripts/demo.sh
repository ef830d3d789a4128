#!/usr/bin/env bash
# Installs what is missing, builds, and renders the demo song.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ ! -f data/demo.mid ]; then
    echo "Built build/bin/orvastel-render. The demo song and the bundled patch set are not part of this build yet, so there is nothing to render."
    exit 0
fi
mkdir -p out
build/bin/orvastel-render -o out data/demo.mid
echo "Rendered: $(pwd)/out/demo.wav"
