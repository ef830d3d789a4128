#!/usr/bin/env bash
# Builds and runs every test: the normal build (the gui tests headless) and its install
# into a fresh prefix, a renderer built without Qt and its install, then the sanitizer
# build of the unit, render and audio tests, the ThreadSanitizer build of the play
# thread's tests, then each fuzz target for a short fixed number of runs
# (scripts/fuzz SECONDS runs them for longer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-layers.sh
jobs=$(nproc)

# Everything, also after scripts/demo.sh built the renderer alone in the same tree.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVASTEL_TESTS=ON -DORVASTEL_BENCH=ON
cmake --build build -j "$jobs"
scripts/check-globals.sh build
ctest --test-dir build -j "$jobs" --output-on-failure
# What cmake --install gives a package, with the desktop program and without Qt.
scripts/check-install.sh build
scripts/check-install.sh --without-qt build-noqt

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVASTEL_SANITIZE=ON -DORVASTEL_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -j "$jobs" -L 'unit|render|audio' --output-on-failure

# The play thread's and the audio device's tests, and the engines and renderers rendering
# side by side; the gui tests stay out, since Debian's Qt is not built for ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVASTEL_THREAD_SANITIZE=ON -DORVASTEL_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target shell_tests wave_out_audio_tests platform_audio_tests engine_tests api_tests
for suite in app/shell_tests output/wave_out_audio_tests platform/platform_audio_tests engine/engine_tests api/api_tests; do
    TSAN_OPTIONS=halt_on_error=1 "build-tsan/tests/$suite"
done

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
    # A finding fails the script after its report; the seed corpora replay every kept case.
    scripts/fuzz --runs 10000
fi
echo "all tests passed"
