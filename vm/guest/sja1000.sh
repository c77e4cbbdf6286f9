# Scenario 4: two emulated SJA1000 cards (kvaser_pci) on one QEMU CAN bus,
# driven by the kernel's real drivers, with bus-error reporting off (their
# accounts say so), the usage example's frames each keyed to its transmit
# stamp (in its report); channel 1 deaf (its socket passes no frame while its
# controller acknowledges), which must fail the run. Then the contract with
# both channels on can0 (can1 acknowledges on the bus); single frames
# (TxType 1) with one-shot mode off, then on, and bus-error reporting on: only
# the first run may say that the controllers retransmit. Last, the backend's
# own tests on can0: QEMU's SJA1000 garbles its receive buffer once it has
# received a remote frame with a length (their remote frame test sends one),
# so can1 would hand later runs shifted and garbled frames.
. /vm/common.sh
sja_up
$ip -details link show can0 >/tmp/can0.txt 2>&1
emit_section sja-setup can0 /tmp/can0.txt
export CANTEST_SOCKETCAN=can0,can1
tool_run sja-usage : : env CANTEST_REPORT=/tmp/sja-usage.json cantest 100 0 3 0x1400 2 3 10 1000
emit_section sja-usage report /tmp/sja-usage.json
tool_run sja-deaf : : env CANTEST_SOCKETCAN_TEST_DEAF=1 cantest 100 0 3 0x1400 0 3 10 100
tool_run sja-125k : : cantest 100 0 3 0x1c03 2 3 10 1000
tool_run sja-flat : : cantest 100 0 3 0x1400 0 0 100 200
export CANTEST_SOCKETCAN_TEST=can0
gtest_run sja-conformance conformance_test --gtest_filter='Backends/Contract.*'
# The hooks show the mode each run had (ip's "can <ONE-SHOT> state ...").
modes="$ip -details link show can0; $ip -details link show can1"
tool_run sja-single-retransmit "$modes" : cantest 100 0 3 0x1400 1 3 10 100
for i in 0 1; do
    $ip link set can$i down && $ip link set can$i type can one-shot on berr-reporting on &&
        $ip link set can$i up ||
        { echo "cantest-vm: can$i one-shot on failed"; exit 1; }
done
tool_run sja-single-one-shot "$modes" : cantest 100 0 3 0x1400 1 3 10 100
gtest_run sja-gtest socketcan_test --gtest_filter='SocketcanLive.*'
