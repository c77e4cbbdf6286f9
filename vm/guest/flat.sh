# Scenario 7: flat out (TxSleep 0) in large batches, with the transmit types
# the other boots leave out, on one vcan and on the two emulated SJA1000 cards
# (whose transmit queue, txqueuelen 10, is full most of the time). Every
# frame must arrive: a passed run with no count line, no false loss alarm.
. /vm/common.sh
sja_up
export CANTEST_SOCKETCAN=vcan0,vcan0
tool_run flat-single : : cantest 100 0 3 0x1400 1 0 1000 20
tool_run flat-single-self : : cantest 100 0 3 0x1400 3 0 500 10
tool_run flat-no-wait : : cantest 100 0 3 0x1400 4 0 1000 20
export CANTEST_SOCKETCAN=can0,can1
tool_run flat-sja-batch : : cantest 100 0 3 0x1400 0 0 1000 20
tool_run flat-sja-no-wait : : cantest 100 0 3 0x1400 4 0 1000 20
