# Scenario 10: the tool's FD mode (CANTEST_FD) on the two emulated CTU CAN FD
# cards set up as in scenario 8: transmit types 0 and 2, one and two
# channels, BRS on and off, the classic/FD mix on the FD pair can0 <-> can2,
# each passing exactly (the emulated controllers read STOPPED for good); the
# classic pair can1 <-> can3 asked for FD refuses with its line.
. /vm/common.sh
ctu_up
# The tool's FD mode on the FD pair, and asked of the classic pair.
export CANTEST_SOCKETCAN=can0,can2
tool_run ctu-fd-self : : env CANTEST_FD=dbitrate=2000000 cantest 100 0 3 0x1c00 2 3 10 100
tool_run ctu-fd-normal : : env CANTEST_FD=dbitrate=2000000 cantest 100 0 3 0x1c00 0 3 10 100
tool_run ctu-fd-no-brs : : env CANTEST_FD=dbitrate=2000000,brs=0 cantest 100 0 3 0x1c00 0 3 10 100
tool_run ctu-fd-mix : : env CANTEST_FD=dbitrate=2000000,mix=1 cantest 100 0 3 0x1c00 2 3 10 100
tool_run ctu-fd-one : : env CANTEST_FD=dbitrate=2000000 cantest 100 0 1 0x1c00 2 3 10 100
export CANTEST_SOCKETCAN=can1,can3
tool_run ctu-fd-classic : : env CANTEST_FD=dbitrate=2000000 cantest 100 0 3 0x1c00 0 3 10 100
