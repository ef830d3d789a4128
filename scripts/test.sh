#!/usr/bin/env bash
# Builds and runs every test: the normal build (the gui tests headless), then the
# sanitizer build of the unit and render tests, the ThreadSanitizer build of the play
# thread's tests, then each fuzz target for a short fixed number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-layers.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVASTEL_SANITIZE=ON -DORVASTEL_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -j "$jobs" -L 'unit|render' --output-on-failure

# Only the shell's tests: Debian's Qt is not built for ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVASTEL_THREAD_SANITIZE=ON -DORVASTEL_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target shell_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/app/shell_tests

if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then
    CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DORVASTEL_FUZZ=ON -DORVASTEL_TESTS=OFF -DORVASTEL_BENCH=OFF
    cmake --build build-fuzz -j "$jobs"
    for target in build-fuzz/fuzz/*_fuzz; do
        name=$(basename "$target")
        corpus=fuzz/corpus/${name%_fuzz}
        mkdir -p "build-fuzz/corpus-$name"
        echo "fuzzing $name"
        "$target" -runs=10000 -max_total_time=60 -max_len=65536 -timeout=10 "build-fuzz/corpus-$name" \
            $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1 | tail -n 2
    done
fi
echo "all tests passed"
