#!/usr/bin/env bash
# The tool before and after a change, measured in turns on the simulated card,
# so both see the same machine load:
#   paced, two channels at 1 Mbit/s flat out (TxSleep 0, 100-frame batches):
#     the process's CPU time (user + sys) per second of traffic;
#   unpaced (CANTEST_SIM_PACING=0), two channels: frames verified per second.
# Figures come from the report (traffic.ms, channels[].verified) and from
# /usr/bin/time; each run's ratio after/before is printed, then the medians.
# Usage: bench/compare.sh BEFORE-REV [ROUNDS] [SECONDS]   (default 5 rounds of
# about 10 s of traffic each). Run by hand; builds BEFORE-REV in a temporary
# worktree. CPUS=4-7 runs every tool on those cores (taskset), away from
# whatever else the machine runs.
set -euo pipefail
cd "$(dirname "$0")/.."
rev=$1
rounds=${2:-5}
secs=${3:-10}
work=$(mktemp -d)
trap 'git worktree remove --force "$work/before" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

git worktree add -q --detach "$work/before" "$rev"
for tree in "$work/before" .; do
    cmake -S "$tree" -B "$tree/build/compare" -G Ninja -DCANTEST_TESTS=OFF >/dev/null
    cmake --build "$tree/build/compare" >/dev/null
done
before=$work/before/build/compare/driver/cantest
after=build/compare/driver/cantest

# measure TOOL NAME ENV... -- ARGS...: prints "cpu_per_traffic_s frames_per_s".
measure() {
    local tool=$1 name=$2
    shift 2
    local env=()
    while [ "$1" != -- ]; do
        env+=("$1")
        shift
    done
    shift
    local pin=()
    [ -n "${CPUS:-}" ] && pin=(taskset -c "$CPUS")
    env "${env[@]}" CANTEST_REPORT="$work/$name.json" /usr/bin/time -f "%U %S" -o "$work/$name.time" \
        "${pin[@]}" "$tool" "$@" </dev/null >"$work/$name.out" 2>/dev/null
    grep -q "performance:" "$work/$name.out" || { echo "FAIL: $name did not pass" >&2; exit 1; }
    python3 - "$work/$name.json" "$work/$name.time" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
user, sys_ = map(float, open(sys.argv[2]).read().split()[-2:])
seconds = report["traffic"]["ms"] / 1000.0
verified = sum(c["verified"] for c in report["channels"])
print(f"{(user + sys_) / seconds:.5f} {verified / seconds:.0f}")
PY
}

paced_cycles=$((secs * 1000000 / (200 * 96)))
unpaced_cycles=$((secs * 8000))
printf '%-6s %12s %12s %8s   %12s %12s %8s\n' round "cpu/s before" "cpu/s after" ratio \
    "fps before" "fps after" ratio
: >"$work/ratios"
for r in $(seq 1 "$rounds"); do
    read -r cb _ < <(measure "$before" pb -- 16 0 3 0x1400 0 0 100 "$paced_cycles")
    read -r ca _ < <(measure "$after" pa -- 16 0 3 0x1400 0 0 100 "$paced_cycles")
    read -r _ fb < <(measure "$before" ub CANTEST_SIM_PACING=0 -- 16 0 3 0x1400 0 0 100 "$unpaced_cycles")
    read -r _ fa < <(measure "$after" ua CANTEST_SIM_PACING=0 -- 16 0 3 0x1400 0 0 100 "$unpaced_cycles")
    awk -v r="$r" -v cb="$cb" -v ca="$ca" -v fb="$fb" -v fa="$fa" 'BEGIN {
        printf "%-6d %11.2f%% %11.2f%% %8.3f   %12d %12d %8.3f\n", r, 100 * cb, 100 * ca, ca / cb, fb, fa, fa / fb
        printf "%f %f %f\n", ca, fa / fb, ca / cb >> "/dev/stderr" }' 2>>"$work/ratios"
done
sort -n -k2 "$work/ratios" | awk '{ r[NR] = $2; c[NR] = $1 } END {
    m = int((NR + 1) / 2); printf "median unpaced rate after/before: %.3f (goal >= 0.9)\n", r[m] }'
sort -n -k1 "$work/ratios" | awk '{ c[NR] = $1 } END {
    m = int((NR + 1) / 2); printf "median paced CPU after: %.2f%% of one core (goal <= 5%%)\n", 100 * c[m] }'
