#!/usr/bin/env bash
# Throughput of the SocketCAN backend on vcan in one VM boot (1 vCPU, TCG):
# cangen's send-only rate (alone, and with one socket listening as the tool's
# frames always have); then the tool flat out with two channels on vcan0
# beside two minimal sendmmsg/recvmmsg pairs (vm/peer/fd_pair.c): the plain
# one, whose receiver wakes for every frame, and the gathering one, whose
# receiver lets a burst gather for 1 ms as the tool's does, then takes it
# with recvmmsg; and, beside them, the gathering one asking the kernel for
# each frame's receive time and the drop count as the tool's receiver does
# (what the time stamps cost), and two of those in the tool's shape (two
# sockets written in turn by one thread, a receiver on each). Classic frames,
# and FD. QEMU runs pinned to CPUS (taskset -c, default 6-7).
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
#   BENCH_BEFORE=path   a statically linked cantest to compare with: it runs
#                       as "before" in every round, beside the tool
#   BENCH_QUICK=1       no cangen, no rounds: the warm-up runs and the
#                       profiled runs only, their lines printed as they are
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
config="export VM_SCENARIO=bench VM_RUN_LIMIT=500 BENCH_N=$n BENCH_ROUNDS=$rounds BENCH_QUICK=${BENCH_QUICK:-} BENCH_GATHERS='${BENCH_GATHERS:-}' BENCH_SWEEP_ROUNDS=${BENCH_SWEEP_ROUNDS:-1}"
vm_make_initrd "$run/initrd" "$config"
if [ -n "${BENCH_BEFORE:-}" ]; then
    # A second archive after the first: the kernel unpacks both.
    ov=$(mktemp -d "$run/before.XXXXXX")
    install -D -m 755 "$BENCH_BEFORE" "$ov/usr/local/bin/cantest-before"
    (cd "$ov" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >>"$run/initrd"
    rm -rf "$ov"
fi
taskset -cp "${CPUS:-6-7}" $$ >/dev/null || { echo "vm-bench: cannot pin to cores ${CPUS:-6-7}"; exit 1; }
echo "QEMU pinned to host cores ${CPUS:-6-7}"
# At most some 20 s a run at 120,000 frames (the tool's "TX stopped" is
# looked for every 5 s), 12 runs a round and the warm-up, 4 a sweep entry.
sweep=$(( ${BENCH_SWEEP_ROUNDS:-1} * $(echo ${BENCH_GATHERS:-} | wc -w) * 4 ))
vm_boot "$run/initrd" "$run/console.log" $((300 + ((rounds + 2) * 12 + sweep) * (15 + n / 5)))
rc=$?
grep -q "cantest-vm: done, status 0" "$run/console.log" && [ $rc = 1 ] ||
    { echo "vm-bench: the boot failed (QEMU exit code $rc, console $run/console.log)"; tail -20 "$run/console.log"; exit 1; }

if [ -n "${BENCH_QUICK:-}" ]; then
    # Only the warm-up runs, the sweep and the profiled ones.
    python3 - "$run/console.log" <<'PY'
import json, re, sys
sys.path.insert(0, "vm")
import check

runs, _ = check.parse_console(open(sys.argv[1]).read())
rates = {}
for rid, run in runs.items():
    if "report" in run:
        r = json.loads("\n".join(run["report"]))
        chans = r["channels"]
        end = max([r["traffic"]["end_ms"]] + [c["last_frame_ms"] for c in chans])
        frames = sum(c["received"] for c in chans)
        print(f"{rid}: {frames / ((end - r['traffic']['start_ms']) / 1000):.0f} frames/s"
              f" (passed: {r.get('passed')})")
        # Who ran between the two prompts, besides the tool: ticks by name.
        procs = [{}, {}]
        marks = [i for i, l in enumerate(run.get("hooks", [])) if l.startswith("cpu ")]
        for i, l in enumerate(run.get("hooks", [])):
            if l.startswith("proc ") and len(marks) == 2:
                m = re.match(r"proc (\d+) \((.*)\) \S+ (.*)", l)
                if m:
                    f = m.group(3).split()
                    side = 0 if i < marks[1] else 1
                    procs[side][(m.group(1), m.group(2))] = int(f[10]) + int(f[11])
        busy = sorted(((procs[1].get(k, 0) - procs[0].get(k, 0), k[1]) for k in procs[1]), reverse=True)
        cpu = [[int(x) for x in run["hooks"][i].split()[1:9]] for i in marks[:2]]
        d = [b - a for a, b in zip(*cpu)] if len(cpu) == 2 else [0] * 8
        tool = sum(t for t, n in busy if n == "cantest")
        others = sum(d) - d[3] - d[4] - tool
        print(f"    ticks between the prompts: busy {sum(d) - d[3] - d[4]} (cantest {tool}, the rest {others}); "
              + ", ".join(f"{n} {t}" for t, n in busy[:6] if t > 0))
        rates.setdefault(re.sub(r"-tool-", "-", rid.rsplit("-", 1)[0]) if rid.startswith("sweep-") else rid, []).append(
            frames / ((end - r['traffic']['start_ms']) / 1000))
    for l in run.get("result", []):
        print(f"{rid}: {l}")
        m = re.search(r"in ([0-9.]+) s", l)
        if m and rid.startswith("sweep-"):
            rates.setdefault(re.sub(r"-gather-", "-", rid.rsplit("-", 1)[0]) + "-pair", []).append(120000 / float(m.group(1)))
    for l in run.get("stderr", []):
        if "profile" in l:
            print(f"{rid}: {l}")
import statistics
print("\nsweep (gather ms, look tenths, kind): tool / gathering pair, median (range) over rounds")
for key in sorted(k for k in rates if k.startswith("sweep-") and not k.endswith("-pair")):
    pair = rates.get(key + "-pair", [])
    ratios = [t / p for t, p in zip(rates[key], pair)]
    if ratios:
        print(f"  {key}: {statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f})")
PY
    exit 0
fi
python3 - "$run/console.log" <<'PY'
import json, re, statistics, sys
sys.path.insert(0, "vm")
import check

runs, _ = check.parse_console(open(sys.argv[1]).read())
failed = {}
for name, label in (("cangen", "nobody listening"), ("cangen-listened", "candump listening")):
    t0, t1 = map(float, runs[name]["times"][0].split())
    print(f"cangen vcan0 -g 0 -L 8 -n 200000, {label}: {t1 - t0:.2f} s, {200000 / (t1 - t0):.0f} frames/s")

def tool_rate(run_id):
    run = runs[run_id]
    bad = [l for l in run["stdout"] if "RX thread terminated" in l and not l.endswith(": no error")]
    report = json.loads("\n".join(run["report"]))
    if bad or not report.get("passed"):
        failed.setdefault(run_id, f"{run_id} did not pass: {bad} {report.get('reasons')}; softnet (the second"
                      f" column counts the kernel's backlog drops): {runs[run_id].get('softnet')}")
        return None, run["command"][0]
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
before = "warm-before-classic" in runs
rounds = sorted({int(r.rsplit("-", 1)[1]) for r in runs if r.startswith("bench-tool-")})
print(f"\n{len(rounds)} rounds, each: tool, plain pair, gathering pair, gathering pair with time stamps, two such pairs in turns (reversed in even rounds)")
for kind in kinds:
    print(f"  {kind}: {tool_rate('bench-tool-' + kind + '-1')[1]}")
print("\n| frames | tool frames/s | plain pair frames/s | gathering pair frames/s | gathering pair with time stamps, frames/s | tool / plain pair | tool / gathering pair (goal >= 0.9) | tool / gathering pair with time stamps |")
print("|---|---|---|---|---|---|---|---|")
extra = []
for kind in kinds:
    # A round in which a tool run failed is left out (named below).
    progs = ("tool", "before") if before else ("tool",)
    ok = [r for r in rounds if all(tool_rate(f"bench-{p}-{kind}-{r}")[0] for p in progs)]
    rounds_all, rounds = rounds, ok
    tool = [tool_rate(f"bench-tool-{kind}-{r}")[0] for r in rounds]
    plain = [pair_rate(f"bench-plain-{kind}-{r}")[0] for r in rounds]
    gather = [pair_rate(f"bench-gather-{kind}-{r}")[0] for r in rounds]
    if before:
        b = [tool_rate(f"bench-before-{kind}-{r}")[0] for r in rounds]
        extra.append(f"{kind} before: {stat(b, '{:.0f}')} frames/s; tool / before {stat([x / y for x, y in zip(tool, b)], '{:.3f}')}; "
                     f"before / gathering pair {stat([x / y for x, y in zip(b, gather)], '{:.3f}')}; "
                     f"before / plain pair {stat([x / y for x, y in zip(b, plain)], '{:.3f}')}")
    stamps = [pair_rate(f"bench-stamps-{kind}-{r}")[0] for r in rounds]
    twin = [pair_rate(f"bench-twin-{kind}-{r}")[0] for r in rounds]
    extra.append(f"{kind} two gathering pairs with time stamps (the tool's shape): {stat(twin, '{:.0f}')} frames/s; "
                 f"tool / them {stat([t / w for t, w in zip(tool, twin)], '{:.3f}')}; "
                 f"them / gathering pair {stat([w / g for w, g in zip(twin, gather)], '{:.3f}')}")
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
    for name, label in (("gather", "gathering pair"), ("stamps", "gathering pair with time stamps"),
                        ("twin", "two gathering pairs with time stamps")):
        rx = [pair_rate(f"bench-{name}-{kind}-{r}")[2] for r in rounds]
        proc = [pair_rate(f"bench-{name}-{kind}-{r}")[3] for r in rounds]
        extra.append(f"{kind} {label}, CPU per frame: receiver thread {stat(rx, '{:.0f}')} ns, "
                     f"process {stat(proc, '{:.0f}')} ns")
    rounds = rounds_all
    prof = f"profile-tool-{kind}"
    if prof in runs:
        for l in runs[prof]["stderr"]:
            if "receive profile" in l:
                extra.append(f"{kind} tool, profiled run: {l}")
print()
for l in extra:
    print(l)
for l in failed.values():
    print(l)
# Where the guest's one CPU went during each program's runs (rounds only),
# from /proc/stat: user, system, softirq (the frames' delivery, wherever it
# ran), idle. The tool's span is its traffic and the 1 s pause after it (its
# two prompts), of which the pause is taken off as idle; a pair's is its
# whole run. (The tool's "TX stopped" is looked for every 5 s, so its span
# holds up to 5 s more of idle: the profiled run's traffic line gives the
# tool's share of the CPU during its traffic alone.)
print("\nthe guest's CPU during the runs (rounds summed): user / system / softirq / idle"
      " (the tool's idle holds up to 5 s a run of waiting for its prompt)")
for kind in kinds:
    for prog in (("before",) if before else ()) + ("tool", "plain", "gather", "stamps", "twin"):
        tot = [0] * 10
        for r in rounds:
            run = runs[f"bench-{prog}-{kind}-{r}"]
            cpu = [l for l in run.get("hooks" if prog in ("tool", "before") else "cpu", []) if l.startswith("cpu ")]
            if len(cpu) < 2:
                break
            a, b = ([int(x) for x in l.split()[1:11]] for l in cpu[:2])
            tot = [t + y - x for t, x, y in zip(tot, a, b)]
            if prog in ("tool", "before"):
                tot[3] -= 100  # the 1 s pause, in USER_HZ ticks
        else:
            all_ = sum(tot[:8]) or 1
            user, nice, system, idle, iowait, irq, softirq = tot[:7]
            print(f"  {kind} {prog}: {100 * (user + nice) / all_:.0f}% / {100 * system / all_:.0f}% / "
                  f"{100 * (softirq + irq) / all_:.0f}% / {100 * (idle + iowait) / all_:.0f}%")
print("\nevery round (frames/s: tool plain gathering stamps twin):")
for kind in kinds:
    for r in rounds:
        print(f"  {kind} {r}: {tool_rate(f'bench-tool-{kind}-{r}')[0] or 0:.0f} "
              + (f"(before {tool_rate(f'bench-before-{kind}-{r}')[0] or 0:.0f}) " if before else "") +
              f"{pair_rate(f'bench-plain-{kind}-{r}')[0]:.0f} {pair_rate(f'bench-gather-{kind}-{r}')[0]:.0f} "
              f"{pair_rate(f'bench-stamps-{kind}-{r}')[0]:.0f} {pair_rate(f'bench-twin-{kind}-{r}')[0]:.0f}")
stderr = [l for r in runs if r.startswith("bench-tool-") for l in runs[r]["stderr"]]
print("the tool's stderr in the counted runs:" + ("" if stderr else " (nothing)"))
for l in stderr[:20]:
    print(f"  {l}")
PY
