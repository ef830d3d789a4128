#!/usr/bin/env bash
# Fails when a product file includes a header of a layer above its own. The layers,
# bottom first; a folder may include its own headers and those of the layers below.
# cli and the desktop program (app/qt) stand side by side at the top; both see only
# the shell, the public headers and the platform, never the engine's insides; tools use the shared records only. The public header (include/orvastel/) belongs to api/. Tests, benchmarks and fuzz targets may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(platform records synth instruments midi engine output api app cli)

rank_of() {
    local i
    for i in "${!layers[@]}"; do
        [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
    done
    echo -1
}

allowed() {   # allowed FROM TO
    local from=$1 to=$2
    [ "$from" = "$to" ] && return 0
    case "$from" in
        tools) [ "$to" = records ] || [ "$to" = platform ]; return ;;
        app/qt | cli) [ "$to" = app ] || [ "$to" = api ] || [ "$to" = platform ]; return ;;
    esac
    [ "$to" = app/qt ] && return 1
    local a b
    a=$(rank_of "$from")
    b=$(rank_of "$to")
    [ "$a" -ge 0 ] && [ "$b" -ge 0 ] && [ "$b" -lt "$a" ]
}

status=0
while IFS= read -r file; do
    from=${file%/*}
    case "$from" in app/qt/*) from=app/qt ;; include/orvastel) from=api ;; esac
    while IFS= read -r header; do
        to=${header%/*}
        case "$header" in app/qt/*) to=app/qt ;; orvastel/*) to=api ;; esac
        if ! allowed "$from" "$to"; then
            echo "$file includes \"$header\": $from may not include $to" >&2
            status=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
done < <(git ls-files -- "${layers[@]/%//*.h}" "${layers[@]/%//*.cpp}" 'include/orvastel/*.h' 'tools/*.h' 'tools/*.cpp')

[ "$status" -eq 0 ] && echo "layers: every include points down"
exit "$status"
