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
