# Scenario 2: candump logs a paced run; the host checks every logged frame.
. /vm/common.sh
export CANTEST_SOCKETCAN=vcan0,vcan0
candump -L vcan0 >/tmp/candump.log &
dump=$!
sleep 0.5
tool_run candump-paced : : cantest 100 0 3 0x1400 0 3 10 200
sleep 0.5
kill $dump
wait $dump
emit_section candump-paced candump /tmp/candump.log
