#!/usr/bin/env bash
# Renders the PNG sizes of the program's icon from its SVG
# (dist/icons/hicolor/scalable/apps/orvastel.svg) into dist/icons/hicolor, where
# the install and the desktop program take them from. Run it after changing the SVG and
# commit the PNGs with it (the build itself needs no SVG renderer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh librsvg2-bin
for size in 16 22 24 32 48 64 128 256; do
    dir=dist/icons/hicolor/${size}x${size}/apps
    mkdir -p "$dir"
    rsvg-convert -w "$size" -h "$size" dist/icons/hicolor/scalable/apps/orvastel.svg -o "$dir/orvastel.png"
done
echo "icons rendered into dist/icons/hicolor"
