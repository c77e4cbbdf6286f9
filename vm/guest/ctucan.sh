# Scenario 8: a real CAN FD controller: two emulated CTU CAN FD cards (QEMU's
# ctucan_pci) driven by Linux's own ctucanfd driver, built for the guest
# kernel on the host. can0 <-> can2 (channel 0 of each card, one bus) in FD
# mode at 500 kbit/s / 2 Mbit/s; can1 <-> can3 classic at 1 Mbit/s. The
# backend's FD tests and the FD rows of the contract on the FD pair; can1,
# asked for FD, refuses with its line.
. /vm/common.sh
ctu_up
$ip -details link show can0 >/tmp/ctu-link.txt 2>&1
emit_section ctu-link show /tmp/ctu-link.txt
export CANTEST_SOCKETCAN_TEST_FD=can0,can2 CANTEST_SOCKETCAN_TEST_CLASSIC=can1
gtest_run ctu-gtest socketcan_test --gtest_filter='SocketcanLiveFd.*'
gtest_run ctu-conformance conformance_test --gtest_filter='Backends/FdContract.*'

# trixie's canfdtest (it has FD options) on the FD pair, FD frames of 64
# bytes with BRS: as the device under test of cantest -p canfdtest on can0,
# and as the host (-g) of cantest -p echo on can2. Left out, with one line,
# where the guest has no such canfdtest (vm/lib.sh says why).
if [ -x /usr/local/bin/canfdtest-fd ]; then
    fd_verdict="env CANTEST_EXIT_STATUS=verdict CANTEST_FD=dbitrate=2000000"
    export CANTEST_SOCKETCAN=can0
    tool_run fdt-ctu-dut "canfdtest-fd -d -b -s 64 can2 >/tmp/fdt.far 2>&1 & far=\$!; sleep 0.2" \
        "kill \$far; wait \$far; cat /tmp/fdt.far" $fd_verdict CANTEST_PEER=canfdtest,len=64 cantest 100 0 1 0x1c00 0 0 50 20
    export CANTEST_SOCKETCAN=can2
    tool_run fdt-ctu-host : "canfdtest-fd -g -d -b -s 64 -l 500 can0; echo canfdtest rc=\$?" \
        $fd_verdict CANTEST_PEER=echo,len=64 cantest 100 0 1 0x1c00 0 0 0 0
else
    echo "cantest-vm: trixie's canfdtest not in the guest, its runs on the CTU CAN FD pair left out: $(cat /vm/canfdtest-fd.missing)"
fi
