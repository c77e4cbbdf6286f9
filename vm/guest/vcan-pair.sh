# Scenario 1: two channels of one card on one vcan, with and without the
# echo of a channel's own frames; a deaf channel 1 (its socket passes no
# frame, by the library's test setting), which must fail the run; then, on
# vcan0, the backend's own tests and the contract every backend meets.
. /vm/common.sh
export CANTEST_SOCKETCAN=vcan0,vcan0
tool_run pair-echo : : cantest 100 0 3 0x1400 2 3 10 1000
tool_run pair-noecho : : cantest 100 0 3 0x1400 0 3 10 1000
tool_run pair-deaf : : env CANTEST_SOCKETCAN_TEST_DEAF=1 cantest 100 0 3 0x1400 0 3 10 100
export CANTEST_SOCKETCAN_TEST=vcan0
gtest_run pair-gtest socketcan_test
gtest_run pair-conformance conformance_test
