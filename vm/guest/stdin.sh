# Scenario 5: nobody at the prompts. With standard input closed the tool's
# first socket must not become its input (the prompts would read frames from
# the bus); endless input without a newline must not hold a prompt.
. /vm/common.sh
export CANTEST_SOCKETCAN=vcan0,vcan0
input_run stdin-closed - cantest 100 0 3 0x1400 2 0 10 10
input_run stdin-zero /dev/zero cantest 100 0 3 0x1400 2 0 10 10
