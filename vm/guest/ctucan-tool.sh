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
tool_run ctu-fd-normal : : env CANTEST_FD=dbitrate=2000000 CANTEST_REPORT=/tmp/ctu-fd-normal.json cantest 100 0 3 0x1c00 0 3 10 100
emit_section ctu-fd-normal report /tmp/ctu-fd-normal.json
tool_run ctu-fd-no-brs : : env CANTEST_FD=dbitrate=2000000,brs=0 cantest 100 0 3 0x1c00 0 3 10 100
tool_run ctu-fd-mix : : env CANTEST_FD=dbitrate=2000000,mix=1 cantest 100 0 3 0x1c00 2 3 10 100
tool_run ctu-fd-one : : env CANTEST_FD=dbitrate=2000000 cantest 100 0 1 0x1c00 2 3 10 100
export CANTEST_SOCKETCAN=can1,can3
tool_run ctu-fd-classic : : env CANTEST_FD=dbitrate=2000000 cantest 100 0 3 0x1c00 0 3 10 100

# A real CAN FD controller vanishes mid-run: the card of can0 (and can1)
# removed from the PCI bus, found again by a rescan and set up as before,
# then removed for good (last).
ctu_again() {
    pci_rescan can0
    $ip link set can0 up type can bitrate 500000 dbitrate 2000000 fd on
}
export CANTEST_SOCKETCAN=can0,can2
fd_verdict="env CANTEST_EXIT_STATUS=verdict CANTEST_FD=dbitrate=2000000"
tool_run gone-ctu-back "echo tx-start \$(now); (sleep 1.5; pci_remove can0; echo gone \$(now); sleep 1; ctu_again; echo back \$(now)) &" \
    'echo tx-stopped $(now)' $fd_verdict CANTEST_REPORT=/tmp/gone-ctu-back.json cantest 100 0 3 0x1c00 0 1 10 3000
emit_section gone-ctu-back report /tmp/gone-ctu-back.json
tool_run gone-ctu "echo tx-start \$(now); (sleep 1.5; pci_remove can0; echo gone \$(now)) &" \
    'echo tx-stopped $(now)' $fd_verdict CANTEST_REPORT=/tmp/gone-ctu.json cantest 100 0 3 0x1c00 0 1 10 100000
emit_section gone-ctu report /tmp/gone-ctu.json
