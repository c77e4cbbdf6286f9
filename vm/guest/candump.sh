# Scenario 2: candump logs a paced run; the host checks every logged frame.
# candump gets a large receive buffer (as the tool's sockets have): with the
# default one it lost a few frames of a burst while other guests kept the
# host busy.
. /vm/common.sh
export CANTEST_SOCKETCAN=vcan0,vcan0
candump -L -r 8388608 vcan0 >/tmp/candump.log &
dump=$!
sleep 0.5
tool_run candump-paced : : cantest 100 0 3 0x1400 0 3 10 200
sleep 0.5
kill $dump
wait $dump
emit_section candump-paced candump /tmp/candump.log
