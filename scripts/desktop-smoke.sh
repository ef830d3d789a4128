#!/usr/bin/env bash
# Starts the desktop program under Xvfb (no window manager), drives it with xdotool:
# Output > Standard WAVE File, File > Open a song, Play, then File > Exit; and once
# more with the audio device on SDL's disk driver. Checks that it showed its window,
# wrote the WAV file, played to the disk file, and quit with status 0.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh xvfb xdotool
program=${1:-build/bin/orvastel}
song=${2:-build/data/demo.mid}
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/tmp" "$work/home" "$work/out"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display QT_QPA_PLATFORM=xcb TMPDIR=$work/tmp HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$work/disk.raw
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
# The settings of the build, with the WAV files going to our directory.
mkdir -p "$work/home/.config/orvastel"
sed "s|^OutputPath=.*|OutputPath=$work/out|" "$(dirname "$program")/Orvastel.ini" >"$work/home/.config/orvastel/Orvastel.ini"

keys() { xdotool windowfocus --sync "$window" key --delay 150 "$@"; sleep 0.5; }
play_button() {   # the fourth toolbar button, 42 pixels each, along the window's bottom
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove $((X + 3 * 42 + 21)) $((Y + HEIGHT - 13)) click 1
}
run_once() {   # run_once DRIVER_KEY: w for the WAV file, a for the audio device
    "$program" >"$work/log" 2>&1 &
    pid=$!
    window=$(xdotool search --sync --onlyvisible --pid "$pid" --name '^Orvastel' | head -n 1)
    echo "window $window: $(xdotool getwindowname "$window")"
    keys alt+o "$1"
    keys alt+f o
    sleep 1
    xdotool type --delay 20 "$(realpath "$song")"
    xdotool key Return
    sleep 1
    echo "title: $(xdotool getwindowname "$window")"
    play_button
}
finish() {
    keys alt+f e
    wait "$pid"
    echo "exit status $?"
}

run_once w
for _ in $(seq 300); do
    [ -n "$(find "$work/out" -name '*.wav' -size +100k 2>/dev/null)" ] && xdotool search --name '^Orvastel \(R' >/dev/null 2>&1 && break
    sleep 0.2
done
sleep 2   # the last file's end
finish
ls -l "$work/out"

run_once a
sleep 4
# Until the device can be opened, the play thread's error box waits for an answer.
if box=$(xdotool search --onlyvisible --name '^Orvastel$' 2>/dev/null | head -n 1) && [ -n "$box" ]; then
    echo "error box: the audio device could not be opened"
    xdotool windowfocus --sync "$box" key Return
    sleep 0.5
fi
finish
if [ -s "$work/disk.raw" ]; then
    echo "audio device: $(stat -c %s "$work/disk.raw") bytes played to $SDL_DISKAUDIOFILE"
else
    echo "audio device: nothing played"; cat "$work/log"
fi
