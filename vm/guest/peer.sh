# Scenario 12: the tool against can-utils' canfdtest, both ways. On a vxcan
# pair (two ends of one virtual cable) and on the two emulated SJA1000 cards:
# canfdtest as the device under test and cantest -p canfdtest as its host,
# passing; the same with the device under test stopped, which must fail with
# its one line within seconds; cantest -p echo as the device under test and
# canfdtest -g -l 1000 as its host, which must say all 1000 came back. Debian
# 12's canfdtest has no FD options, so the FD echo pairs cantest with cantest
# on the vxcan pair (MTU 72). Last, the same device under test timed with
# canfdtest -g and with cantest -p canfdtest, 10,000 frames each.
. /vm/common.sh
$ip link add vxcan0 type vxcan peer name vxcan1 && $ip link set vxcan0 up && $ip link set vxcan1 up ||
    { echo "cantest-vm: vxcan pair failed"; exit 1; }
sja_up
host="env CANTEST_EXIT_STATUS=verdict CANTEST_PEER=canfdtest cantest"
echo_mode="env CANTEST_EXIT_STATUS=verdict CANTEST_PEER=echo cantest"

# A device under test in the background, for the runs between start and stop.
dut_start() { # interface
    canfdtest "$1" >/tmp/dut.out 2>&1 &
    dut=$!
    sleep 0.2
}
dut_stop() {
    kill "$dut" 2>/dev/null
    wait "$dut" 2>/dev/null
}

for bus in vxcan sja; do
    if [ $bus = vxcan ]; then a=vxcan0 b=vxcan1; else a=can0 b=can1; fi
    export CANTEST_SOCKETCAN=$a
    dut_start $b
    tool_run peer-$bus-host : : $host 100 0 1 0x1400 0 0 50 100
    tool_run peer-$bus-host-self : : $host 100 0 1 0x1400 2 0 50 100
    dut_stop
    tool_run peer-$bus-silent : : $host 100 0 1 0x1400 0 0 50 100
    export CANTEST_SOCKETCAN=$b
    # The echo's traffic runs from the first ENTER to the second: canfdtest
    # runs between them, so its frames count in the echo's rate.
    tool_run peer-$bus-echo : "canfdtest -g -l 1000 $a; echo canfdtest rc=\$?" \
        $echo_mode 100 0 1 0x1400 0 0 0 0
done

# FD: cantest echoes for cantest, 64-byte frames with BRS.
fd="CANTEST_FD=dbitrate=2000000"
mkfifo /tmp/fd-echo.in
CANTEST_SOCKETCAN=vxcan1 env $fd CANTEST_EXIT_STATUS=verdict CANTEST_PEER=echo,len=64 \
    cantest 100 0 1 0x1400 0 0 0 0 </tmp/fd-echo.in >/tmp/fd-echo.out 2>&1 &
fd_echo=$!
exec 4>/tmp/fd-echo.in
wait_line /tmp/fd-echo.out '^<ENTER> to start TX' $fd_echo
echo >&4
export CANTEST_SOCKETCAN=vxcan0
tool_run peer-fd-host : "wait_line /tmp/fd-echo.out '^TX stopped' $fd_echo; echo >&4; wait $fd_echo; echo echo rc=\$?; cat /tmp/fd-echo.out" \
    env $fd CANTEST_EXIT_STATUS=verdict CANTEST_PEER=canfdtest,len=64 cantest 100 0 1 0x1400 0 0 50 20
exec 4>&-

# The same device under test, canfdtest -g against cantest -p canfdtest.
for bus in vxcan sja; do
    if [ $bus = vxcan ]; then a=vxcan0 b=vxcan1; else a=can0 b=can1; fi
    export CANTEST_SOCKETCAN=$a
    dut_start $b
    s=$(cut -d' ' -f1 /proc/uptime)
    canfdtest -g -l 10000 $a >/tmp/g.out 2>&1
    rc=$? e=$(cut -d' ' -f1 /proc/uptime)
    echo "canfdtest -g -l 10000 $a: rc=$rc, $(awk "BEGIN { printf \"%.2f\", $e - $s }") s" >>/tmp/g.out
    emit_section peer-$bus-bench canfdtest /tmp/g.out
    tool_run peer-$bus-bench : : $host 100 0 1 0x1400 2 0 50 200
    dut_stop
done
exit 0
