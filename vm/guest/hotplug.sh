# Scenario 14: the card of can0 (the first of the two emulated SJA1000
# cards, QEMU id sja0) unplugged mid-run by the host: the guest asks on its
# console, vm/qmp.py sends QEMU's device_del (an ACPI eject the guest's
# kernel carries out), and device_add for the card back. Each run tells the
# verdict by its exit status and writes a report.
. /vm/common.sh
sja_up
# A word to the host's QMP hand, on the console (hooks' output goes to a file).
qmp() { echo "cantest-vm: qmp $*" >/dev/console; echo "qmp $* $(now)"; }
# Waits until can0 is gone (1) or there (0), up to 10 s.
wait_can0() { # 1: gone, 0: there
    i=0
    while [ $i -lt 100 ]; do
        if [ -e /sys/class/net/can0 ]; then [ "$1" = 0 ] && return 0; else [ "$1" = 1 ] && return 0; fi
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}
unplug() { qmp device_del sja0; wait_can0 1 && echo "gone $(now)"; }
plug() {
    qmp device_add kvaser_pci,canbus=cbus0,id=sja0
    wait_can0 0 && $ip link set can0 type can bitrate 1000000 && $ip link set can0 txqueuelen 10 &&
        $ip link set can0 up && echo "back $(now)"
}
export CANTEST_SOCKETCAN=can0,can1
run() { # id, at_tx, cycles
    tool_run "$1" "echo tx-start \$(now); $2" 'echo tx-stopped $(now)' \
        cantest -e -r "/tmp/$1.json" 100 0 3 0x1400 0 1 10 "$3"
    emit_section "$1" report "/tmp/$1.json"
}
run hot-sja-back "(sleep 1.5; unplug; sleep 1; plug) &" 3000
run hot-sja "(sleep 1.5; unplug) &" 100000
