#!/usr/bin/env bash
# The simulated card under the tool running flat out: TxSleep 0, batches of
# 100 frames, two channels, standard input at its end so both prompts pass at
# once.
#   1. Paced, at 1 Mbit/s and at 125 kbit/s, about SECONDS of traffic each:
#      the share of the traffic time the wire was busy, from the bits in the
#      card's statistics line (goal: at least 99%), and the tool's CPU time
#      (user + sys of the whole process, from /proc) per second of traffic
#      (goal: at most 5% of one core).
#   2. Unpaced (CANTEST_SIM_PACING=0): frames verified per second by both
#      receivers together, against what the card alone hands through in the
#      same shape with frames made beforehand and receivers that only count
#      (bench/sim_handover.cpp), measured in the same run just before; goal:
#      a ratio of at least 0.7, i.e. the tool's own work on every frame
#      (making, recording, checking, matching) takes at most 30% off the
#      card's own rate. generate_frame alone (bench_frames) is printed
#      beside it, for the share of one frame's time that making it takes.
#   3. Paced CAN FD at 500 kbit/s / 2 Mbit/s and 1 Mbit/s / 8 Mbit/s, the
#      tool's FD frames and the classic/FD mix (bench/sim_fd_bus.cpp): the
#      wire busy (goal: at least 99%) and the frames/s beside the exact limit
#      of the frames sent.
# Traffic time runs from the first prompt to the second, less the tool's 1 s
# pause after its last batch; CPU is read at the same two moments, so the
# idle probe before the traffic is left out (the pause's CPU stays in).
# Usage: bench/sim-bench.sh [SECONDS]   (default 20). Run by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
build=build/sim-bench

cmake -S . -B "$build" -G Ninja -DCANTEST_TESTS=OFF -DCANTEST_BENCH=ON >/dev/null
cmake --build "$build" >/dev/null
tool=$build/driver/cantest
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tck=$(getconf CLK_TCK)

# utime + stime of a whole process, in clock ticks.
cpu_ticks() {
    local stat
    stat=$(<"/proc/$1/stat")
    stat=${stat##*) } # the fields after "pid (name) ", from field 3 on
    # shellcheck disable=SC2086
    set -- $stat
    echo $((${12} + ${13}))
}

# run NAME ENV... -- ARGS...: runs the tool, keeps every line but the
# receivers' progress in $work/NAME.out, stderr in $work/NAME.err, and sets
# traffic (s) and cpu (s) for the stretch between the prompts.
run() {
    local name=$1 env=() t_enter="" t_stop="" c_enter=0 c_stop=0 line pid
    shift
    while [ "$1" != -- ]; do
        env+=("$1")
        shift
    done
    shift
    local fifo=$work/$name.fifo
    mkfifo "$fifo"
    env "${env[@]}" "$tool" "$@" </dev/null >"$fifo" 2>"$work/$name.err" &
    pid=$!
    : >"$work/$name.out"
    while IFS= read -r line; do
        case $line in
        "<ENTER> to start TX"*)
            t_enter=$EPOCHREALTIME
            c_enter=$(cpu_ticks "$pid")
            ;;
        "TX stopped"*)
            t_stop=$EPOCHREALTIME
            c_stop=$(cpu_ticks "$pid")
            ;;
        esac
        printf '%s\n' "$line" >>"$work/$name.out"
    done < <(grep --line-buffered -v -E '^CAN[0-3]: [0-9]+ frames received & verified$' "$fifo")
    wait "$pid"
    if [ -z "$t_enter" ] || [ -z "$t_stop" ] || [ "$(grep -c ': no error$' "$work/$name.out")" != 2 ]; then
        echo "FAIL: $name did not pass:"
        cat "$work/$name.out" "$work/$name.err"
        exit 1
    fi
    traffic=$(awk -v a="$t_enter" -v b="$t_stop" 'BEGIN { printf "%.3f", b - a - 1 }')
    cpu=$(awk -v a="$c_enter" -v b="$c_stop" -v t="$tck" 'BEGIN { printf "%.3f", (b - a) / t }')
}

stat_field() { # NAME REGEX-WITH-ONE-GROUP: a figure from the card's statistics line
    sed -n "s/^canlib: card .*$2.*/\\1/p" "$work/$1.err"
}

