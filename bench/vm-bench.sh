#!/usr/bin/env bash
# Throughput of the SocketCAN backend on vcan in one VM boot (1 vCPU, TCG):
# cangen's send-only rate (alone, and with one socket listening as the tool's
# frames always have); then the tool flat out with two channels on vcan0
# beside two minimal sendmmsg/recvmmsg pairs (vm/peer/fd_pair.c): the plain
# one, whose receiver wakes for every frame, and the gathering one, whose
# receiver lets a burst gather for 1 ms as the tool's does, then takes it
# with recvmmsg; and, beside them, the gathering one asking the kernel for
# each frame's receive time and the drop count as the tool's receiver does
# (what the time stamps cost). Classic frames, and FD when the tool has its
# FD mode. QEMU runs pinned to CPUS (taskset -c, default 6-7).
# Fair to both sides: every program runs once uncounted first (the first run
# of a boot is the slowest), then ROUNDS rounds run tool, plain, gathering,
# gathering with time stamps in turns (the order reversed every other
# round), each carrying as many frames (2 x 1000 x TxCount); each round's ratios come from its own runs, and the
# table gives their median and range. Last, a tool run of each kind with
# CANTEST_SOCKETCAN_PROFILE=1 (not in the rates) says what its receive path
# spent per frame, beside the gathering pair's time in recvmmsg.
# Run by hand; not part of the test command.
#
#   bench/vm-bench.sh [TxCount [ROUNDS]]   (default 60: 120,000 frames a run; 5 rounds)
#   CPUS=6-7   the host cores QEMU is pinned to
set -uo pipefail
cd "$(dirname "$0")/.."
. vm/lib.sh

mkdir -p build
exec 9>build/.vm-run.lock
flock -n 9 || { echo "vm: waiting for another VM run to end"; flock 9; }
vm_prepare || { echo "vm-bench: could not prepare the VM"; exit 1; }
run=build/vm-bench
rm -rf "$run" && mkdir -p "$run"
n=${1:-60}
rounds=${2:-5}
config="export VM_SCENARIO=bench VM_RUN_LIMIT=500 BENCH_N=$n BENCH_ROUNDS=$rounds"
vm_make_initrd "$run/initrd" "$config"
taskset -cp "${CPUS:-6-7}" $$ >/dev/null || { echo "vm-bench: cannot pin to cores ${CPUS:-6-7}"; exit 1; }
echo "QEMU pinned to host cores ${CPUS:-6-7}"
# At most some 16 s a run at 120,000 frames, 8 runs a round and the warm-up.
vm_boot "$run/initrd" "$run/console.log" $((300 + (rounds + 2) * 8 * (10 + n / 5)))
rc=$?
grep -q "cantest-vm: done, status 0" "$run/console.log" && [ $rc = 1 ] ||
    { echo "vm-bench: the boot failed (QEMU exit code $rc, console $run/console.log)"; tail -20 "$run/console.log"; exit 1; }

python3 - "$run/console.log" <<'PY'
import json, re, statistics, sys
sys.path.insert(0, "vm")
import check

runs, _ = check.parse_console(open(sys.argv[1]).read())
for name, label in (("cangen", "nobody listening"), ("cangen-listened", "candump listening")):
    t0, t1 = map(float, runs[name]["times"][0].split())
    print(f"cangen vcan0 -g 0 -L 8 -n 200000, {label}: {t1 - t0:.2f} s, {200000 / (t1 - t0):.0f} frames/s")

def tool_rate(run_id):
    run = runs[run_id]
    bad = [l for l in run["stdout"] if "RX thread terminated" in l and not l.endswith(": no error")]
    report = json.loads("\n".join(run["report"]))
    if bad or not report.get("passed"):
        sys.exit(f"{run_id} did not pass: {bad} {report.get('reasons')}")
    chans = report["channels"]
    frames = sum(c["sent"] for c in chans)
    if sum(c["received"] for c in chans) != frames:
        sys.exit(f"{run_id}: {frames} sent, {sum(c['received'] for c in chans)} received")
    start = report["traffic"]["start_ms"]
    end = max([report["traffic"]["end_ms"]] + [c["last_frame_ms"] for c in chans])
    return frames / ((end - start) / 1000), run["command"][0]

def pair_rate(run_id):
    line = runs[run_id]["result"][0]
    m = re.search(r"(\d+) of (\d+) frames in ([0-9.]+) s: \d+ frames/s; recvmmsg (\d+) ns.*"
                  r"receiver (\d+) ns, process (\d+) ns", line)
    if not m or m.group(1) != m.group(2):
        sys.exit(f"{run_id}: {line}")
    return int(m.group(1)) / float(m.group(3)), int(m.group(4)), int(m.group(5)), int(m.group(6))

def stat(values, fmt):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"

kinds = [k for k in ("classic", "fd") if f"warm-tool-{k}" in runs]
rounds = sorted({int(r.rsplit("-", 1)[1]) for r in runs if r.startswith("bench-tool-")})
print(f"\n{len(rounds)} rounds, each: tool, plain pair, gathering pair, gathering pair with time stamps in turns (reversed in even rounds)")
for kind in kinds:
    print(f"  {kind}: {tool_rate('bench-tool-' + kind + '-1')[1]}")
