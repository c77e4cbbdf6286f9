#!/usr/bin/env bash
# Soak: four channels on the unpaced simulated card, flat out.
#   1. 10^7 and then 10^8 frames in all (4 channels x 1000-frame batches):
#      every frame verified, none dropped on a full receive buffer, and a peak
#      resident memory that does not grow with the number of frames.
#   2. The same traffic with one frame in 10^6 corrupted: each run is sized so
#      every channel's receiver gets exactly one corrupted frame, and the tool
#      must report every corruption the card injected and handed over.
# Usage: bench/soak.sh [fault-runs]   (default 10). Run by hand; takes ~1 min.
set -euo pipefail
cd "$(dirname "$0")/.."
fault_runs=${1:-10}

cmake -S . -B build/release -G Ninja -DCANTEST_TESTS=OFF >/dev/null
cmake --build build/release >/dev/null
tool=build/release/driver/cantest
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# soak_run NAME CYCLES [ENV...]: runs 4 channels x 1000 frames x CYCLES.
soak_run() {
    local name=$1 cycles=$2
    shift 2
    env CANTEST_SIM_PACING=0 CANTEST_SIM_STATS=1 "$@" /usr/bin/time -f "%M %e %U %S" \
        -o "$work/$name.time" "$tool" 14 0 15 0x1400 0 0 1000 "$cycles" \
        </dev/null >"$work/$name.out" 2>"$work/$name.err"
}

echo "== clean soak"
declare -A rss
for cycles in 2500 25000; do
    name=clean$cycles
    soak_run "$name" "$cycles"
    read -r kb secs user sys <"$work/$name.time"
    rss[$cycles]=$kb
    frames=$((4 * 1000 * cycles))
    verified=$(grep -c "no error" "$work/$name.out" || true)
    bad=$(grep -c "verify_frame() failed" "$work/$name.out" || true)
    stats=$(grep "bus:" "$work/$name.err")
    dropped=$(sed -n 's/.*, \([0-9]*\) dropped on full receive buffers.*/\1/p' <<<"$stats")
    printf '%12d frames: %s s wall, %s s user, %s s sys, peak RSS %d kB, %d verify failures, %s dropped\n' \
        "$frames" "$secs" "$user" "$sys" "$kb" "$bad" "$dropped"
    grep -E "terminated|transferred|performance" "$work/$name.out" | sed 's/^/    /'
    echo "    $stats"
    if [ "$bad" != 0 ] || [ "$dropped" != 0 ] || [ "$verified" != 4 ] ||
        ! grep -q "frames/channel transferred" "$work/$name.out"; then
        echo "FAIL: $name"
        fail=1
    fi
done
# Memory must not grow with the frame count: allow 10% or 2 MB of noise.
small=${rss[2500]} big=${rss[25000]}
if [ "$big" -gt $((small + small / 10 + 2048)) ]; then
    echo "FAIL: peak RSS grew from $small kB (10^7 frames) to $big kB (10^8 frames)"
    fail=1
else
    echo "peak RSS: $small kB at 10^7 frames, $big kB at 10^8 frames: no growth"
fi

echo "== fault soak: corrupt=1000000, $fault_runs runs"
# 400 cycles: each channel receives 3 x 400 x 1000 = 1.2 x 10^6 frames, so
# exactly one of them (the 10^6th) is corrupted.
total_injected=0 total_received=0 total_reported=0
for run in $(seq 1 "$fault_runs"); do
    name=fault$run
    soak_run "$name" 400 CANTEST_SIM_FAULTS=corrupt=1000000
    reported=$(grep -c "verify_frame() failed" "$work/$name.out" || true)
    stats=$(grep "bus:" "$work/$name.err")
    injected=$(sed -n 's/.*injected: \([0-9]*\) corrupted.*/\1/p' <<<"$stats")
    received=$(sed -n 's/.*(\([0-9]*\) of them received).*/\1/p' <<<"$stats")
    total_injected=$((total_injected + injected))
    total_received=$((total_received + received))
    total_reported=$((total_reported + reported))
    if [ "$reported" != "$received" ] || [ "$received" != "$injected" ] ||
        ! grep -q "^error(s) detected, test failed$" "$work/$name.out"; then
        echo "FAIL: run $run: injected $injected, received $received, reported $reported"
        fail=1
    fi
done
echo "corruptions: $total_injected injected, $total_received received, $total_reported reported"

[ $fail = 0 ] && echo "SOAK PASSED" || echo "SOAK FAILED"
exit $fail
