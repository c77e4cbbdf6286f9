# Scenario 13: a real CAN driver in trouble. The kernel's slcan driver on two
# pty pairs, with slcan_bus as the adapters and the bus between them; the
# 6.1 driver names its interfaces can0 and can1 (alloc_candev's "can%d", the
# first free number: a port removed and added again gets its name back). The
# scenario drives can0 into each fault mid-run through the bus's command FIFO.
. /vm/common.sh
now() { awk '{print $1}' /proc/uptime; }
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
ctl_run ctl-healthy "" 1000
ctl_run ctl-bus-off "(sleep 2; bus write 0 sb256000) &" 100000
$ip link set can0 down; slcan_up can0
ctl_run ctl-passive "(sleep 1; bus write 0 sp000128; sleep 1; bus write 0 sa000000) &" 1500
ctl_run ctl-bus-errors "(sleep 1; bus write 0 e1a; bus write 0 e1c; bus write 0 e1s; bus write 0 e3acs) &" 1000
ctl_run ctl-stall "(sleep 2; bus stop 0) &" 100000
bus resume 0
ctl_run ctl-down-up "(sleep 2; $ip link set can0 down; echo down \$(now); sleep 0.5; $ip link set can0 up; echo up \$(now)) &" 100000
$ip link set can0 up 2>/dev/null
ctl_run ctl-gone "(sleep 2; bus remove 0) &" 100000
bus add 0; slcan_up can0
ctl_run ctl-gone-back "(sleep 2; bus remove 0; sleep 1; bus add 0; slcan_up can0; echo back \$(now)) &" 2500
bus stats; sleep 0.5
kill $dump_pid
emit_section bus out /tmp/bus.out
dmesg | grep -v "^\[ *0\." >/tmp/dmesg
emit_section bus dmesg /tmp/dmesg
bus quit
