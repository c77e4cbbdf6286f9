#!/usr/bin/env bash
# Two builds of the tool side by side on the simulated card, pinned to the same
# cores and run in turns (A B, B A, A B, ...: neither side always goes first),
# so both see the same machine load; one unpaced run of each, not counted,
# warms the machine first.
# It prints one markdown table, a row a measure with the median and range of
# A, of B and of the ratio B/A (each round's ratio from its own A and B run),
# then every round's figures:
#   unpaced (CANTEST_SIM_PACING=0), two channels, 1000-frame batches, TxType 0,
#     2x10^7 frames: frames verified per second by both receivers together;
#   the same with 10^7 frames: CPU (user + sys of the whole process) per frame
#     verified, and peak RSS (the process's maximum resident set,
#     /usr/bin/time %M);
#   peak RSS of the four-channel card (type 14) run the same way, 10^7 frames;
#   paced, a saturated 1 Mbit/s bus (TxSleep 0, 100-frame batches), 2 and 4
#     channels (types 16 and 14), TxType 0 and 2: CPU per second of traffic,
#     as a share of one core, and the share of it the wire is busy (the bits
#     the card's CANTEST_SIM_STATS line counts, at 1 Mbit/s);
#   unpaced, CPU per frame verified and peak RSS at TxFrames 1, 10 and 1000, on
#     two channels (type 16) and four (type 14), BATCH_FRAMES frames a channel
#     (only with ONLY naming batch).
# The tool waits about 6 s in its receive probe before the traffic, and no
# setting skips it, so only the traffic phase is measured: the tool's output
# runs through a pipe, and the wall clock and the process's CPU time (the sum
# of its threads' /proc/PID/task/TID/schedstat, in ns) are read when "<ENTER> to
# start TX" and "TX
# stopped" appear. Traffic time is the span between the two less the tool's
# 1 s pause after its last batch; the pause's CPU (receivers taking the last
# frames in flight) stays in. Frames are the receivers' final counts
# ("CANn RX thread terminated, N frames received & verified").
# Peak RSS is the whole process's, probe included.
#
# Usage: bench/compare.sh A B [ROUNDS]   (default 5 rounds)
#   A and B are commits (anything git rev-parse takes; "." is the worktree as it
#   stands, built in place in build/compare). Each commit is built once, release
#   (the default RelWithDebInfo, no tests), in /tmp/cantest-compare/SHA (a
#   detached git worktree), and kept there for the next call.
# Settings (environment):
#   CPUS=8-11        the cores every run is pinned to (taskset -c)
#   UNPACED=10000    unpaced cycles of 1000 frames a channel for the rate
#                    (2 channels: 2x10^7 frames); the CPU and RSS runs carry
#                    half as many frames (10^7)
#   PACED_SECS=8     seconds of traffic a paced run
#   ONLY="..."       a subset of: unpaced rss4 paced batch  (default the
#                    first three)
#   BATCH_FRAMES=1000000  frames a channel in each batch-size run
#   TOOL_ENV="..."   settings added to every run of both sides, e.g.
#                    TOOL_ENV=CANTEST_FD=dbitrate=8000000 for FD frames
# Run by hand; the machine should otherwise be quiet on CPUS.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
revs=("$1" "$2")
rounds=${3:-5}
cpus=${CPUS:-8-11}
unpaced=${UNPACED:-10000}
paced_secs=${PACED_SECS:-8}
only=${ONLY:-unpaced rss4 paced}
batch_frames=${BATCH_FRAMES:-1000000}
read -r -a tool_env <<<"${TOOL_ENV:-}"
cache=/tmp/cantest-compare
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build REV: prints the path of the tool built from REV.
build() {
    local rev=$1 sha dir
    if [ "$rev" = . ]; then
        cmake -S . -B build/compare -G Ninja -DCANTEST_TESTS=OFF >/dev/null
        cmake --build build/compare >/dev/null
        echo "$PWD/build/compare/driver/cantest"
        return
    fi
    sha=$(git rev-parse --verify "$rev^{commit}")
    dir=$cache/$sha
    if [ ! -x "$dir/build/driver/cantest" ]; then
        mkdir -p "$cache"
        [ -d "$dir/src" ] || git worktree add -q --detach "$dir/src" "$sha"
        cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCANTEST_TESTS=OFF >/dev/null
        cmake --build "$dir/build" >/dev/null
    fi
    echo "$dir/build/driver/cantest"
}

