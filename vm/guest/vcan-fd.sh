# Scenario 9: the tool's FD mode (CANTEST_FD) on vcan0, FD-capable (MTU 72,
# its default): transmit types 0 and 2, one and two channels, BRS on and
# off, the classic/FD mix, each passing exactly; then cangen's FD frames
# that obey nothing, caught; and the tool asked for FD on a classic vcan1
# (MTU 16), refused with its line; and candump's log of a paced FD run,
# every frame checked on the host.
. /vm/common.sh
ip link add vcan1 type vcan && ip link set vcan1 mtu 16 && ip link set vcan1 up ||
    { echo "cantest-vm: vcan1 (MTU 16) failed"; exit 1; }
export CANTEST_SOCKETCAN=vcan0,vcan0
tool_run fd-vcan-self : : env CANTEST_FD=dbitrate=2000000 cantest 100 0 3 0x1c00 2 3 10 100
tool_run fd-vcan-normal : : env CANTEST_FD=dbitrate=8000000 cantest 100 0 3 0x1400 0 3 10 100
tool_run fd-vcan-no-brs : : env CANTEST_FD=dbitrate=2000000,brs=0 cantest 100 0 3 0x1c00 0 3 10 100
tool_run fd-vcan-mix : : env CANTEST_FD=dbitrate=2000000,mix=1 cantest 100 0 3 0x1c00 2 3 10 100
tool_run fd-vcan-one : : env CANTEST_FD=dbitrate=2000000 cantest 100 0 1 0x1c00 2 3 10 100
tool_run fd-vcan-cangen "cangen vcan0 -f -b -g 1 -n 50 & gen=\$!" "wait \$gen" \
    env CANTEST_FD=dbitrate=2000000 cantest 100 0 3 0x1c00 0 0 10 100
export CANTEST_SOCKETCAN=vcan1,vcan1
tool_run fd-vcan-classic : : env CANTEST_FD=dbitrate=2000000 cantest 100 0 3 0x1c00 0 3 10 100
# candump logs a paced FD run with the mix; the host checks every logged frame
# by its own implementation of both rules.
export CANTEST_SOCKETCAN=vcan0,vcan0
candump -L -r 8388608 vcan0 >/tmp/candump-fd.log &
dump=$!
sleep 0.5
tool_run fd-candump : : env CANTEST_FD=dbitrate=2000000,mix=1 cantest 100 0 3 0x1c00 0 3 10 100
sleep 0.5
kill $dump
wait $dump
emit_section fd-candump candump /tmp/candump-fd.log
