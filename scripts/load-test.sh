#!/usr/bin/env bash
# Runs the whole test command ROUNDS times in a row in a fresh clone of HEAD, on two
# processors with a busy loop on each of them: the machine CI may have, loaded. The first
# round builds from nothing; later ones rebuild nothing and run every test again.
#   scripts/load-test.sh [ROUNDS] [CPU,CPU]      (default 10 rounds on processors 0,1)
# Logs stay in build-load-CPUS/round-N.log, so runs on other processors can go at once;
# the script fails at the first failed round.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-10}
cpus=${2:-0,1}
[[ "$rounds" =~ ^[1-9][0-9]*$ && "$cpus" =~ ^[0-9]+,[0-9]+$ ]] ||
    { echo "usage: scripts/load-test.sh [ROUNDS] [CPU,CPU]" >&2; exit 2; }

top=$PWD
work=$top/build-load-${cpus/,/-}
mkdir -p "$work"
busy=()
stop_busy() { [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true; }
trap stop_busy EXIT
for cpu in ${cpus//,/ }; do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    busy+=($!)
done

clone=$work/clone
rm -rf "$clone"
git clone -q "$top" "$clone"
for round in $(seq 1 "$rounds"); do
    start=$(date +%s)
    if taskset -c "$cpus" "$clone/.ci/run" >"$work/round-$round.log" 2>&1; then
        echo "round $round: passed in $(( $(date +%s) - start )) s"
    else
        echo "round $round: FAILED after $(( $(date +%s) - start )) s; see $work/round-$round.log" >&2
        exit 1
    fi
done
rm -rf "$work/clone"
echo "all $rounds rounds passed"
