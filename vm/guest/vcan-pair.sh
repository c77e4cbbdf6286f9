# Scenario 1: two channels of one card on one vcan, with and without the
# echo of a channel's own frames (without: every frame's transmit stamp
# keyed to it, in the report); a deaf channel 1 (its socket passes no
# frame, by the library's test setting), which must fail the run; then, on
# vcan0, the backend's own tests and the contract every backend meets, the
# FD rows too (vcan0 is FD-capable: MTU 72, its default), and vcan1 made
# classic (MTU 16), which refuses an FD bring-up.
. /vm/common.sh
export CANTEST_SOCKETCAN=vcan0,vcan0
tool_run pair-echo : : cantest 100 0 3 0x1400 2 3 10 1000
tool_run pair-noecho : : env CANTEST_REPORT=/tmp/pair-noecho.json cantest 100 0 3 0x1400 0 3 10 1000
emit_section pair-noecho report /tmp/pair-noecho.json
tool_run pair-deaf : : env CANTEST_SOCKETCAN_TEST_DEAF=1 cantest 100 0 3 0x1400 0 3 10 100
ip link add vcan1 type vcan && ip link set vcan1 mtu 16 && ip link set vcan1 up ||
    { echo "cantest-vm: vcan1 (MTU 16) failed"; exit 1; }
export CANTEST_SOCKETCAN_TEST=vcan0 CANTEST_SOCKETCAN_TEST_FD=vcan0
export CANTEST_SOCKETCAN_TEST_CLASSIC=vcan1
gtest_run pair-gtest socketcan_test
gtest_run pair-conformance conformance_test
