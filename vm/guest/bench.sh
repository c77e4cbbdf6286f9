# The bench guest (bench/vm-bench.sh): cangen's send-only rate on vcan0 (alone,
# then with one listening socket), then
# cantest flat out with two channels on vcan0, and in FD mode beside a minimal
# FD pair. Times come from /proc/uptime.
. /vm/common.sh
now() { awk '{print $1}' /proc/uptime; }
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
export CANTEST_SOCKETCAN=vcan0,vcan0
# TxCount for about 10 s, from a short calibration run (its TX phase is the
# time between the hooks less the tool's 1 s drain).
if [ -z "${BENCH_N:-}" ]; then
    tool_run bench-calib 'echo tx-start $(now)' 'echo tx-stopped $(now)' cantest 100 0 3 0x1400 0 0 1000 100
    BENCH_N=$(awk '{ t[$1] = $2 } END { d = t["tx-stopped"] - 1 - t["tx-start"]; n = int(100 * 10 / (d < 0.1 ? 0.1 : d)); print n < 1 ? 1 : n }' /tmp/bench-calib.hooks)
fi
n=$BENCH_N
tool_run bench-flat 'echo tx-start $(now)' 'echo tx-stopped $(now)' cantest 100 0 3 0x1400 0 0 1000 "$n"
# CAN FD, when the tool has its FD mode: the minimal FD sendmmsg/recvmmsg
# pair's rate on vcan0 (fd_pair), then the tool flat out in FD mode with as
# many frames on the bus (two channels of 1000 x 100).
if cantest --help | grep -q CANTEST_FD; then
    fd_pair vcan0 200000 >/tmp/fd-pair.txt 2>&1
    emit_section fd-pair result /tmp/fd-pair.txt
    tool_run bench-fd 'echo tx-start $(now)' 'echo tx-stopped $(now)' \
        env CANTEST_FD=dbitrate=2000000 cantest 100 0 3 0x1c00 0 0 1000 100
fi
