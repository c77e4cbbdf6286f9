# Scenario 12, the far side misbehaving (a boot of its own, beside peer.sh's):
# vm/peer/dut.c as a device under test that loses, repeats, swaps or spoils
# echoes at given frames, against cantest -p canfdtest; dut as a host that
# skips a frame or sends a run twice, against cantest -p echo; a third node
# sending frames of the echo's ID during a host run against canfdtest; and
# trixie's canfdtest, which has FD options, both ways with FD frames of 64
# bytes. Every faulty run must fail with its fault named, the fault-free
# ones pass. On vxcan pairs and on emulated SJA1000 cards.
#
# Each tool run spends 6 s in its opening receive waits, so the runs go side
# by side, each on a bus of its own: a vxcan pair per run, and four QEMU
# buses of two SJA1000 cards (can0/can1 with can2, the third node, on the
# first; can3/can4, can5/can6, can7/can8), whose runs go one after the other
# on each bus. Their waits overlap; a turn, taken in a run's TX hook and
# given back in its RX hook, keeps their traffic one at a time (the guest
# has one CPU, and the host's 200 ms quiet wait must not go to another
# run's traffic), and the runs waiting look at their output seldom.
. /vm/common.sh
sja_up
host="env CANTEST_EXIT_STATUS=verdict CANTEST_PEER=canfdtest cantest"
echo_mode="env CANTEST_EXIT_STATUS=verdict CANTEST_PEER=echo cantest"
fd_host="env CANTEST_EXIT_STATUS=verdict CANTEST_FD=dbitrate=2000000 CANTEST_PEER=canfdtest,len=64 cantest"
fd_echo="env CANTEST_EXIT_STATUS=verdict CANTEST_FD=dbitrate=2000000 CANTEST_PEER=echo,len=64 cantest"
# The host runs: 20 batches of 50 (50 in flight, as canfdtest keeps).
host_args="100 0 1 0x1400 0 0 50 20"
echo_args="100 0 1 0x1400 0 0 0 0"

# The runs against dut, name:options. The host's: frames 300-499 lost, and
# one echo each doubled, swapped with the next, a byte flipped, one byte
# short, ID + 2, no data, and none after the 900th (none falls on a batch's
# last frame: a held echo would wait for the next batch). The echo's (dut as
# the host, 600 frames): frame 300 skipped, frames 50-99 twice.
DUT_RUNS="ok: lose:lose=300:200 dup:dup=510 swap:swap=610 corrupt:corrupt=710 short:short=760
wrongid:wrongid=810 zero:zero=860 stop:stop=900 echo-skip:skip=300 echo-repeat:repeat=50:50"

# The turn of the traffic: a folder only one run can make.
take_turn() { # id
    while ! mkdir /tmp/turn 2>/dev/null; do sleep 0.2; done
    : >"/tmp/turn/$1"
}
give_turn() { # id
    if [ -e "/tmp/turn/$1" ]; then rm -rf /tmp/turn; fi
}

# A far side (dut, canfdtest) in the background; at its stop its first 20
# lines go to the run's hooks (canfdtest says a line for every frame it does
# not like), and how many there were.
far_start() { # id, command...
    far_id=$1
    shift
    "$@" >"/tmp/$far_id.far" 2>&1 &
    far=$!
    sleep 0.1
}
far_stop() {
    kill "$far" 2>/dev/null
    wait "$far" 2>/dev/null
    head -n 20 "/tmp/$far_id.far"
    echo "far side: $(wc -l <"/tmp/$far_id.far") lines"
}

# One run against dut (see DUT_RUNS), the tool on a, dut on b.
dut_run() { # bus, name:options, a, b
    name=${2%%:*} opt=${2#*:} id=dut-$1-${2%%:*}
    export CANTEST_SOCKETCAN
    case $name in
    echo-*)
        CANTEST_SOCKETCAN=$4
        tool_run "$id" "take_turn $id" "dut $3 host count=600 $opt; echo dut rc=\$?; give_turn $id" \
            $echo_mode $echo_args ;;
    *)
        CANTEST_SOCKETCAN=$3
        tool_run "$id" "take_turn $id; far_start $id dut $4 $opt" "far_stop; give_turn $id" $host $host_args ;;
    esac
    give_turn "$id"
}

# A third node during a host run against canfdtest: cangen sends 50 frames
# of the echo's ID (data counting up, 00.. first) from another socket or
# card.
third_run() { # id, tool's interface, far side's, third node's
    export CANTEST_SOCKETCAN=$2
    tool_run "$1" "take_turn $1; far_start $1 canfdtest $3; cangen $4 -I 78 -L 8 -D i -g 1 -n 50 & gen=\$!" \
        "wait \$gen; echo cangen rc=\$?; far_stop; give_turn $1" $host $host_args
    give_turn "$1"
}

