# Scenario 6: the interface goes down, or vanishes, while the tool sends, in a boot of its
# own so vcan0 stays up for the others. Some 2 s after the TX prompt: vcan0
# under both channels, then can0 of the two emulated SJA1000 cards (can1
# stays up). The run must end in order, with the failed verdict.
. /vm/common.sh
sja_up
export CANTEST_SOCKETCAN=vcan0,vcan0
tool_run down-vcan "echo tx-start \$(now); (sleep 2; $ip link set vcan0 down; echo down \$(now)) &" \
    'echo tx-stopped $(now)' cantest 100 0 3 0x1400 0 1 10 100000
export CANTEST_SOCKETCAN=can0,can1
tool_run down-sja "echo tx-start \$(now); (sleep 2; $ip link set can0 down; echo down \$(now)) &" \
    'echo tx-stopped $(now)' cantest 100 0 3 0x1400 0 1 10 100000

# The interface vanishes mid-run: vcan0 deleted (both channels on it) and
# added again after a second; then deleted for good. Then the first SJA1000
# card removed from the PCI bus (echo 1 > .../remove) and found again by a
# rescan, its can0 set up as before; then removed for good (last: can0 stays
# gone). Each run tells the verdict by its exit status and writes a report.
verdict="env CANTEST_EXIT_STATUS=verdict"
$ip link set vcan0 up && $ip link set can0 up || echo "cantest-vm: vcan0 or can0 not up again"
vcan_back="$ip link add vcan0 type vcan && $ip link set vcan0 up"
export CANTEST_SOCKETCAN=vcan0,vcan0
tool_run gone-vcan-back "echo tx-start \$(now); (sleep 1.5; $ip link del vcan0; echo gone \$(now); sleep 1; $vcan_back; echo back \$(now)) &" \
    'echo tx-stopped $(now)' $verdict CANTEST_REPORT=/tmp/gone-vcan-back.json cantest 100 0 3 0x1400 0 1 10 3000
emit_section gone-vcan-back report /tmp/gone-vcan-back.json
tool_run gone-vcan "echo tx-start \$(now); (sleep 1.5; $ip link del vcan0; echo gone \$(now)) &" \
    'echo tx-stopped $(now)' $verdict CANTEST_REPORT=/tmp/gone-vcan.json cantest 100 0 3 0x1400 0 1 10 100000
emit_section gone-vcan report /tmp/gone-vcan.json
eval "$vcan_back"

sja_again() {
    pci_rescan can0
    $ip link set can0 type can bitrate 1000000 && $ip link set can0 txqueuelen 10 && $ip link set can0 up
}
export CANTEST_SOCKETCAN=can0,can1
tool_run gone-sja-back "echo tx-start \$(now); (sleep 1.5; pci_remove can0; echo gone \$(now); sleep 1; sja_again; echo back \$(now)) &" \
    'echo tx-stopped $(now)' $verdict CANTEST_REPORT=/tmp/gone-sja-back.json cantest 100 0 3 0x1400 0 1 10 3000
emit_section gone-sja-back report /tmp/gone-sja-back.json
tool_run gone-sja "echo tx-start \$(now); (sleep 1.5; pci_remove can0; echo gone \$(now)) &" \
    'echo tx-stopped $(now)' $verdict CANTEST_REPORT=/tmp/gone-sja.json cantest 100 0 3 0x1400 0 1 10 100000
emit_section gone-sja report /tmp/gone-sja.json
