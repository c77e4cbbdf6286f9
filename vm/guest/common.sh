# Helpers for the guest scenarios (busybox sh). A scenario runs cantest and
# the can-utils peers and prints everything between "@@@" markers on the
# console; vm/check.py on the host judges the output.
trap '' PIPE

# Prints a file as one section of a run: "@@@ <id> <name>", its lines, "@@@ end".
emit_section() { # id, name, file
    echo "@@@ $1 $2"
    cat "$3"
    echo "@@@ end"
}

# Prints a run's command line, exit code, stdout and stderr as sections.
emit_run() { # id, command text, rc, stdout file, stderr file
    echo "@@@ $1 command"
    echo "$2"
    echo "@@@ end"
    echo "@@@ $1 rc"
    echo "$3"
    echo "@@@ end"
    emit_section "$1" stdout "$4"
    emit_section "$1" stderr "$5"
}

# iproute2's ip by its path: busybox sh prefers its own applet, which cannot
# set a bitrate.
ip=/usr/local/bin/ip

# The two emulated SJA1000 cards at 1 Mbit/s with txqueuelen 10, up; the
# scenario ends when that fails.
sja_up() {
    for i in 0 1; do
        $ip link set can$i type can bitrate 1000000 && $ip link set can$i txqueuelen 10 &&
            $ip link set can$i up || { echo "cantest-vm: can$i set-up failed"; exit 1; }
    done
}

# The two emulated CTU CAN FD cards (ctucan_pci, the ctucanfd driver built
# for the guest kernel): can0 <-> can2 in FD mode at 500 kbit/s / 2 Mbit/s,
# can1 <-> can3 classic at 1 Mbit/s, up; the scenario ends when that fails.
ctu_up() {
    insmod /lib/modules/extra/ctucanfd.ko && insmod /lib/modules/extra/ctucanfd_pci.ko ||
        { echo "cantest-vm: insmod ctucanfd failed"; exit 1; }
    for i in 0 2; do
        $ip link set can$i up type can bitrate 500000 dbitrate 2000000 fd on ||
            { echo "cantest-vm: can$i FD set-up failed"; exit 1; }
    done
    for i in 1 3; do
        $ip link set can$i up type can bitrate 1000000 ||
            { echo "cantest-vm: can$i set-up failed"; exit 1; }
    done
}

# The guest's clock in seconds, for a run's hooks.
now() { awk '{print $1}' /proc/uptime; }

# A card removed from the PCI bus (the one of interface $1), and found again
# by a rescan: up to 2 s for its interface to be there again (set it up
# after).
pci_remove() { # ifname
    echo 1 >"/sys/bus/pci/devices/$(basename "$(readlink "/sys/class/net/$1/device")")/remove"
}
pci_rescan() { # ifname
    echo 1 >/sys/bus/pci/rescan
    i=0
    while [ ! -e "/sys/class/net/$1" ] && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done
}

# Seconds a run may take before it is killed (the bench raises it).
VM_RUN_LIMIT=${VM_RUN_LIMIT:-90}

# Tenths of a second between wait_line's looks (the bench looks less often:
# each look starts a grep, which on the guest's one CPU takes time from the
# program measured).
WAIT_LINE_TENTHS=${WAIT_LINE_TENTHS:-1}
# The same while the tool's traffic runs (tool_run's wait for "TX stopped"),
# when set: the bench looks seldom then, so that no look runs beside the
# traffic it measures.

# Waits until a line of the file matches, while pid lives, looking every
# tenths (default WAIT_LINE_TENTHS) tenths of a second; 1 when the process
# ended first or VM_RUN_LIMIT s passed.
wait_line() { # file, regex, pid[, tenths]
    i=0 step=${4:-$WAIT_LINE_TENTHS}
    while ! grep -q "$2" "$1"; do
        kill -0 "$3" 2>/dev/null || return 1
        i=$((i + step))
        [ $i -gt $((VM_RUN_LIMIT * 10)) ] && return 1
        sleep "$((step / 10)).$((step % 10))"
    done
}