echo "== paced card, two channels, TxSleep 0, 100-frame batches, ~${secs} s of traffic"
fail=0
# name baud bit_ns cycles: 200 frames a cycle at about 96.1 bits each.
for setting in "1M 0x1400 1000" "125k 0x1c03 8000"; do
    read -r name baud bit_ns <<<"$setting"
    cycles=$(awk -v s="$secs" -v b="$bit_ns" 'BEGIN { printf "%d", s * 1e9 / (200 * 96.1 * b) }')
    run "$name" CANTEST_SIM_STATS=1 -- 16 0 3 "$baud" 0 0 100 "$cycles"
    bits=$(stat_field "$name" 'frames, \([0-9]*\) bits')
    frames=$(stat_field "$name" 'bus: \([0-9]*\) frames,')
    read -r share cpu_pct < <(awk -v bits="$bits" -v b="$bit_ns" -v t="$traffic" -v c="$cpu" \
        'BEGIN { printf "%.2f %.2f\n", 100 * bits * b / 1e9 / t, 100 * c / t }')
    printf '%-5s %d frames, %d bits in %.3f s of traffic: wire busy %.2f%% (goal >= 99%%), ' \
        "$name" "$frames" "$bits" "$traffic" "$share"
    printf 'CPU %.3f s = %.2f%% of one core (goal <= 5%%)\n' "$cpu" "$cpu_pct"
    sed -n 's/^/      /; /bus:/p' "$work/$name.err"
    awk -v s="$share" -v c="$cpu_pct" 'BEGIN { exit !(s >= 99 && c <= 5) }' || fail=1
    [ "$name" = 1M ] && { clean_fps=$(awk -v f="$frames" -v t="$traffic" 'BEGIN { print f / t }')
        clean_bpf=$(awk -v f="$frames" -v b="$bits" 'BEGIN { print b / f }'); m1_cycles=$cycles; }
done

# Bus errors cost wire time: with one frame in 10 destroyed and sent again,
# the bus carries fewer frames a second, by the bits of the destroyed frames
# and of the error frames (both in the statistics line's bit count).
echo "== paced card at 1 Mbit/s with CANTEST_SIM_FAULTS=buserr=10"
run buserr CANTEST_SIM_STATS=1 CANTEST_SIM_FAULTS=buserr=10 -- 16 0 3 0x1400 0 0 100 "$m1_cycles"
bits=$(stat_field buserr 'frames, \([0-9]*\) bits')
frames=$(stat_field buserr 'bus: \([0-9]*\) frames,')
awk -v f="$frames" -v b="$bits" -v t="$traffic" -v cf="$clean_fps" -v cb="$clean_bpf" 'BEGIN {
    printf "buserr=10: %d frames in %.3f s = %.0f frames/s against %.0f without errors: ratio %.3f;", f, t, f / t, cf, f / t / cf
    printf " bits a frame %.1f against %.1f: the wire time predicts %.3f\n", b / f, cb, cb / (b / f) }'
sed -n 's/^/      /; /bus:/p' "$work/buserr.err"

echo "== the unpaced card's own handover, the reference (bench/sim_handover)"
"$build/bench/sim_handover" "$secs" | tee "$work/handover.txt"
ref=$(sed -n 's/^handover: .* = \([0-9]*\) frames\/s$/\1/p' "$work/handover.txt")
"$build/bench/bench_frames" --benchmark_filter=BM_generate_frame --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$work/gen.csv"
gen=$(awk -F, '$1 ~ /_median"?$/ { printf "%.0f", $7 }' "$work/gen.csv")
printf 'generate_frame alone, one thread (bench_frames): %d frames/s (median of 5)\n' "$gen"

echo "== unpaced card (CANTEST_SIM_PACING=0), two channels, TxSleep 0, 100-frame batches"
cycles=$((ref * secs / 200))
run unpaced CANTEST_SIM_PACING=0 CANTEST_SIM_STATS=1 -- 16 0 3 0x1400 0 0 100 "$cycles"
verified=$(sed -n 's/^CAN[0-3] RX thread terminated, \([0-9]*\) frames.*/\1/p' "$work/unpaced.out" |
    awk '{ n += $1 } END { print n }')
read -r rate ratio < <(awk -v n="$verified" -v t="$traffic" -v r="$ref" \
    'BEGIN { printf "%.0f %.3f\n", n / t, n / t / r }')
printf 'end to end: %d frames verified in %.3f s = %d frames/s; against the card alone: %.3f ' \
    "$verified" "$traffic" "$rate" "$ratio"
printf '(goal >= 0.7); making a frame: %.0f%% of its time; CPU %.3f s\n' \
    "$(awk -v r="$rate" -v g="$gen" 'BEGIN { print 100 * r / g }')" "$cpu"
sed -n 's/^/      /; /bus:/p' "$work/unpaced.err"
grep -E '\*\*\*\*\*|performance' "$work/unpaced.out" | sed 's/^/      /'
[ "$verified" = $((2 * 100 * cycles)) ] || {
    echo "FAIL: $verified frames verified of $((2 * 100 * cycles)) sent"
    fail=1
}
awk -v r="$ratio" 'BEGIN { exit !(r >= 0.7) }' || fail=1

echo "== paced card carrying CAN FD: two FD channels, 100-frame batches of the tool's FD frames"
"$build/bench/sim_fd_bus" "$(awk -v s="$secs" 'BEGIN { printf "%d", (s / 2 > 5 ? s / 2 : 5) }')" |
    sed 's/^/      /' || fail=1
echo "   (bench/fd-limit.sh: the exact limits for the tool's frames over 300000 of each row)"

[ $fail = 0 ] && echo "all goals met" || echo "GOALS MISSED"
exit $fail
