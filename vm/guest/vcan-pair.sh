# Scenario 1: two channels of one card on one vcan, with and without the
# echo of a channel's own frames.
. /vm/common.sh
export CANTEST_SOCKETCAN=vcan0,vcan0
tool_run pair-echo : : cantest 100 0 3 0x1400 2 3 10 1000
tool_run pair-noecho : : cantest 100 0 3 0x1400 0 3 10 1000
