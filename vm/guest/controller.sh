# Scenario 13: a real CAN driver in trouble. The kernel's slcan driver on two
# pty pairs, with slcan_bus as the adapters and the bus between them; the
# 6.1 driver names its interfaces can0 and can1 (alloc_candev's "can%d", the
# first free number: a port removed and added again gets its name back). The
# scenario drives can0 into each fault mid-run through the bus's command FIFO.
. /vm/common.sh
# The ptys: devpts, which only this boot mounts.
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts || { echo "cantest-vm: devpts failed"; exit 1; }
insmod /lib/modules/extra/slcan.ko* || { echo "cantest-vm: insmod slcan failed"; exit 1; }
mkfifo /tmp/bus.cmd
: >/tmp/bus.out
slcan_bus /tmp/bus.cmd 2 >/tmp/bus.out 2>&1 &
bus_pid=$!
wait_line /tmp/bus.out '^slcan_bus: port 1 is ' $bus_pid || { cat /tmp/bus.out; exit 1; }
# A command to the bus, and the time it was given.
bus() { echo "$*" >/tmp/bus.cmd; echo "bus $* $(now)"; }
# An slcan interface at 1 Mbit/s, up (once it exists).
slcan_up() { # interface
    i=0
    until [ -e /sys/class/net/$1 ]; do i=$((i + 1)); [ $i -gt 50 ] && return 1; sleep 0.1; done
    $ip link set $1 type can bitrate 1000000 && $ip link set $1 up
}
slcan_up can0 && slcan_up can1 || { echo "cantest-vm: slcan set-up failed"; cat /tmp/bus.out; exit 1; }
grep -q '^slcan_bus: port 0 is can0$' /tmp/bus.out && grep -q '^slcan_bus: port 1 is can1$' /tmp/bus.out ||
    { echo "cantest-vm: the slcan ports are not can0 and can1"; cat /tmp/bus.out; exit 1; }
export CANTEST_SOCKETCAN=can0,can1
candump -e -td any,0~0,#FFFFFFFF >/tmp/errframes 2>&1 &
dump_pid=$!
# One run with the report; after it, what the kernel says of can0.
VM_RUN_LIMIT=${CTL_LIMIT:-30}
ctl_run() { # id, at_tx, cycles
    tool_run "$1" "echo tx-start \$(now); $2" 'echo tx-stopped $(now)' \
        cantest -e -r "/tmp/$1.json" 100 0 3 0x1400 0 1 10 "$3"
    emit_section "$1" report "/tmp/$1.json"
    $ip -d -s link show can0 >/tmp/$1.link 2>&1
    emit_section "$1" link "/tmp/$1.link"
    cp /tmp/errframes /tmp/$1.err-frames
    : >/tmp/errframes
    emit_section "$1" error-frames "/tmp/$1.err-frames"
}
# Gives port 0 back to N_TTY and waits until can0 is gone: the driver's
# close waits its 1 s for the adapter to read "C\r" (the tty's wake-up does
# not reach a line discipline being changed), so can0 is on its way down for
# about a second first.
gone0() {
    bus remove 0
    i=0
    while [ -e /sys/class/net/can0 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    echo "gone $(now)"
}
# can0 down and up again: a controller out of bus-off or error-passive is
# error-active again (the driver has no restart).
reopen0() { $ip link set can0 down; slcan_up can0; }
# (a) bus-off after 2 s: the 6.1 driver's bus-off error frame carries no
# counters, and slcan has no restart (no restart-ms either).
ctl_run ctl-healthy "" 1000
ctl_run ctl-bus-off "(sleep 2; bus write 0 sb256000) &" 100000
reopen0
# (b) error-passive with TX counter 128 after 1 s, error-active again (0/0)
# after 2 s; then error-passive to the end.
ctl_run ctl-passive "(sleep 1; bus write 0 sp000128; sleep 1; bus write 0 sa000000) &" 1500
ctl_run ctl-passive-stays "(sleep 1; bus write 0 sp000128) &" 1000
reopen0
# (c) bus errors: 3 ACK, 2 CRC (the driver sets the bit-error bit with it), 1 stuff.
ctl_run ctl-bus-errors "(sleep 1; for e in e1a e1c e1a e1s e1c e1a; do bus write 0 \$e; done) &" 1000
# (d) nobody reads can0's adapter: its transmit queue fills.
ctl_run ctl-stall "(sleep 2; bus stop 0) &" 100000
bus resume 0
reopen0
# (e) can0 down and up again after 0.5 s.
ctl_run ctl-down-up "(sleep 2; $ip link set can0 down; echo down \$(now); sleep 0.5; $ip link set can0 up; echo up \$(now)) &" 100000
$ip link set can0 up 2>/dev/null
# (f) can0 removed for good; (g) removed and back (a new pty, the same name)
# 1 s after it is gone.
ctl_run ctl-gone "(sleep 2; gone0) &" 100000
bus add 0; slcan_up can0
ctl_run ctl-gone-back "(sleep 2; gone0; sleep 1; bus add 0; slcan_up can0; echo back \$(now)) &" 2500
bus stats; sleep 0.5
kill $dump_pid
emit_section bus out /tmp/bus.out
bus quit
