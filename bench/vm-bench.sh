#!/usr/bin/env bash
# Throughput of the SocketCAN backend on vcan in one VM boot (1 vCPU, TCG):
# cangen's send-only rate (alone, and with one socket listening as the tool's
# frames always have), then cantest flat out with two channels on vcan0, and
# the ratios of the tool's frames per second on the bus to cangen's; then, when
# the tool has its FD mode, a minimal FD sendmmsg/recvmmsg pair (fd_pair) and
# the tool flat out in FD mode, and their ratio (goal: at least 0.9).
# Run by hand; not part of the test command.
#
#   bench/vm-bench.sh [TxCount]   (default: about 10 s of traffic)
set -uo pipefail
cd "$(dirname "$0")/.."
. vm/lib.sh

mkdir -p build
exec 9>build/.vm-run.lock
flock -n 9 || { echo "vm: waiting for another VM run to end"; flock 9; }
vm_prepare || { echo "vm-bench: could not prepare the VM"; exit 1; }
run=build/vm-bench
rm -rf "$run" && mkdir -p "$run"
config="export VM_SCENARIO=bench VM_RUN_LIMIT=500"
[ $# -ge 1 ] && config="$config BENCH_N=$1"
vm_make_initrd "$run/initrd" "$config"
vm_boot "$run/initrd" "$run/console.log" 600
rc=$?
grep -q "cantest-vm: done, status 0" "$run/console.log" && [ $rc = 1 ] ||
    { echo "vm-bench: the boot failed (QEMU exit code $rc, console $run/console.log)"; tail -20 "$run/console.log"; exit 1; }

python3 - "$run/console.log" <<'PY'
import re, sys
sys.path.insert(0, "vm")
import check

runs, _ = check.parse_console(open(sys.argv[1]).read())
t0, t1 = map(float, runs["cangen"]["times"][0].split())
gen_rate = 200000 / (t1 - t0)
print(f"cangen vcan0 -g 0 -L 8 -n 200000, nobody listening: {t1 - t0:.2f} s, {gen_rate:.0f} frames/s")
l0, l1 = map(float, runs["cangen-listened"]["times"][0].split())
listened_rate = 200000 / (l1 - l0)
print(f"cangen vcan0 -g 0 -L 8 -n 200000, candump listening: {l1 - l0:.2f} s, {listened_rate:.0f} frames/s")

run = runs["bench-flat"]
a = run["args"]
print(run["command"][0])
hooks = dict(l.split() for l in run["hooks"])
# The tool sleeps 1 s after its last batch before it prints "TX stopped".
tx = float(hooks["tx-stopped"]) - 1.0 - float(hooks["tx-start"])
bus = 2 * a[6] * a[7]
m = [re.search(r"(\d+) seconds elapsed", l) for l in run["stdout"]]
said = next((x.group(1) for x in m if x), "?")
print(f"cantest: {bus} frames on the bus in {tx:.2f} s (the tool says {said} s): "
      f"{bus / tx:.0f} frames/s")
print(f"ratio cantest/cangen, nobody listening to cangen: {bus / tx / gen_rate:.2f}")
print(f"ratio cantest/cangen, one socket listening to each (like for like): {bus / tx / listened_rate:.2f}")
for l in run["stdout"]:
    if "RX thread terminated" in l or "TX failed" in l or "test failed" in l:
        print(f"  {l}  (expected {a[6] * a[7]} per receiver)" if "terminated" in l else f"  {l}")
print("backend stderr:" + ("" if run["stderr"] else " (nothing)"))
for l in run["stderr"]:
    print(f"  {l}")

if "fd-pair" in runs:
    pair = runs["fd-pair"]["result"][0]
    m = re.search(r"(\d+) of (\d+) frames in ([0-9.]+) s", pair)
    pair_rate = int(m.group(1)) / float(m.group(3)) if m else 0
    print(pair)
    run = runs["bench-fd"]
    a = run["args"]
    hooks = dict(l.split() for l in run["hooks"])
    tx = float(hooks["tx-stopped"]) - 1.0 - float(hooks["tx-start"])
    bus = 2 * a[6] * a[7]
    print(run["command"][0])
    print(f"cantest FD: {bus} frames on the bus in {tx:.2f} s: {bus / tx:.0f} frames/s")
    print(f"ratio cantest FD / fd_pair: {bus / tx / pair_rate:.2f} (goal >= 0.9)" if pair_rate else
          "fd_pair gave no rate")
    for l in run["stdout"]:
        if "RX thread terminated" in l or "TX failed" in l or "test failed" in l:
            print(f"  {l}")
else:
    print("CAN FD: this cantest has no FD mode; no FD figures")
PY