cpu_ns() { # PID: the CPU time of all the process's threads, ns (schedstat)
    local t sum=0 f
    for t in /proc/"$1"/task/*/schedstat; do
        read -r f _ <"$t" 2>/dev/null || continue
        sum=$((sum + f))
    done
    echo "$sum"
}

# run TOOL NAME ENV... -- ARGS...: runs one test; sets traffic (s), cpu (s),
# frames (verified, all receivers) and rss (kB).
run() {
    local tool=$1 name=$2 env=() t_enter="" t_stop="" c_enter=0 c_stop=0 line tpid pid=""
    shift 2
    while [ "$1" != -- ]; do
        env+=("$1")
        shift
    done
    shift
    local fifo=$work/$name.fifo
    rm -f "$fifo"
    mkfifo "$fifo"
    env "${tool_env[@]}" "${env[@]}" /usr/bin/time -f %M -o "$work/$name.rss" \
        taskset -c "$cpus" "$tool" "$@" </dev/null >"$fifo" 2>"$work/$name.err" &
    tpid=$!
    : >"$work/$name.out"
    while IFS= read -r line; do
        case $line in
        "<ENTER> to start TX"*)
            t_enter=$EPOCHREALTIME
            pid=$(</proc/$tpid/task/$tpid/children)
            pid=${pid%% *}
            c_enter=$(cpu_ns "$pid")
            ;;
        "TX stopped"*)
            t_stop=$EPOCHREALTIME
            c_stop=$(cpu_ns "$pid")
            ;;
        esac
        printf '%s\n' "$line" >>"$work/$name.out"
    done < <(grep --line-buffered -v -E '^CAN[0-3]: [0-9]+ frames received & verified$' "$fifo")
    wait "$tpid" || true
    if [ -z "$t_stop" ] || ! grep -q 'RX thread terminated' "$work/$name.out" ||
        grep 'RX thread terminated' "$work/$name.out" | grep -v -q ': no error$'; then
        echo "FAIL: $name ($tool $*) did not pass:" >&2
        cat "$work/$name.out" "$work/$name.err" >&2
        exit 1
    fi
    traffic=$(awk -v a="$t_enter" -v b="$t_stop" 'BEGIN { printf "%.4f", b - a - 1 }')
    cpu=$(awk -v a="$c_enter" -v b="$c_stop" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')
    frames=$(sed -n 's/.*RX thread terminated, \([0-9]*\) frames.*/\1/p' "$work/$name.out" |
        awk '{ s += $1 } END { print s + 0 }')
    rss=$(tail -n 1 "$work/$name.rss")
}

# add MEASURE SIDE VALUE: one round's figure.
add() { echo "$3" >>"$work/m.$1.$2"; }

# stats FILE: "median (min-max)" of the numbers in FILE.
stats() {
    sort -g "$1" | awk -v fmt="$2" '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf fmt " (" fmt "-" fmt ")", m, v[1], v[NR] }'
}

tool_a=$(build "${revs[0]}")
tool_b=$(build "${revs[1]}")
echo "A = ${revs[0]} ($(git rev-parse --short "${revs[0]}^{commit}" 2>/dev/null || echo worktree))"
echo "B = ${revs[1]} ($(git rev-parse --short "${revs[1]}^{commit}" 2>/dev/null || echo worktree))"
echo "pinned to cores $cpus; $rounds rounds, A then B in odd rounds, B then A in even ones; unpaced $unpaced cycles of 1000 frames a channel for the rate, half as many for CPU and RSS; paced ~$paced_secs s"

# Warm-up: one short unpaced run of each, not counted.
for side in a b; do
    tool=tool_$side
    run "${!tool}" warm CANTEST_SIM_PACING=0 -- 16 0 3 0x1400 0 0 1000 1000
