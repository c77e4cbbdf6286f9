# Scenario 3: frames the tool did not send. A frame that obeys the rule is
# counted, one that breaks it fails the test, and so does cangen's random
# traffic sent while the tool transmits.
. /vm/common.sh
export CANTEST_SOCKETCAN=vcan0,vcan0
# Data 0x12 0x34, Length 2: P = 0x126, extended ID 0x126 | 0x126<<11 | 0x26<<22.
tool_run foreign-valid "cansend vcan0 09893126#1234" : cantest 100 0 3 0x1400 0 0 10 100
# Same data, ID off by one in the XOR bits.
tool_run foreign-invalid "cansend vcan0 127#1234" : cantest 100 0 3 0x1400 0 0 10 100
tool_run foreign-cangen "cangen vcan0 -g 1 -n 50 & gen=\$!" "wait \$gen" \
    cantest 100 0 3 0x1400 0 0 10 100
