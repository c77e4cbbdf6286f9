# The bench guest (bench/vm-bench.sh). On vcan0, one boot:
#   cangen's send-only rate (alone, then with one listening socket);
#   the tool flat out with two channels beside two minimal pairs (fd_pair:
#   one sender, one receiver; "plain" wakes for every frame, "gather" polls,
#   lets a burst gather for 1 ms as the tool's receiver does and takes it with
#   recvmmsg; "stamps" gathers too and asks for each frame's receive time and
#   the drop count as the tool's receiver does; "twin" is that in the tool's
#   shape: two sockets sending in turn from one thread, a receiver on each),
#   classic and FD.
# Every program first runs once uncounted (the first run of a boot is the
# slowest), then BENCH_ROUNDS rounds run the four in turns, the order
# reversed every other round. Each run carries as many frames on the bus:
# 2 channels x 1000 x BENCH_N. The tool's rate comes from its report (first
# transmit call to the last frame received), the pairs' from their own line
# (first send to the last frame received). Last, one more tool run of each
# kind with CANTEST_SOCKETCAN_PROFILE=1 (not counted in the rates): what the
# receive path spends per frame, stage by stage, on stderr at close.
# Times of the cangen runs come from /proc/uptime.
. /vm/common.sh
# BENCH_QUICK=1 (bench/vm-bench.sh with BENCH_QUICK=1): for looking into the
# receive path, not for rates: no cangen and no rounds, only the warm-up runs
# and the profiled runs.
if [ -z "${BENCH_QUICK:-}" ]; then
t0=$(now)
cangen vcan0 -g 0 -L 8 -n 200000
t1=$(now)
echo "@@@ cangen times"
echo "$t0 $t1"
echo "@@@ end"
# The same with one socket listening, as the tool's own traffic always has
# (every frame it sends is received by the other channel): candump to nowhere.
candump vcan0 >/dev/null &
listener=$!
sleep 1
t0=$(now)
cangen vcan0 -g 0 -L 8 -n 200000
t1=$(now)
kill $listener
echo "@@@ cangen-listened times"
echo "$t0 $t1"
echo "@@@ end"
fi
export CANTEST_SOCKETCAN=vcan0,vcan0
# The tool's prompts are looked for once a second, not ten times: the pairs
# run with nobody looking, and each look is a grep on the guest's one CPU.
# The rate does not move with it (it ends at the last frame received).
WAIT_LINE_TENTHS=10
# While the tool's traffic runs, once every 5 s: a look (a grep and a sleep
# started on the one CPU) took some 4% of the tool's run from it, and nobody
# looks at the pairs. The tool's rate comes from its report, the pairs' from
# their own line, so neither moves with when the shell sees the prompt.
WAIT_STOP_TENTHS=${BENCH_STOP_TENTHS:-50}
n=${BENCH_N:-60}
rounds=${BENCH_ROUNDS:-5}
[ -n "${BENCH_QUICK:-}" ] && rounds=0
frames=$((2 * 1000 * n))
kinds="classic fd"

# One run of a program: tool, plain, gather, stamps or twin, of a kind (classic, fd),
# under the section id given, with the guest's CPU time by kind (the "cpu"
# line of /proc/stat) before and after it: for the tool at its two prompts
# (its traffic and the 1 s pause after it, in the hooks), for a pair around
# the whole run.
stat_line() { head -n 1 /proc/stat; }
# Every process's line of /proc/PID/stat (its name, user and system ticks),
# for who ran beside the tool: shell builtins only, no process started.
procs() {
    for f in /proc/[0-9]*/stat; do
        read -r l <"$f" 2>/dev/null && echo "proc $l"
    done
}
bench_one() { # program, kind, id
    stat_line >/tmp/$3.cpu
    cat /proc/net/softnet_stat >/tmp/$3.softnet
    bench_run "$@"
    stat_line >>/tmp/$3.cpu
    cat /proc/net/softnet_stat >>/tmp/$3.softnet
    emit_section "$3" cpu /tmp/$3.cpu
    # The kernel's backlog queue: its second column counts frames dropped
    # there (netdev_max_backlog), where no socket sees them.
    emit_section "$3" softnet /tmp/$3.softnet
}
bench_run() { # program, kind, id
    tool=cantest
    [ "$1" = before ] && tool=cantest-before
    if [ "$1" = tool ] || [ "$1" = before ]; then
        if [ "$2" = fd ]; then
            tool_run "$3" "stat_line; procs" "stat_line; procs" env CANTEST_REPORT=/tmp/$3.json \
                CANTEST_FD=dbitrate=2000000 $tool 100 0 3 0x1c00 0 0 1000 "$n"
        else
            tool_run "$3" "stat_line; procs" "stat_line; procs" env CANTEST_REPORT=/tmp/$3.json \
                $tool 100 0 3 0x1400 0 0 1000 "$n"
        fi
        emit_section "$3" report /tmp/$3.json
        return
    fi
    opts=
    [ "$2" = classic ] && opts=-c
    [ "$1" = gather ] && opts="$opts -g"
    [ "$1" = stamps ] && opts="$opts -g -t"
    [ "$1" = twin ] && opts="$opts -g -t -2"
    # shellcheck disable=SC2086
    fd_pair $opts vcan0 "$frames" >/tmp/$3.txt 2>&1
    emit_section "$3" result /tmp/$3.txt
}

# A build to compare with (bench/vm-bench.sh with BENCH_BEFORE): run as
# "before", beside the tool, in every round.
progs="tool plain gather stamps twin"
command -v cantest-before >/dev/null && progs="before $progs"
for kind in $kinds; do
    for p in $progs; do
        bench_one $p $kind warm-$p-$kind
    done
done
r=1
while [ $r -le "$rounds" ]; do
    order=$progs
    [ $((r % 2)) = 0 ] && order=$(echo "$progs" | awk '{for (i = NF; i > 0; i--) printf "%s ", $i}')
    for kind in $kinds; do
        for p in $order; do
            bench_one $p $kind bench-$p-$kind-$r
        done
    done
    r=$((r + 1))
done
# BENCH_GATHERS="1 2 4 8": the tool with each stream gather
# (CANTEST_SOCKETCAN_GATHER_MS) beside a gathering pair, in
# BENCH_SWEEP_ROUNDS rounds. An entry G/T looks for the tool's "TX stopped"
# every T tenths of a second instead of every WAIT_STOP_TENTHS.
r=1
while [ $r -le "${BENCH_SWEEP_ROUNDS:-1}" ]; do
    for e in ${BENCH_GATHERS:-}; do
        g=${e%/*} t=$WAIT_STOP_TENTHS
        [ "$e" != "$g" ] && t=${e#*/}
        for kind in $kinds; do
            WAIT_STOP_TENTHS=$t CANTEST_SOCKETCAN_GATHER_MS=$g bench_one tool $kind sweep-$g-$t-tool-$kind-$r
            bench_one gather $kind sweep-$g-$t-gather-$kind-$r
        done
    done
    r=$((r + 1))
done
export CANTEST_SOCKETCAN_PROFILE=1
for kind in $kinds; do
    bench_one tool $kind profile-tool-$kind
done