print("\n| frames | tool frames/s | plain pair frames/s | gathering pair frames/s | gathering pair with time stamps, frames/s | tool / plain pair | tool / gathering pair (goal >= 0.9) | tool / gathering pair with time stamps |")
print("|---|---|---|---|---|---|---|---|")
extra = []
for kind in kinds:
    tool = [tool_rate(f"bench-tool-{kind}-{r}")[0] for r in rounds]
    plain = [pair_rate(f"bench-plain-{kind}-{r}")[0] for r in rounds]
    gather = [pair_rate(f"bench-gather-{kind}-{r}")[0] for r in rounds]
    stamps = [pair_rate(f"bench-stamps-{kind}-{r}")[0] for r in rounds]
    print(f"| {'classic' if kind == 'classic' else 'FD'} | {stat(tool, '{:.0f}')} | {stat(plain, '{:.0f}')} | "
          f"{stat(gather, '{:.0f}')} | {stat(stamps, '{:.0f}')} | {stat([t / p for t, p in zip(tool, plain)], '{:.3f}')} | "
          f"{stat([t / g for t, g in zip(tool, gather)], '{:.3f}')} | {stat([t / g for t, g in zip(tool, stamps)], '{:.3f}')} |")
    warm = (tool_rate(f"warm-tool-{kind}")[0], pair_rate(f"warm-plain-{kind}")[0], pair_rate(f"warm-gather-{kind}")[0])
    extra.append(f"{kind} warm-up runs (not counted): tool {warm[0]:.0f}, plain {warm[1]:.0f}, gathering {warm[2]:.0f} frames/s"
                 f" (each / its rounds' median: {warm[0] / statistics.median(tool):.2f}, "
                 f"{warm[1] / statistics.median(plain):.2f}, {warm[2] / statistics.median(gather):.2f})")
    g_ns = [pair_rate(f"bench-gather-{kind}-{r}")[1] for r in rounds]
    extra.append(f"{kind} gathering pair, time in recvmmsg: {stat(g_ns, '{:.0f}')} ns a frame")
    s_ns = [pair_rate(f"bench-stamps-{kind}-{r}")[1] for r in rounds]
    extra.append(f"{kind} gathering pair with time stamps, time in recvmmsg: {stat(s_ns, '{:.0f}')} ns a frame")
    for name, label in (("gather", "gathering pair"), ("stamps", "gathering pair with time stamps")):
        rx = [pair_rate(f"bench-{name}-{kind}-{r}")[2] for r in rounds]
        proc = [pair_rate(f"bench-{name}-{kind}-{r}")[3] for r in rounds]
        extra.append(f"{kind} {label}, CPU per frame: receiver thread {stat(rx, '{:.0f}')} ns, "
                     f"process {stat(proc, '{:.0f}')} ns")
    prof = f"profile-tool-{kind}"
    if prof in runs:
        for l in runs[prof]["stderr"]:
            if "receive profile" in l:
                extra.append(f"{kind} tool, profiled run: {l}")
print()
for l in extra:
    print(l)
# Where the guest's one CPU went during each program's runs (rounds only),
# from /proc/stat: user, system, softirq (the frames' delivery, wherever it
# ran), idle. The tool's span is its traffic and the 1 s pause after it (its
# two prompts), of which the pause is taken off as idle; a pair's is its
# whole run.
print("\nthe guest's CPU during the runs (rounds summed): user / system / softirq / idle")
for kind in kinds:
    for prog in ("tool", "plain", "gather", "stamps"):
        tot = [0] * 10
        for r in rounds:
            run = runs[f"bench-{prog}-{kind}-{r}"]
            cpu = [l for l in run.get("hooks" if prog == "tool" else "cpu", []) if l.startswith("cpu ")]
            if len(cpu) < 2:
                break
            a, b = ([int(x) for x in l.split()[1:11]] for l in cpu[:2])
            tot = [t + y - x for t, x, y in zip(tot, a, b)]
            if prog == "tool":
                tot[3] -= 100  # the 1 s pause, in USER_HZ ticks
        else:
            all_ = sum(tot[:8]) or 1
            user, nice, system, idle, iowait, irq, softirq = tot[:7]
            print(f"  {kind} {prog}: {100 * (user + nice) / all_:.0f}% / {100 * system / all_:.0f}% / "
                  f"{100 * (softirq + irq) / all_:.0f}% / {100 * (idle + iowait) / all_:.0f}%")
print("\nevery round (frames/s: tool plain gathering stamps):")
for kind in kinds:
    for r in rounds:
        print(f"  {kind} {r}: {tool_rate(f'bench-tool-{kind}-{r}')[0]:.0f} "
              f"{pair_rate(f'bench-plain-{kind}-{r}')[0]:.0f} {pair_rate(f'bench-gather-{kind}-{r}')[0]:.0f} "
              f"{pair_rate(f'bench-stamps-{kind}-{r}')[0]:.0f}")
stderr = [l for r in runs if r.startswith("bench-tool-") for l in runs[r]["stderr"]]
print("the tool's stderr in the counted runs:" + ("" if stderr else " (nothing)"))
for l in stderr[:20]:
    print(f"  {l}")
PY