done
for r in $(seq 1 "$rounds"); do
    order="a b"
    [ $((r % 2)) = 0 ] && order="b a"
    for side in $order; do
        tool=tool_$side
        tool=${!tool}
        if [[ " $only " == *" unpaced "* ]]; then
            run "$tool" u2 CANTEST_SIM_PACING=0 -- 16 0 3 0x1400 0 0 1000 "$unpaced"
            add fps "$side" "$(awk -v f="$frames" -v t="$traffic" 'BEGIN { printf "%.0f", f / t }')"
            run "$tool" c2 CANTEST_SIM_PACING=0 -- 16 0 3 0x1400 0 0 1000 "$((unpaced / 2))"
            add nspf "$side" "$(awk -v f="$frames" -v c="$cpu" 'BEGIN { printf "%.1f", c * 1e9 / f }')"
            add rss2 "$side" "$rss"
        fi
        if [[ " $only " == *" rss4 "* ]]; then
            run "$tool" u4 CANTEST_SIM_PACING=0 -- 14 0 15 0x1400 0 0 1000 "$((unpaced / 4))"
            add rss4 "$side" "$rss"
        fi
        if [[ " $only " == *" batch "* ]]; then
            for shape in "16 3 2" "14 15 4"; do
                read -r type mask n <<<"$shape"
                for per in 1 10 1000; do
                    run "$tool" "b$n.$per" CANTEST_SIM_PACING=0 -- "$type" 0 "$mask" 0x1400 0 0 "$per" "$((batch_frames / per))"
                    add "cpf${n}x$per" "$side" "$(awk -v f="$frames" -v c="$cpu" 'BEGIN { printf "%.1f", c * 1e9 / f }')"
                    add "rss${n}x$per" "$side" "$rss"
                done
            done
        fi
        if [[ " $only " == *" paced "* ]]; then
            for shape in "16 3 2" "14 15 4"; do
                read -r type mask n <<<"$shape"
                # 100 frames a channel a cycle at about 96.1 bits each.
                cycles=$(awk -v s="$paced_secs" -v n="$n" 'BEGIN { printf "%d", s * 1e6 / (n * 100 * 96.1) }')
                for txtype in 0 2; do
                    run "$tool" "p$n$txtype" CANTEST_SIM_STATS=1 -- "$type" 0 "$mask" 0x1400 "$txtype" 0 100 "$cycles"
                    add "paced${n}t$txtype" "$side" "$(awk -v c="$cpu" -v t="$traffic" 'BEGIN { printf "%.2f", 100 * c / t }')"
                    # The bits the card's bus carried at 1 Mbit/s over the traffic time.
                    add "busy${n}t$txtype" "$side" "$(sed -n 's/.* bus: [0-9]* frames, \([0-9]*\) bits.*/\1/p' "$work/p$n$txtype.err" |
                        awk -v t="$traffic" '{ b += $1 } END { printf "%.2f", b / 1e4 / t }')"
                done
            done
        fi
    done
    printf 'round %d done\n' "$r" >&2
done

label() {
    case $1 in
    fps) echo "unpaced, 2 channels, 2x10^7 frames: frames/s" ;;
    nspf) echo "unpaced, 2 channels, 10^7 frames: CPU ns per frame" ;;
    rss2) echo "peak RSS, 2 channels, 10^7 frames: kB" ;;
    rss4) echo "peak RSS, type 14, 4 channels, 10^7 frames: kB" ;;
    paced2t0) echo "paced 1 Mbit/s, 2 channels, TxType 0: % of a core" ;;
    paced2t2) echo "paced 1 Mbit/s, 2 channels, TxType 2: % of a core" ;;
    paced4t0) echo "paced 1 Mbit/s, 4 channels, TxType 0: % of a core" ;;
    paced4t2) echo "paced 1 Mbit/s, 4 channels, TxType 2: % of a core" ;;
    busy*) echo "paced 1 Mbit/s, ${1:4:1} channels, TxType ${1#*t}: % of the traffic time the wire is busy" ;;
    cpf*) echo "unpaced, ${1:3:1} channels, TxFrames ${1#*x}: CPU ns per frame" ;;
    rss[24]x*) echo "peak RSS, ${1:3:1} channels, TxFrames ${1#*x}: kB" ;;
    esac
}
all="fps nspf rss2 rss4 paced2t0 paced2t2 paced4t0 paced4t2 busy2t0 busy2t2 busy4t0 busy4t2"
for n in 2 4; do for per in 1 10 1000; do all="$all cpf${n}x$per rss${n}x$per"; done; done
echo
echo "| measure | A median (range) | B median (range) | B/A median (range) |"
echo "|---|---|---|---|"
for m in $all; do
    [ -f "$work/m.$m.a" ] || continue
    paste "$work/m.$m.a" "$work/m.$m.b" | awk '{ printf "%.4f\n", ($1 > 0) ? $2 / $1 : 0 }' >"$work/m.$m.ratio"
    fmt=%.0f
    case $m in paced* | busy*) fmt=%.2f ;; nspf | cpf*) fmt=%.1f ;; esac
    printf '| %s | %s | %s | %s |\n' "$(label $m)" "$(stats "$work/m.$m.a" $fmt)" \
        "$(stats "$work/m.$m.b" $fmt)" "$(stats "$work/m.$m.ratio" %.3f)"
done
echo
echo "every round (A B):"
for m in $all; do
    [ -f "$work/m.$m.a" ] || continue
    printf '%-10s %s\n' "$m" "$(paste -d ' ' "$work/m.$m.a" "$work/m.$m.b" | tr '\n' ',' | sed 's/,$//; s/,/, /g')"
done
