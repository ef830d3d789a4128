#!/usr/bin/env bash
# Times orvastel-render against WildMIDI doing the same work: the same real MIDI files,
# the same GF1 patches (Debian's freepats), one core, 44.1 kHz stereo 16-bit, 128
# voices, the output on the same filesystem. The two sides run in turn, round after
# round, pinned to one processor. Figures, each side's median wall time and the median
# of the round-by-round ratios (ours / WildMIDI):
#   per file    one process per file on both sides (as a user running one per file)
#   whole list  one process for the whole list on both sides (WildMIDI writes the
#               songs one after another into one WAV file, we write a file per song)
#   reverb      the whole list again, our --reverb against WildMIDI's -b
#   start-up    --version, and a song without notes
#   patch set   a song that plays every program and drum key once: mostly loading
#
#   bench/compare-wildmidi.sh [FILE...]
#
# Defaults: every song of Debian's openttd-openmsx. ROUNDS (7), CPU (1) and SKIP
# (names of figures to leave out, e.g. "reverb per_file") come from the environment,
# so does ORVASTEL_ISA (scalar, sse2, avx2, avx512) for our instruction set. ORVASTEL
# names another orvastel-render to time (an older build, say). Speed only: WildMIDI's
# output is never compared with ours.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-7}
cpu=${CPU:-1}
skip=" ${SKIP:-} "
scripts/install-deps.sh wildmidi freepats openttd-openmsx
[ -x build/bin/orvastel-render ] || { cmake -S . -B build -G Ninja >/dev/null && cmake --build build; }
ours_binary=${ORVASTEL:-build/bin/orvastel-render}

freepats=/usr/share/midi/freepats
songs=/usr/share/games/openttd/baseset/openmsx
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
    files=("$songs"/*.mid)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvastel-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ours" "$work/theirs"

# freepats in our configuration syntax: file names begin with the program or key number.
config="$work/freepats.cfg"
{
    echo "bank 0"
    for f in "$freepats"/Tone_000/[0-9][0-9][0-9]_*.pat; do
        n=$(basename "$f" .pat)
        echo "$((10#${n:0:3})) Tone_000/$n"
    done
    echo "drumset 0"
    for f in "$freepats"/Drum_000/[0-9][0-9][0-9]_*.pat; do
        n=$(basename "$f" .pat)
        echo "$((10#${n:0:3})) Drum_000/$n"
    done
} > "$config"
printf '[Orvastel]\n' > "$work/orvastel.ini"

# A format 0 file of one track whose events (hex bytes, deltas included) are given.
write_midi() {   # write_midi FILE HEX...
    local file=$1 body
    shift
    body=$(printf '%s' "$@" | tr -d ' \n')
    body+="00ff2f00"
    local length=$(( ${#body} / 2 ))
    local hex="4d546864000000060000000100604d54726b$(printf '%08x' "$length")$body"
    printf "$(sed 's/../\\x&/g' <<<"$hex")" > "$file"
}
write_midi "$work/empty.mid" ""
# Every program on channel 0, then every drum key on channel 9, a short note each.
notes=""
for ((p = 0; p < 128; ++p)); do notes+=$(printf '00c0%02x00903c4030803c00' "$p"); done
for ((k = 27; k <= 87; ++k)); do notes+=$(printf '0099%02x403089%02x00' "$k" "$k"); done
write_midi "$work/every_patch.mid" "$notes"

ours_one() {   # ours_one EXTRA... -- FILE...
    taskset -c "$cpu" "$ours_binary" --ini "$work/orvastel.ini" -q -j 1 -r 44100 --voices 128 \
        -P "$freepats" -c "$config" -o "$work/ours" "$@" >/dev/null 2>&1
}
theirs_one() {   # theirs_one EXTRA... -- FILE...: the files into one WAV file
    local extra=()
    while [ "$1" != -- ]; do extra+=("$1"); shift; done
    shift
    taskset -c "$cpu" wildmidi -c /etc/timidity/freepats.cfg -r 44100 "${extra[@]}" -o "$work/theirs/out.wav" \
        "$@" >/dev/null 2>&1
}
ours_per_file() { local f; for f in "$@"; do ours_one -- "$f"; done; }
theirs_per_file() { local f; for f in "$@"; do theirs_one -- "$f"; done; }
ours_list() { ours_one -- "$@"; }
theirs_list() { theirs_one -- "$@"; }
ours_reverb() { ours_one --reverb -- "$@"; }
theirs_reverb() { theirs_one -b -- "$@"; }
ours_version() { local i; for ((i = 0; i < 20; ++i)); do taskset -c "$cpu" "$ours_binary" --version >/dev/null; done; }
theirs_version() { local i; for ((i = 0; i < 20; ++i)); do taskset -c "$cpu" wildmidi --version >/dev/null; done; }
ours_empty() { local i; for ((i = 0; i < 20; ++i)); do ours_one -- "$work/empty.mid"; done; }
theirs_empty() { local i; for ((i = 0; i < 20; ++i)); do theirs_one -- "$work/empty.mid"; done; }
ours_patches() { ours_one -- "$work/every_patch.mid"; }
theirs_patches() { theirs_one -- "$work/every_patch.mid"; }

seconds_of() {   # seconds_of COMMAND...: the wall time of one call
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

compare() {   # compare NAME LABEL PER: the functions ours_NAME and theirs_NAME on the list
    local name=$1 label=$2 per=$3 a b r
    case "$skip" in *" $name "*) return ;; esac
    shift 3
    "ours_$name" "$@"; "theirs_$name" "$@"   # warm-up: caches, patch files
    : > "$work/a"; : > "$work/b"; : > "$work/r"
    for ((i = 0; i < rounds; ++i)); do
        a=$(seconds_of "ours_$name" "$@")
        b=$(seconds_of "theirs_$name" "$@")
        echo "$a" >> "$work/a"
        echo "$b" >> "$work/b"
        awk -v a="$a" -v b="$b" 'BEGIN { print a / b }' >> "$work/r"
    done
    a=$(median < "$work/a")
    b=$(median < "$work/b")
    r=$(median < "$work/r")
    awk -v l="$label" -v a="$a" -v b="$b" -v r="$r" -v per="$per" -v lo="$(sort -g "$work/r" | head -1)" \
        -v hi="$(sort -g "$work/r" | tail -1)" \
        'BEGIN { printf "%-11s orvastel-render %9.4f s   wildmidi %9.4f s   ratio %.3f (%.3f-%.3f)%s\n",
                 l, a / per, b / per, r, lo, hi, (per > 1 ? "   per call" : "") }'
}

echo "${#files[@]} files, $rounds rounds, processor $cpu, ORVASTEL_ISA=${ORVASTEL_ISA:-(best)}, $ours_binary"
compare per_file "per file" 1 "${files[@]}"
compare list "whole list" 1 "${files[@]}"
compare reverb "reverb" 1 "${files[@]}"
compare version "--version" 20
compare empty "empty song" 20
compare patches "patch set" 1
