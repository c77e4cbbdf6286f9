# Scenario 6: the interface goes down while the tool sends, in a boot of its
# own so vcan0 stays up for the others. Some 2 s after the TX prompt: vcan0
# under both channels, then can0 of the two emulated SJA1000 cards (can1
# stays up). The run must end in order, with the failed verdict.
. /vm/common.sh
now() { awk '{print $1}' /proc/uptime; }
sja_up
export CANTEST_SOCKETCAN=vcan0,vcan0
tool_run down-vcan "echo tx-start \$(now); (sleep 2; $ip link set vcan0 down; echo down \$(now)) &" \
    'echo tx-stopped $(now)' cantest 100 0 3 0x1400 0 1 10 100000
export CANTEST_SOCKETCAN=can0,can1
tool_run down-sja "echo tx-start \$(now); (sleep 2; $ip link set can0 down; echo down \$(now)) &" \
    'echo tx-stopped $(now)' cantest 100 0 3 0x1400 0 1 10 100000