# The watchdog of a run: kills the process after VM_RUN_LIMIT s.
guard() { # pid
    (sleep "$VM_RUN_LIMIT"; kill -9 "$1" 2>/dev/null) &
    dog=$!
}

# Waits for the guarded process and calls its watchdog off; rc is its exit
# code (137 when the watchdog killed it).
end_guard() { # pid
    wait "$1"
    rc=$?
    kill $dog 2>/dev/null
}

# Runs a command (cantest) with its stdin from a pipe held here: at the TX
# prompt runs the shell text at_tx and presses ENTER, at the RX prompt runs
# at_rx and presses ENTER again (their output is kept). Then prints the run's
# command, exit code, stdout, stderr and the output of the two hooks. A run
# that outlives VM_RUN_LIMIT s is killed.
tool_run() { # id, at_tx, at_rx, command...
    id=$1 at_tx=$2 at_rx=$3
    shift 3
    out=/tmp/$id.out err=/tmp/$id.err fifo=/tmp/$id.in hooks=/tmp/$id.hooks
    : >"$hooks"
    rm -f "$fifo"
    mkfifo "$fifo"
    "$@" <"$fifo" >"$out" 2>"$err" &
    pid=$!
    guard $pid
    # Opening the writer lets the command's open of the pipe complete.
    exec 3>"$fifo"
    if wait_line "$out" '^<ENTER> to start TX' $pid; then
        eval "$at_tx" >>"$hooks" 2>&1
        echo >&3
        if wait_line "$out" '^TX stopped' $pid "${WAIT_STOP_TENTHS:-$WAIT_LINE_TENTHS}"; then
            eval "$at_rx" >>"$hooks" 2>&1
            echo >&3
        fi
    fi
    exec 3>&-
    end_guard $pid
    emit_run "$id" "CANTEST_SOCKETCAN=${CANTEST_SOCKETCAN-} $*" "$rc" "$out" "$err"
    emit_section "$id" hooks "$hooks"
}

# Runs a command (cantest) with its standard input closed (input "-") or
# read from a file, and nobody at the prompts: each ends at the end of input
# or after a line's worth of characters. The same watchdog and sections as
# tool_run, and a section "stdin" with what a program started the same way
# finds as its standard input ("closed", or the file).
input_run() { # id, input, command...
    id=$1 input=$2
    shift 2
    out=/tmp/$id.out err=/tmp/$id.err probe=/tmp/$id.stdin
    # A background command's input is /dev/null unless redirected: the
    # redirection is explicit in both cases.
    if [ "$input" = - ]; then
        redirect='<&-'
        sh -c 'readlink /proc/self/fd/0 || echo closed' <&- >"$probe" 2>/dev/null &
        wait $!
        "$@" <&- >"$out" 2>"$err" &
    else
        redirect="<$input"
        sh -c 'readlink /proc/self/fd/0 || echo closed' <"$input" >"$probe" 2>/dev/null &
        wait $!
        "$@" <"$input" >"$out" 2>"$err" &
    fi
    pid=$!
    guard $pid
    end_guard $pid
    emit_run "$id" "CANTEST_SOCKETCAN=${CANTEST_SOCKETCAN-} $* $redirect" "$rc" "$out" "$err"
    emit_section "$id" stdin "$probe"
}

# Runs a GoogleTest binary (socketcan_test, conformance_test) with no input,
# killed after VM_RUN_LIMIT s, then prints its command, exit code, stdout and
# stderr.
gtest_run() { # id, command...
    id=$1
    shift
    out=/tmp/$id.out err=/tmp/$id.err
    "$@" </dev/null >"$out" 2>"$err" &
    pid=$!
    guard $pid
    end_guard $pid
    emit_run "$id" "CANTEST_SOCKETCAN_TEST=${CANTEST_SOCKETCAN_TEST-} $*" "$rc" "$out" "$err"
}
