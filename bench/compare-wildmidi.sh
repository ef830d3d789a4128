#!/usr/bin/env bash
# Times orvastel-render against WildMIDI over the same real MIDI files with the same
# GF1 patches (Debian's freepats), one core, 44.1 kHz stereo 16-bit, 128 voices, the
# output on the same filesystem. The two sides run in turn, round after round, pinned
# to one processor; each round renders the whole list. Prints each side's median wall
# time over the list and the ratio, for a plain run and one with the reverb on.
#
#   bench/compare-wildmidi.sh [ROUNDS] [CPU]      (defaults: 7 rounds, processor 1)
#
# MIDI_FILES="a.mid b.mid" replaces the default list. Speed only: WildMIDI's output is
# never compared with ours.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
cpu=${2:-1}
scripts/install-deps.sh wildmidi freepats openttd-openmsx
[ -x build/bin/orvastel-render ] || { cmake -S . -B build -G Ninja >/dev/null && cmake --build build; }

freepats=/usr/share/midi/freepats
songs=/usr/share/games/openttd/baseset/openmsx
# Sparse to dense: a few instruments to full arrangements, 10 to 40 KB of MIDI.
default_files="5432gone_redfarn careless_perc_redfarn wood_whistles busy_schedule boogi_marabi_redfarn
               be_sharp_bw_redfarn keep_on_rolling ttsong_iv_imuh3 city_blues_redfarn"
if [ -z "${MIDI_FILES:-}" ]; then
    MIDI_FILES=""
    for name in $default_files; do MIDI_FILES+=" $songs/$name.mid"; done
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

ours() {   # ours EXTRA...
    taskset -c "$cpu" build/bin/orvastel-render --ini "$work/orvastel.ini" -q -j 1 -r 44100 --voices 128 \
        -P "$freepats" -c "$config" -o "$work/ours" "$@" $MIDI_FILES
}
theirs() {   # theirs EXTRA...
    for f in $MIDI_FILES; do
        taskset -c "$cpu" wildmidi -c /etc/timidity/freepats.cfg -r 44100 "$@" -o "$work/theirs/$(basename "$f" .mid).wav" "$f" >/dev/null 2>&1
    done
}
seconds_of() {   # seconds_of COMMAND...: the wall time of one call
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

compare() {   # compare LABEL OUR_OPTION THEIR_OPTION
    local label=$1 our_option=$2 their_option=$3 a b
    ours $our_option; theirs $their_option   # warm-up: caches, patch files
    : > "$work/a"; : > "$work/b"
    for ((r = 0; r < rounds; ++r)); do
        seconds_of ours $our_option >> "$work/a"
        seconds_of theirs $their_option >> "$work/b"
    done
    a=$(median < "$work/a")
    b=$(median < "$work/b")
    awk -v l="$label" -v a="$a" -v b="$b" \
        'BEGIN { printf "%-8s orvastel-render %.3f s   wildmidi %.3f s   ratio %.3f\n", l, a, b, a / b }'
}

echo "$(echo $MIDI_FILES | wc -w) files, $rounds rounds, processor $cpu"
compare plain "" ""
compare reverb --reverb -b
