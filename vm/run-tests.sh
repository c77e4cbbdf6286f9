#!/usr/bin/env bash
# The VM test: cantest's SocketCAN backend (device type 100) against the real
# Linux CAN stack in QEMU. Fifteen guests boot side by side, one per scenario
# (vm/guest/*.sh); vm/check.py judges their consoles and prints PASS/FAIL per
# run. Missing packages skip the test (exit 0) unless CANTEST_VM_REQUIRED=1.
#
#   vm/run-tests.sh [boot...]   boots: sim vcan-pair candump foreign sja1000 stdin link-down flat
#                               ctucan vcan-fd ctucan-tool peer peer-dut controller hotplug
set -uo pipefail
cd "$(dirname "$0")/.."
. vm/lib.sh

boots=("$@")
[ ${#boots[@]} -gt 0 ] || boots=(sim vcan-pair candump foreign sja1000 stdin link-down flat ctucan vcan-fd ctucan-tool peer peer-dut controller hotplug)

mkdir -p build
exec 9>build/.vm-run.lock
# One run at a time: the static build tree and the run folder are shared.
flock -n 9 || { echo "vm: waiting for another VM run to end"; flock 9; }

t0=$(date +%s)
vm_prepare
rc=$?
if [ $rc -eq 2 ]; then
    echo "vm: the VM test did not run"
    [ "${CANTEST_VM_REQUIRED:-0}" = 1 ] && exit 1
    exit 0
fi
[ $rc -eq 0 ] || { echo "vm: FAIL: could not prepare the VM"; exit 1; }
t1=$(date +%s)

run=build/vm-run
rm -rf "$run" && mkdir -p "$run"
declare -A pids
# At most one boot per core at a time (each guest is one emulated CPU): on a
# machine of 2 cores the boots then take their usual time each, in turns,
# rather than all of them slowing down past their time limit together.
max_boots=${CANTEST_VM_JOBS:-$(nproc)}
for b in "${boots[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$max_boots" ]; do wait -n; done
    [ -f "vm/guest/$b.sh" ] || { echo "vm: no boot named $b"; exit 1; }
    vm_make_initrd "$run/$b.initrd" "VM_SCENARIO=$b"
    extra=()
    case $b in
    sja1000 | link-down | flat) read -ra extra <<<"$VM_SJA1000_ARGS" ;;
    peer | peer-dut) read -ra extra <<<"$VM_PEER_ARGS" ;;
    ctucan | ctucan-tool) read -ra extra <<<"$VM_CTUCAN_ARGS" ;;
    # The host removes and adds the card of can0 on the guest's word
    # (vm/qmp.py follows the console and speaks QMP).
    hotplug) read -ra extra <<<"$VM_SJA1000_HOTPLUG_ARGS -qmp unix:$run/$b.qmp,server=on,wait=off" ;;
    esac
    (vm_boot "$run/$b.initrd" "$run/$b.log" "${CANTEST_VM_TIMEOUT:-240}" "${extra[@]}"
        echo $? >"$run/$b.rc") &
    pids[$b]=$!
    if [ "$b" = hotplug ]; then python3 vm/qmp.py "$run/$b.log" "$run/$b.qmp" >"$run/$b.qmp.log" 2>&1 & fi
done
entries=()
for b in "${boots[@]}"; do
    wait "${pids[$b]}"
    entries+=("$b:$run/$b.log:$(cat "$run/$b.rc")")
done
t2=$(date +%s)

# The runs of trixie's canfdtest are left out, and said so, only where trixie's
# archive could not be reached at all (vm_prepare_canfdtest_fd).
VM_CANFDTEST_FD_WHY=$VM_CANFDTEST_FD_WHY VM_CANFDTEST_FD_UNREACHABLE=$VM_CANFDTEST_FD_UNREACHABLE \
    python3 vm/check.py "${entries[@]}"
status=$?
echo "vm: prepare $((t1 - t0)) s, boots $((t2 - t1)) s (consoles in $run/)"
if [ $status -eq 0 ]; then echo "vm: all VM scenarios passed"; else echo "vm: VM SCENARIOS FAILED"; fi
exit $status
