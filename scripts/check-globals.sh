#!/usr/bin/env bash
# Fails when the engine's layers (and the public door, api/) hold writable state outside
# an engine object: every object the compiler put into a writable data section (.data,
# .bss and their thread-local forms; not .data.rel.ro, which is read-only after loading)
# of the built layer libraries, namespace-scope or a function's static alike, is listed,
# except what stays process-wide on purpose: the instruction-set choice and the tables
# built once, the function tables of libraries loaded at run time (platform/
# library_table.h's process_table: filled once, thread-safely, then only read), and the
# public door's note of which renderer works on a thread (the engine's message operation
# has no context to find it by).
# Usage: scripts/check-globals.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
layers=(records synth instruments midi engine output api)
# (DW.ref.* is the compiler's own reference to the exception personality routine.)
allowed='^\(anonymous namespace\)::kernels_in_use$|computed_tables\(\)::tables$|^process_table<.*>\(.*\)::loaded$|^orvastel::\(anonymous namespace\)::renderer_on_this_thread$|^DW\.ref\.'

status=0
for layer in "${layers[@]}"; do
    library="$build/liborvastel_$layer.a"
    [ -f "$library" ] || library="$build/$layer/liborvastel_$layer.a"
    if [ ! -f "$library" ]; then
        echo "$library: not built" >&2
        exit 2
    fi
    while IFS= read -r name; do
        name=${name#.hidden }
        case "$name" in "guard variable for "*) name=${name#guard variable for } ;; esac
        if ! grep -Eq "$allowed" <<<"$name"; then
            echo "$layer: writable state outside the engine: $name" >&2
            status=1
        fi
    done < <(objdump -t -C "$library" |
             # Objects carry the O flag; thread-local ones are listed without it, so the
             # section, the first field that starts with a dot, is what tells them.
             awk '{ section = ""; for (i = 2; i <= 5; ++i) if ($i ~ /^\./) { section = $i; break } }
                  section ~ /^\.(data|bss|tdata|tbss)(\.|$)/ && section !~ /^\.data\.rel\.ro/ &&
                  ($3 == "O" || section ~ /^\.t(data|bss)/) {
                      name = $0; sub(/^[^\t]*\t[0-9a-f]+ /, "", name); print name }')
done
[ "$status" -eq 0 ] && echo "globals: no writable state below the shell but the engine's"
exit "$status"