# trixie's canfdtest with FD frames of 64 bytes with BRS, as the device under
# test of cantest -p canfdtest (the tool on a, canfdtest on b), and as the
# host (-g) of cantest -p echo (the tool on d, canfdtest on c).
fdt_dut_run() { # id, a, b
    export CANTEST_SOCKETCAN=$2
    tool_run "$1" "take_turn $1; far_start $1 canfdtest-fd -d -b -s 64 $3" "far_stop; give_turn $1" \
        $fd_host $host_args
    give_turn "$1"
}
fdt_host_run() { # id, c, d
    export CANTEST_SOCKETCAN=$3
    tool_run "$1" "take_turn $1" "canfdtest-fd -g -d -b -s 64 -l 500 $2; echo canfdtest rc=\$?; give_turn $1" \
        $fd_echo $echo_args
    give_turn "$1"
}

# dut with FD frames of 64 bytes with BRS, on vxcan: as the device under
# test, the echo of frame 760 one length short; as the host, frame 300
# skipped.
fd_dut_run() {
    export CANTEST_SOCKETCAN=vxd15a
    tool_run dut-vxcan-fd-short "take_turn dut-vxcan-fd-short; far_start dut-vxcan-fd-short dut vxd15b short=760" \
        "far_stop; give_turn dut-vxcan-fd-short" $fd_host $host_args
    give_turn dut-vxcan-fd-short
}
fd_dut_host_run() {
    export CANTEST_SOCKETCAN=vxd16b
    tool_run dut-vxcan-fd-echo-skip "take_turn dut-vxcan-fd-echo-skip" \
        "dut vxd16a host fd brs len=64 count=600 skip=300; echo dut rc=\$?; give_turn dut-vxcan-fd-echo-skip" \
        $fd_echo $echo_args
    give_turn dut-vxcan-fd-echo-skip
}

# Runs a command (a run, or a bus's runs one after the other) in the
# background, its console sections into a file printed at spawned_end. A
# run may wait for its turn behind all the others' traffic: its limit is
# raised to fit.
spawned=""
spawn() { # name, command...
    f=/tmp/spawn-$1.console
    shift
    (WAIT_LINE_TENTHS=5 WAIT_STOP_TENTHS=1 VM_RUN_LIMIT=150; "$@") >"$f" 2>&1 &
    spawned="$spawned $f"
}
spawned_end() {
    wait
    for f in $spawned; do cat "$f"; done
    spawned=""
}

# vxcan: a pair per run, vxd<n>a for the tool and vxd<n>b for the far side,
# MTU 72 (FD) as vxcan comes.
for n in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
    $ip link add vxd${n}a type vxcan peer name vxd${n}b && $ip link set vxd${n}a up && $ip link set vxd${n}b up ||
        { echo "cantest-vm: vxcan pair vxd$n failed"; exit 1; }
done
n=0
for r in $DUT_RUNS; do
    n=$((n + 1))
    spawn "vxd$n" dut_run vxcan "$r" vxd${n}a vxd${n}b
done
# The third node: a second socket on the tool's end of the pair.
spawn vxd12 third_run third-vxcan vxd12a vxd12b vxd12a
spawn vxd15 fd_dut_run
spawn vxd16 fd_dut_host_run
if [ -x /usr/local/bin/canfdtest-fd ]; then
    spawn vxd13 fdt_dut_run fdt-vxcan-dut vxd13a vxd13b
    spawn vxd14 fdt_host_run fdt-vxcan-host vxd14a vxd14b
else
    echo "cantest-vm: trixie's canfdtest not in the guest, its runs left out: $(cat /vm/canfdtest-fd.missing)"
fi

# The SJA1000 cards at 1 Mbit/s (can0 and can1 are up since the start).
for i in 2 3 4 5 6 7 8; do
    $ip link set can$i type can bitrate 1000000 && $ip link set can$i txqueuelen 10 && $ip link set can$i up ||
        { echo "cantest-vm: can$i set-up failed"; exit 1; }
done
sja_bus() { # tool's interface, far side's, runs of DUT_RUNS...
    a=$1 b=$2
    shift 2
    for r in "$@"; do dut_run sja "$r" "$a" "$b"; done
}
sja_first() { # runs of DUT_RUNS...
    third_run third-sja can0 can1 can2
    sja_bus can0 can1 "$@"
}
set -- $DUT_RUNS
spawn sja0 sja_first "$1" "$2"
spawn sja1 sja_bus can3 can4 "$3" "$4" "$5"
spawn sja2 sja_bus can5 can6 "$6" "$7" "$8"
spawn sja3 sja_bus can7 can8 "$9" "${10}" "${11}"
spawned_end
exit 0
