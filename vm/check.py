#!/usr/bin/env python3
"""Judges the console logs of the VM boots that vm/run-tests.sh made.

Usage: check.py BOOT:LOG:QEMU_RC...

Each guest scenario prints its runs as "@@@ <id> <section>" ... "@@@ end"
blocks (command, rc, stdout, stderr, hooks, candump, stdin). This file knows
what every run must show and prints one PASS or FAIL line per run, with the
relevant output on failure. Exit status 0 when every boot ended cleanly and
every run passed.

GoogleTest runs pass when the binary exits 0 and every test passed, none
skipped but those a run names (a test that cannot work on that kind of
interface): socketcan_test (the backend's own tests) with its traffic tests
(SocketcanLive.*) among them; conformance_test (the contract every backend
meets) with every case run on both backends, the SocketCAN rows included.

The candump check works from the frame rule alone, not from the tool's code:
  P (11 bits) = XOR of the data bytes | (Length - 1) << 8
  standard ID = P; extended 29-bit ID = P | P << 11 | (P & 0x7F) << 22
and for FD frames from the FD rule alone (fd_frame_ok), its CRCs computed
bit by bit.
"""
import json
import os
import re
import sys

PROGRESS = re.compile(r"^CAN([0-3]): (\d+) frames received & verified$")


class Args(list):
    """A run's eight numbers; fd: the run's CANTEST_FD setting, or None."""
    fd = None


# What an FD run says of its mode after the echo line, from its setting, as
# the tool fills in the defaults (dsample 0.75, brs 1, mix 0).
def fd_line(setting):
    items = dict(kv.split("=", 1) for kv in setting.split(","))
    return (f"CAN FD: dbitrate={items['dbitrate']}, dsample={items.get('dsample', '0.75')}, "
            f"brs={items.get('brs', '1')}, mix={items.get('mix', '0')}")


def echo_line(a):
    dev, idx, mask, baud, txtype, sleep, frames, count = a[:8]
    return (f"DevType={dev}, DevIdx={idx}, ChMask=0x{mask:x}, Baud=0x{baud:04x}, "
            f"TxType={txtype}, TxSleep={sleep}, TxFrames=0x{frames:08x}({frames}), "
            f"TxCount=0x{count:08x}({count})")


def channels(mask):
    return [c for c in range(4) if mask & (1 << c)]


def bring_up_lines(a):
    fd = getattr(a, "fd", None)
    lines = [echo_line(a)] + ([fd_line(fd)] if fd else []) + ["VCI_OpenDevice succeeded"]
    init = "VCI_InitCANFD" if fd else "VCI_InitCAN"
    for c in channels(a[2]):
        lines += [f"{init}({c}) succeeded", f"VCI_StartCAN({c}) succeeded"]
    return lines


def probe_matchers(a=None):
    call = "VCI_ReceiveFD" if getattr(a, "fd", None) else "VCI_Receive"

    def probe(k):
        def m(line):
            r = re.fullmatch(rf"{call} returned: time ~= (\d+) seconds", line)
            return r is not None and abs(int(r.group(1)) - k) <= 1
        m.text = f"{call} returned: time ~= {k} seconds (+-1)"
        return m
    return [probe(1), probe(2), probe(3)]


def prompt_line(a):
    baud = a[3]
    return (f"<ENTER> to start TX: {a[6]}*{a[7]} frames/channel, "
            f"baud: t0=0x{baud & 0xFF:02x}, t1=0x{(baud >> 8) & 0xFF:02x}...")


def split_progress(lines):
    """(other lines, [(index among the other lines, channel, count)])."""
    rest, progress = [], []
    for line in lines:
        m = PROGRESS.match(line)
        if m:
            progress.append((len(rest), int(m.group(1)), int(m.group(2))))
        else:
            rest.append(line)
    return rest, progress


def compare(got, expected):
    """None when the lines match the list of strings and matchers, else why."""
    for i, exp in enumerate(expected):
        if i >= len(got):
            return f"output ends before line {i + 1}: expected {describe(exp)!r}"
        ok = exp(got[i]) if callable(exp) else got[i] == exp
        if not ok:
            return f"line {i + 1}: expected {describe(exp)!r}, got {got[i]!r}"
    if len(got) > len(expected):
        return f"unexpected line {len(expected) + 1}: {got[len(expected)]!r}"
    return None


def describe(exp):
    return exp.text if callable(exp) else exp


# The emulated SJA1000 cards' interfaces: a channel started on one ends with
# its controller's account on stderr at close. QEMU's bus has no bit errors
# and does not model acknowledgement, so the account of a run there is always
# clean: only the state may differ (stopped: the interface went down). The
# SJA1000 driver reports bus errors only with berr-reporting on, which the
# boots leave off until they turn it on: the account then says so.
CONTROLLERS = ("can0", "can1")


def controller_account(state="error-active", berr_reporting=False, counters="0/0"):
    """A controller's close line on QEMU's bus, after "canlib: CANn (if): "."""
    off = "" if berr_reporting else " (bus-error reporting off)"
    return (f"{state} at close (was error-active), tx/rx error counters {counters}; during the test: "
            f"0 bus errors{off}, 0 arbitration lost, 0 error-warning, 0 error-passive, 0 bus-off, "
            "0 restarts, 0 controller overruns; error frames seen: none")


CLEAN_ACCOUNT = controller_account()

# The emulated CTU CAN FD controllers read STOPPED for good (the emulation
# raises no fault-confinement interrupt) and move no counter.
CTU_ACCOUNT = ("stopped at close (was stopped), tx/rx error counters 0/0; during the test: 0 bus errors "
               "(bus-error reporting off), 0 arbitration lost, 0 error-warning, 0 error-passive, 0 bus-off, "
               "0 restarts, 0 controller overruns; error frames seen: none")
CTU_ACCOUNTS = {0: CTU_ACCOUNT, 1: CTU_ACCOUNT}


def virtual_account(error_frames):
    """A virtual interface's close line, after "canlib: CANn (if): "."""
    return f"no controller (virtual interface); error frames seen: {error_frames}"


def close_lines(run, accounts=None):
    """The close lines a SocketCAN run must end its stderr with, in channel
    order: by default a clean account for a channel on an emulated card and
    none for a virtual interface; accounts gives a channel's account instead
    (the text after "canlib: CANn (if): "; None: no line)."""
    words = run["command"][0].split()
    setting = words[0].split("=", 1)[1] if words and words[0].startswith("CANTEST_SOCKETCAN=") else ""
    a = run["args"]
    if a[0] != 100 or not setting:
        return []
    cards = setting.split(";")
    names = cards[a[1]].split(",") if a[1] < len(cards) else []
    lines = []
    for c in channels(a[2]):
        if c >= len(names):
            continue
        default = CLEAN_ACCOUNT if names[c] in CONTROLLERS else None
        account = (accounts or {}).get(c, default)
        if account is not None:
            lines.append(f"canlib: CAN{c} ({names[c]}): {account}")
    return lines


def split_close(run, accounts=None):
    """(stderr less the close lines, None) or (None, why) when the close
    lines are not what they must be."""
    want = close_lines(run, accounts)
    err = run["stderr"]
    got = err[len(err) - len(want):] if want else []
    if got != want:
        return None, f"stderr should end with the close lines {want!r}, holds {err!r}"
    return err[:len(err) - len(want)], None


def check_exit(run, want="0"):
    """The tool's exit code is 0 (1 for a failed run with -e, given as want);
    137 is the harness's kill of a run that outlived its limit."""
    rc = run.get("rc", ["?"])[0]
    if rc == want:
        return None
    return f"exit code {rc}" + (" (killed after the run limit: the tool hung)" if rc == "137" else "")


def received_lines(a, counts):
    """A run whose receivers ended in order: bring-up to the termination lines."""
    lines = bring_up_lines(a) + probe_matchers(a) + [prompt_line(a),
                                                   "TX stopped, <ENTER> to terminate RX-threads..."]
    for c, n in zip(channels(a[2]), counts):
        lines.append(f"CAN{c} RX thread terminated, {n} frames received & verified: no error")
    return lines


def check_progress(a, progress, counts):
    """Progress lines of a run whose receivers ended in order: after the TX
    prompt, before their channel's last line, rising, never above the final
    count."""
    prompt_at = len(bring_up_lines(a)) + 3
    final = dict(zip(channels(a[2]), counts))
    last_line = {c: prompt_at + 2 + i for i, c in enumerate(channels(a[2]))}
    seen = {}
    for at, c, n in progress:
        if c not in final:
            return f"progress line for unchosen channel CAN{c}"
        if at <= prompt_at or at > last_line[c]:
            return f"progress line 'CAN{c}: {n} ...' out of place"
        if n < seen.get(c, 0) or n > final[c]:
            return f"progress count CAN{c}: {n} after {seen.get(c, 0)}, final {final[c]}"
        seen[c] = n
    return None


def check_passed_run(run, counts, accounts=None, notes=()):
    """A run that passes with the given final count per chosen channel; its
    stderr holds the notes, in order, then the close lines (close_lines)."""
    why = check_exit(run)
    if why and "-e" in run["command"][0].split():
        why = f"{why} (with -e: 0 for a passed run)"
    if why:
        return why
    a = run["args"]
    got, progress = split_progress(run["stdout"])
    head = received_lines(a, counts) + [""]
    total = a[6] * a[7]
    elapsed = None

    def summary(line):
        nonlocal elapsed
        r = re.fullmatch(rf" \*\*\*\*\* {total} frames/channel transferred, (\d+) seconds elapsed \*\*\*\*\*",
                         line)
        if r:
            elapsed = int(r.group(1))
        return r is not None
    summary.text = f" ***** {total} frames/channel transferred, N seconds elapsed *****"
    expected = head + [summary]
    why = compare(got[:len(expected)], expected)
    if why is None:
        tail = ([f"        performance: {total // elapsed} frames/channel/second"] if elapsed else [])
        tail.append(matcher(BUS_LOAD, "        bus load: CANn L%, ..."))
        tail.append("VCI_CloseDevice")
        why = compare(got[len(expected):], tail)
        if why:
            why = f"after the summary: {why}"
    if why:
        return why
    why = check_progress(a, progress, counts)
    if why:
        return why
    rest, why = split_close(run, accounts)
    if why:
        return why
    if rest != list(notes):
        if not notes:
            return f"stderr holds more than the close lines on a passed run: {rest[0]!r}"
        return f"stderr should hold {list(notes)!r} before the close lines, holds {rest!r}"
    return None


def check_count_alarm(run, counts, alarms, notes=()):
    """A run whose transmit cycles and receivers all ended in order but whose
    receivers did not get what the channels sent: the given verdict lines,
    then the failed verdict; stderr holds the notes, in order, then the close
    lines."""
    why = check_exit(run)
    if why:
        return why
    a = run["args"]
    got, progress = split_progress(run["stdout"])
    why = compare(got, received_lines(a, counts) + alarms +
                  ["error(s) detected, test failed", "VCI_CloseDevice"])
    if why:
        return why
    why = check_progress(a, progress, counts)
    if why:
        return why
    rest, why = split_close(run)
    if why:
        return why
    if rest != list(notes):
        if not notes:
            return f"stderr holds more than the close lines: {rest[0]!r}"
        return f"stderr should hold {list(notes)!r} before the close lines, holds {rest!r}"
    return None


def check_stdin_run(run, counts, stdin):
    """A passed run with nobody at the prompts; the harness must have given
    the tool the input it says (a closed descriptor shows as "closed")."""
    if run.get("stdin") != [stdin]:
        return f"the run's standard input was {run.get('stdin')!r}, not {stdin!r}"
    return check_passed_run(run, counts)


BAD_FRAME = re.compile(r"cantest: CAN(\d): bad frame ID=0x([0-9a-f]{8}) Extended=(\d+) Length=(\d+) "
                       r"Data=(-|[0-9a-f]{2}(?: [0-9a-f]{2})*)(?:, [0-9A-F]+#+[0-9A-FR]*)?: (.*)")


def bad_frame_reason(can_id, extended, length, data):
    """The first check of the rule a frame fails, worded as the tool's stderr
    line words it; None when the frame obeys the rule."""
    x = 0
    for b in data:
        x ^= b
    if length > 8:
        return "Length is above 8"
    if can_id & 0xFF != x:
        return f"XOR of the data is 0x{x:02x}, ID bits 0-7 are 0x{can_id & 0xFF:02x}"
    if (can_id >> 8) & 7 != length - 1:
        if length == 0:
            return f"Length 0 has no check pattern (ID bits 8-10 are {(can_id >> 8) & 7})"
        return f"Length - 1 is {length - 1}, ID bits 8-10 are {(can_id >> 8) & 7}"
    if not extended:
        return None
    if (can_id ^ can_id >> 11) & 0x7FF:
        return f"ID bits 0-10 are 0x{can_id & 0x7FF:03x}, bits 11-21 are 0x{(can_id >> 11) & 0x7FF:03x}"
    if (can_id ^ can_id >> 22) & 0x7F:
        return f"ID bits 0-6 are 0x{can_id & 0x7F:02x}, bits 22-28 are 0x{(can_id >> 22) & 0x7F:02x}"
    return None


def check_bad_frame_lines(lines, failed):
    """stderr of a run whose receivers in failed each stopped at a bad frame:
    one line per such receiver, naming a frame that breaks the rule and the
    check it fails."""
    named = []
    for line in lines:
        m = BAD_FRAME.fullmatch(line)
        if not m:
            return f"stderr line is no bad-frame line: {line!r}"
        c, can_id, extended, length = int(m.group(1)), int(m.group(2), 16), int(m.group(3)), int(m.group(4))
        data = b"" if m.group(5) == "-" else bytes.fromhex(m.group(5))
        if len(data) != min(length, 8) or extended > 1:
            return f"frame shown wrongly: {line!r}"
        if frame_ok(can_id, extended, data):
            return f"the frame named obeys the rule: {line!r}"
        reason = bad_frame_reason(can_id, extended, length, data)
        if m.group(6) != reason:
            return f"the check named should be {reason!r}: {line!r}"
        named.append(c)
    if sorted(named) != sorted(failed):
        return f"bad-frame lines name {sorted(named)}, verify_frame() failed on {sorted(failed)}"
    return None


# An FD run's bad-frame line: the frame's fields, FD ones too, and the check
# it fails.
FD_BAD_FRAME = re.compile(r"cantest: CAN(\d): bad frame ID=0x([0-9a-f]{8}) Extended=([01]) Kind=(FD|classic) "
                          r"BRS=([01]) ESI=([01]) Length=(\d+) Data=(-|[0-9a-f]{2}(?: [0-9a-f]{2})*)(?:, [0-9A-F]+#+[0-9A-FR]*)?: (.+)")


def check_fd_bad_frame_lines(lines, failed):
    """stderr of an FD run whose receivers in failed each stopped at a bad
    frame: one line per such receiver, in its form, data as long as the
    frame."""
    named = []
    for line in lines:
        m = FD_BAD_FRAME.fullmatch(line)
        if not m:
            return f"stderr line is no FD bad-frame line: {line!r}"
        data = b"" if m.group(8) == "-" else bytes.fromhex(m.group(8))
        if len(data) != int(m.group(7)):
            return f"frame shown wrongly: {line!r}"
        named.append(int(m.group(1)))
    if sorted(named) != sorted(failed):
        return f"bad-frame lines name {sorted(named)}, verify_fd_frame() failed on {sorted(failed)}"
    return None


def check_failed_verify(run, bad_lines=None):
    """A run whose receivers got a frame that breaks the rule; each of them
    names it on stderr (when given, with exactly these lines, in any order)."""
    why = check_exit(run)
    if why:
        return why
    a = run["args"]
    got, _ = split_progress(run["stdout"])
    start = bring_up_lines(a) + probe_matchers(a) + [prompt_line(a)]
    why = compare(got[:len(start)], start)
    if why:
        return why
    verify = "verify_fd_frame" if getattr(a, "fd", None) else "verify_frame"
    failed = [int(m.group(1)) for m in (re.fullmatch(rf"CAN(\d): {verify}\(\) failed", l) for l in got) if m]
    if not failed:
        return f"no 'CAN%d: {verify}() failed' line"
    if len(set(failed)) != len(failed):
        return f"more than one '{verify}() failed' line for a channel: {failed}"
    for c in failed:
        if not any(re.fullmatch(rf"CAN{c} RX thread terminated, \d+ frames received & verified: error\(s\) detected",
                                l) for l in got):
            return f"CAN{c} failed a frame but its RX thread line does not say 'error(s) detected'"
    if "TX stopped, <ENTER> to terminate RX-threads..." not in got:
        return "no 'TX stopped' line"
    if got[-2:] != ["error(s) detected, test failed", "VCI_CloseDevice"]:
        return f"does not end with the failed verdict and VCI_CloseDevice: {got[-2:]!r}"
    if any("TX failed" in l for l in got):
        return "a TX batch failed"
    rest, why = split_close(run)
    if why:
        return why
    why = check_fd_bad_frame_lines(rest, failed) if getattr(a, "fd", None) else check_bad_frame_lines(rest, failed)
    if why:
        return why
    if bad_lines is not None and sorted(rest) != sorted(bad_lines):
        return f"stderr should hold exactly {bad_lines!r}, holds {rest!r}"
    return None


def tool_id(can_id):
    """True for an ID the tool's frames can have: standard, or extended with
    the pattern's copies in bits 11-21 and 22-28."""
    return can_id < 0x800 or ((can_id ^ can_id >> 11) & 0x7FF == 0 and (can_id ^ can_id >> 22) & 0x7F == 0)


def failed_run_lines(run, rc="0"):
    """The stdout of a run that winds down to the failed verdict, exit code rc
    (0; 1 with -e): ((args, head length, the lines between the TX prompt and
    the verdict with the progress lines left out, the progress lines, the
    index of 'TX stopped' among them), None), or (None, why)."""
    why = check_exit(run, rc)
    if why:
        return None, why
    a = run["args"]
    got, progress = split_progress(run["stdout"])
    start = bring_up_lines(a) + probe_matchers(a) + [prompt_line(a)]
    why = compare(got[:len(start)], start)
    if why:
        return None, why
    rest = got[len(start):]
    if rest[-2:] != ["error(s) detected, test failed", "VCI_CloseDevice"]:
        return None, f"does not end with the failed verdict and VCI_CloseDevice: {rest[-2:]!r}"
    rest = rest[:-2]
    stopped = "TX stopped, <ENTER> to terminate RX-threads..."
    if rest.count(stopped) != 1:
        return None, f"{rest.count(stopped)} 'TX stopped' lines"
    return (a, len(start), rest, progress, rest.index(stopped)), None


def receivers_ended(a, rest, failed):
    """Every chosen channel's one RX thread line: 'error(s) detected' for the
    channels in failed, each after its one 'VCI_Receive() failed' line, 'no
    error' for the others. ((channel -> index of its RX thread line, indices
    of the lines judged), None) or (None, why)."""
    ends, judged = {}, set()
    for c in channels(a[2]):
        verdict = "error(s) detected" if c in failed else "no error"
        ended = [i for i, l in enumerate(rest) if re.fullmatch(
            rf"CAN{c} RX thread terminated, \d+ frames received & verified: {re.escape(verdict)}", l)]
        if len(ended) != 1:
            return None, f"expected one CAN{c} RX thread line ending '{verdict}', got {len(ended)}"
        ends[c] = ended[0]
        if c in failed:
            at = [i for i, l in enumerate(rest) if l == f"CAN{c}: VCI_Receive() failed"]
            if len(at) != 1 or at[0] > ends[c]:
                return None, f"expected one 'CAN{c}: VCI_Receive() failed' line before its RX thread line"
            judged.add(at[0])
    return (ends, judged | set(ends.values())), None


def check_progress_until_ends(progress, head, ends):
    """Progress lines of a failed run: after the TX prompt, before their
    channel's RX thread line, rising."""
    seen = {}
    for at, c, n in progress:
        if c not in ends:
            return f"progress line for unchosen channel CAN{c}"
        if at < head or at > head + ends[c] or n < seen.get(c, 0):
            return f"progress line 'CAN{c}: {n} ...' out of place"
        seen[c] = n
    return None


def check_outage_run(run, want_out, want_err, may_out=(), may_err=(), outages=None):
    """A run with a channel's interface gone mid-run, its verdict told by the
    exit status: 1. After the TX prompt, stdout holds each line of want_out
    (regexes, in that order, each once), any of may_out, the receivers' 'no
    error' lines and 'TX stopped', and ends with the failed verdict; stderr
    holds each line of want_err once (any order) and nothing but may_err
    beside them. outages: channel -> the causes and whether each ended, as
    the report must give them."""
    rc = run.get("rc", ["?"])[0]
    if rc != "1":
        return f"exit status {rc}, expected 1 (a failed verdict)"
    a = run["args"]
    got, _ = split_progress(run["stdout"])
    start = bring_up_lines(a) + probe_matchers(a) + [prompt_line(a)]
    why = compare(got[:len(start)], start)
    if why:
        return why
    rest = got[len(start):]
    if rest[-2:] != ["error(s) detected, test failed", "VCI_CloseDevice"]:
        return f"does not end with the failed verdict and VCI_CloseDevice: {rest[-2:]!r}"
    rest = rest[:-2]
    fixed = ["TX stopped, <ENTER> to terminate RX-threads..."] + [
        rf"CAN{c} RX thread terminated, \d+ frames received & verified: no error" for c in channels(a[2])]
    at = 0
    for pattern in want_out:
        found = [i for i, l in enumerate(rest) if re.fullmatch(pattern, l)]
        if len(found) != 1 or found[0] < at:
            return f"expected one line {pattern!r} in order on stdout, found {len(found)}: {rest!r}"
        at = found[0]
    for line in rest:
        if not any(re.fullmatch(p, line) for p in list(want_out) + list(may_out) + fixed):
            return f"unexpected line on stdout: {line!r}"
    err = run["stderr"]
    for pattern in want_err:
        n = sum(1 for l in err if re.fullmatch(pattern, l))
        if n != 1:
            return f"expected one line {pattern!r} on stderr, found {n}: {err!r}"
    for line in err:
        if not any(re.fullmatch(p, line) for p in list(want_err) + list(may_err)):
            return f"unexpected line on stderr: {line!r}"
    if outages is not None:
        try:
            report = json.loads("\n".join(run.get("report", [])))
        except ValueError as e:
            return f"the report is no JSON: {e}"
        for ch in report["channels"]:
            want = outages.get(ch["channel"], [])
            have = [(o["cause"], o["end_s"] is not None) for o in ch["outages"] or []]
            if have != want:
                return f"the report's outages of CAN{ch['channel']}: {ch['outages']!r}, expected {want!r}"
            if report["passed"] is not False:
                return "the report says passed"
    hooks = dict(l.split(None, 1) for l in run.get("hooks", []) if " " in l)
    try:
        run["note"] = f"gone {float(hooks['gone']) - float(hooks['tx-start']):.1f} s after the TX prompt" + (
            f", back {float(hooks['back']) - float(hooks['gone']):.1f} s later" if "back" in hooks else "")
    except (KeyError, ValueError):
        pass
    return None


T = r"\d+\.\d{3}"  # seconds in the outage lines
LOST_ANY = r"CAN\d: \d+ of \d+ frames from CAN\d received, \d+ lost.*"


def gone_lines(ifname, chans, back, tx_gone=None, controller_close=()):
    """What a run with ifname (under chans) gone mid-run must print, and may."""
    want_out = [rf"CAN{c}: gone {T} s into the traffic, " + (rf"back after {T} s" if back else "not back")
                for c in chans]
    want_err = [rf"canlib: VCI_Receive(?:FD)?\({c}\): {ifname} is gone \(No such device\) {T} s after the channel "
                "started: waiting for it to come back" for c in chans]
    may_err = [rf"canlib: VCI_Receive(?:FD)?\({c}\): {ifname} is back {T} s after the channel started: receiving goes on"
               for c in chans]
    may_err += [rf"canlib: VCI_Transmit(?:FD)?\({c}\): {ifname} was gone from {T} s to {T} s after the channel started "
                "and is back: sending goes on" for c in chans]
    may_out = [LOST_ANY]
    if back:
        want_err += [rf"canlib: VCI_Receive(?:FD)?\({c}\): {ifname} is back {T} s after the channel started: "
                     "receiving goes on" for c in chans]
        may_err = [p for p in may_err if p not in want_err]
    else:
        want_out = [rf"CAN{tx_gone} TX failed: ID=[0-9a-f]{{8}}"] + want_out
        want_err.append(rf"canlib: VCI_Transmit(?:FD)?\({tx_gone}\): {ifname} is gone \(No such device or address\) "
                        rf"{T} s after the channel started: \d+ of \d+ frames sent; the interface no longer "
                        r"exists \(card removed, adapter unplugged\?\)")
    want_err += list(controller_close)
    return want_out, want_err, may_out, may_err


def sja_close(c, state, was="error-active", counters="0/0"):
    return (rf"canlib: CAN{c} \(can{c}\): {state} at close \(was {was}\), tx/rx error counters {counters}; "
            r"during the test: 0 bus errors \(bus-error reporting off\), 0 arbitration lost, 0 error-warning, "
            r"0 error-passive, 0 bus-off, 0 restarts, 0 controller overruns; error frames seen: none")


def check_sja_gone(run, back):
    """The SJA1000 card of can0 removed mid-run (from the guest or the host),
    found again (back) or not; can1 on the other card stays."""
    close = [sja_close(0, "error-active") if back else sja_close(0, "gone", counters="unknown"),
             sja_close(1, "error-active")]
    # QEMU keeps the card's state across its removal in the guest: the driver
    # bound to it again may start the frame still in its transmit buffer once
    # more, the last one before the frames lost while it was gone. The
    # receiver names it a duplicate; only that one may be.
    dup = re.compile(r"CAN1: 1 frames from CAN0 duplicated \(first: frame (\d+) of CAN0, .*\)")
    why = check_gone(run, "can0", [0], back, None if back else 0, controller_close=close,
                     may_out_too=[dup.pattern] if back else [])
    if why:
        return why
    dups = [int(m.group(1)) for m in map(dup.fullmatch, run["stdout"]) if m]
    if dups:
        lost = [int(m.group(1)) for m in map(re.compile(
            r"CAN1: \d+ of \d+ frames from CAN0 received, \d+ lost while it was gone \(first: frame (\d+) "
            r"of CAN0, .*\)").fullmatch, run["stdout"]) if m]
        if lost != [dups[0] + 1]:
            return f"CAN1 names frame {dups[0]} of CAN0 duplicated, which is not the last before its lost run {lost!r}"
    return None


# The CTU CAN FD controllers' close lines: as the emulation leaves them
# (stopped), and gone for one removed for good.
CTU_CLOSE = [r"canlib: CAN0 \(can0\): (?:stopped|gone) at close \(was stopped\), tx/rx error counters "
             r"(?:0/0|unknown); during the test: 0 bus errors \(bus-error reporting off\), 0 arbitration lost, "
             r"0 error-warning, 0 error-passive, 0 bus-off, 0 restarts, 0 controller overruns; error frames seen: none",
             r"canlib: CAN1 \(can2\): " + re.escape(CTU_ACCOUNT)]


def check_gone(run, ifname, chans, back, tx_gone=None, controller_close=(), may_out_too=()):
    want_out, want_err, may_out, may_err = gone_lines(ifname, chans, back, tx_gone, controller_close)
    return check_outage_run(run, want_out, want_err, may_out + list(may_out_too), may_err,
                            {c: [("gone", back)] for c in chans})


def check_link_down(run, ifname, down, others=(), accounts=None, rc="0"):
    """A long run during which ifname, under the channels in down, went down:
    a batch fails, each of their receivers fails and ends at once, the others
    end at the stop, and the run ends with the failed verdict, exit code rc
    (0; 1 with -e). stderr says why, once per call that failed, then the
    close lines (close_lines)."""
    lines, why = failed_run_lines(run, rc)
    if why:
        return why
    a, head, rest, progress, at_stop = lines
    tx_failed = [(i, int(m.group(1)), int(m.group(2), 16))
                 for i, m in enumerate(re.fullmatch(r"CAN(\d) TX failed: ID=([0-9a-f]{8})", l) for l in rest) if m]
    if len(tx_failed) != 1 or tx_failed[0][0] > at_stop or tx_failed[0][1] not in down:
        return f"expected one 'CANn TX failed' line before 'TX stopped' for a channel of {ifname}: {tx_failed}"
    if not tool_id(tx_failed[0][2]):
        return f"TX failed names ID {tx_failed[0][2]:08x}, which no frame of the tool has"
    # The batch may have been cut short in the middle (K of TxFrames sent).
    tx_line = re.compile(rf"canlib: VCI_Transmit\({tx_failed[0][1]}\): {re.escape(ifname)} is down "
                         rf"\(Network is down\): (\d+) of {a[6]} frames sent; ip link set {re.escape(ifname)} up")
    ended, why = receivers_ended(a, rest, down)
    if why:
        return why
    ends, judged = ended
    expected_stderr = [f"canlib: VCI_Receive({c}): {ifname} went down (Network is down): "
                       f"ip link set {ifname} up" for c in channels(a[2]) if c in down]
    for c in others:
        if c in ends and ends[c] < at_stop:
            return f"CAN{c} is not on {ifname} but its receiver ended before the stop"
    known = {at_stop, tx_failed[0][0]} | judged
    extra = [l for i, l in enumerate(rest) if i not in known]
    if extra:
        return f"unexpected line: {extra[0]!r}"
    why = check_progress_until_ends(progress, head, ends)
    if why:
        return why
    err, why = split_close(run, accounts)
    if why:
        return why
    tx_lines = [l for l in err if tx_line.fullmatch(l)]
    if len(tx_lines) != 1 or int(tx_line.fullmatch(tx_lines[0]).group(1)) >= a[6]:
        return f"expected one stderr line 'canlib: VCI_Transmit({tx_failed[0][1]}): {ifname} is down ...': " \
               f"{run['stderr']!r}"
    if sorted(l for l in err if l not in tx_lines) != sorted(expected_stderr):
        return f"stderr should hold the transmit line and exactly {expected_stderr!r}, holds {run['stderr']!r}"
    per_channel = {}
    for line in run["stderr"]:
        m = re.match(r"canlib: (?:VCI_\w+\((\d)\)|CAN(\d) )", line)
        if m:
            c = m.group(1) or m.group(2)
            per_channel[c] = per_channel.get(c, 0) + 1
    if max(per_channel.values(), default=0) > 3:
        return f"more than 3 stderr lines for a channel: {run['stderr']!r}"
    hooks = dict(l.split(None, 1) for l in run.get("hooks", []) if " " in l)
    try:
        run["note"] = (f"{ifname} down {float(hooks['down']) - float(hooks['tx-start']):.1f} s after the TX "
                       f"prompt, TX stopped {float(hooks['tx-stopped']) - float(hooks['down']):.1f} s later")
    except (KeyError, ValueError):
        pass
    return None


def check_init_refused(run, hint):
    """InitCAN (InitCANFD in an FD run) refuses a bitrate or a mode the interface does not have,
    with the fix on stderr."""
    why = check_exit(run)
    if why:
        return why
    a = run["args"]
    fd = getattr(a, "fd", None)
    why = compare(run["stdout"], [echo_line(a)] + ([fd_line(fd)] if fd else []) +
                  ["VCI_OpenDevice succeeded", f"VCI_InitCAN{'FD' if fd else ''}(0) failed", "VCI_CloseDevice"])
    if why:
        return why
    if len(run["stderr"]) != 1:
        return f"expected one stderr line, got {len(run['stderr'])}: {run['stderr']!r}"
    if hint not in run["stderr"][0]:
        return f"stderr line lacks {hint!r}: {run['stderr'][0]!r}"
    return None


def frame_ok(can_id, extended, data):
    """The frame rule, from its definition."""
    if not 1 <= len(data) <= 8:
        return False
    x = 0
    for b in data:
        x ^= b
    p = x | (len(data) - 1) << 8
    if extended:
        return can_id == p | p << 11 | (p & 0x7F) << 22
    return can_id == p


def check_candump(run, expected_frames):
    a = run["args"]
    why = check_passed_run(run, [a[6] * a[7]] * len(channels(a[2])))
    if why:
        return f"tool run: {why}"
    log = run.get("candump")
    if log is None:
        return "no candump log"
    n = ext = ext28 = std = 0
    for line in log:
        m = re.fullmatch(r"\(\d+\.\d+\) (\S+) ([0-9A-F]{3}|[0-9A-F]{8})#([0-9A-F]*)", line)
        if not m:
            return f"unexpected candump line {line!r}"
        can_id, extended = int(m.group(2), 16), len(m.group(2)) == 8
        data = bytes.fromhex(m.group(3))
        if not frame_ok(can_id, extended, data):
            return f"frame breaks the rule: {line!r}"
        n += 1
        if extended:
            ext += 1
            ext28 += (can_id >> 28) & 1
        else:
            std += 1
    if n != expected_frames:
        return f"candump logged {n} frames, expected {expected_frames}"
    if not std or not ext28:
        return f"frame kinds missing: {std} standard, {ext} extended, {ext28} with ID bit 28"
    run["note"] = f"{n} frames checked: {std} standard, {ext} extended ({ext28} with ID bit 28)"
    return None


FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)


def crc_bits(message, width, poly, init):
    """A CRC over the message's bits, MSB first, computed bit by bit."""
    reg, top, mask = init, 1 << (width - 1), (1 << width) - 1
    for byte in message:
        for i in range(7, -1, -1):
            feedback = bool(reg & top) ^ bool((byte >> i) & 1)
            reg = ((reg << 1) & mask) ^ (poly if feedback else 0)
    return reg


def fd_frame_ok(can_id, extended, brs, data):
    """The FD frame rule, from its definition: H = DLC << 1 | BRS; from 12
    bytes on the last two hold the CRC-16 (x^16 + x^12 + x^5 + 1, from
    0xFFFF) of H and the data before them, high byte first; P = CRC-7
    (x^7 + x^3 + 1, from 0) of H and all data | (DLC ^ 8) << 7; a standard ID
    is P, an extended one P | P << 11 | (P & 0x7F) << 22."""
    if len(data) == 0 or len(data) not in FD_LENGTHS:
        return False
    dlc = FD_LENGTHS.index(len(data))
    h = bytes([dlc << 1 | brs])
    if len(data) >= 12 and crc_bits(h + data[:-2], 16, 0x1021, 0xFFFF) != (data[-2] << 8 | data[-1]):
        return False
    p = crc_bits(h + data, 7, 0x09, 0) | (dlc ^ 8) << 7
    want = p | p << 11 | (p & 0x7F) << 22 if extended else p
    return (can_id & (0x1FFFFFFF if extended else 0x7FF)) == want


def check_candump_fd(run):
    """A paced FD run (the mix) that candump logged: the run passes, and every
    frame in the log obeys its kind's rule, both kinds and BRS there."""
    a = run["args"]
    why = check_passed_run(run, [a[6] * a[7]] * len(channels(a[2])))
    if why:
        return f"tool run: {why}"
    log = run.get("candump")
    if log is None:
        return "no candump log"
    fd = classic = brs = 0
    for line in log:
        m = re.fullmatch(r"\(\d+\.\d+\) (\S+) ([0-9A-F]{3}|[0-9A-F]{8})(#|##([0-9A-F]))([0-9A-F]*)", line)
        if not m:
            return f"unexpected candump line {line!r}"
        can_id, extended = int(m.group(2), 16), len(m.group(2)) == 8
        data = bytes.fromhex(m.group(5))
        if m.group(3) == "#":
            ok = frame_ok(can_id, extended, data)
            classic += 1
        else:
            flags = int(m.group(4), 16)
            ok = fd_frame_ok(can_id, extended, flags & 1, data)
            fd += 1
            brs += flags & 1
        if not ok:
            return f"frame breaks the rule of its kind: {line!r}"
    expected = 2 * a[6] * a[7]
    if fd + classic != expected:
        return f"candump logged {fd + classic} frames, expected {expected}"
    if not fd or not classic or brs != fd:
        return f"frame kinds missing: {fd} FD ({brs} with BRS), {classic} classic"
    run["note"] = f"{fd + classic} frames checked: {fd} FD with BRS, {classic} classic"
    return None


GTEST_RESULT = re.compile(r"^\[ +(OK|SKIPPED|FAILED) +\] (\S+) \(\d+ ms\)$")
# Tests a GoogleTest run must have run, by name: (what they are, which).
TRAFFIC_TESTS = ("traffic tests", lambda n: n.startswith("SocketcanLive."))
SOCKETCAN_ROWS = ("SocketCAN rows", lambda n: n.startswith("Backends/Contract.") and n.endswith("/SocketCAN"))
SOCKETCAN_FD_ROWS = ("SocketCAN FD rows",
                     lambda n: n.startswith("Backends/FdContract.") and n.endswith("/SocketCAN"))
FD_TESTS = ("FD traffic tests", lambda n: n.startswith("SocketcanLiveFd."))


def gtest_results(lines):
    """(names started, {name: OK|SKIPPED|FAILED}) from a GoogleTest stdout."""
    started, results = [], {}
    for line in lines:
        if line.startswith("[ RUN      ] "):
            started.append(line[len("[ RUN      ] "):])
            continue
        m = GTEST_RESULT.match(line)
        if m and m.group(2) not in results:
            results[m.group(2)] = m.group(1)
    return started, results


def check_gtest(run, must_run=TRAFFIC_TESTS, may_skip=()):
    """A GoogleTest binary on a live interface: exit 0, every test passed,
    some of must_run among them, none skipped but those in may_skip (tests
    that skip themselves on this kind of interface)."""
    started, results = gtest_results(run["stdout"])
    bad = [f"{n} {r}" for n, r in results.items() if r != "OK" and not (r == "SKIPPED" and n in may_skip)]
    unfinished = [n for n in started if n not in results]
    rc = run.get("rc", ["?"])[0]
    if rc != "0":
        return f"exit code {rc}" + (f"; not passed: {', '.join(bad + unfinished)}" if bad or unfinished else "")
    if unfinished:
        return f"started but no result: {', '.join(unfinished)}"
    if bad:
        return f"not passed: {', '.join(bad)}"
    what, wanted = must_run
    ran = [n for n, r in results.items() if wanted(n) and r == "OK"]
    skipped = [n for n, r in results.items() if r == "SKIPPED"]
    passed = len(results) - len(skipped)
    if not ran:
        return f"none of the {what} ran"
    if f"[  PASSED  ] {passed} tests." not in run["stdout"]:
        return f"no '[  PASSED  ] {passed} tests.' line"
    run["note"] = f"{passed} tests passed, {len(ran)} of them {what}"
    if skipped:
        run["note"] += f"; skipped as expected on this interface: {', '.join(skipped)}"
    return None


def check_conformance(run, must_run=SOCKETCAN_ROWS, prefixes=("Backends/Contract.", "Backends/FdContract.")):
    """conformance_test on a live interface: check_gtest with the SocketCAN
    rows, and every case of the contract (classic and FD, as the run has
    them) run on both backends."""
    why = check_gtest(run, must_run)
    if why:
        return why
    _, results = gtest_results(run["stdout"])
    rows = {}
    for name in results:
        if name.startswith(prefixes):
            case, backend = name.rsplit("/", 1)
            rows.setdefault(case, set()).add(backend)
    partial = [f"{case} ({', '.join(sorted(b))} only)" for case, b in rows.items() if b != {"SimulatedCard", "SocketCAN"}]
    if partial:
        return f"contract cases not run on both backends: {', '.join(partial)}"
    run["note"] += f"; {len(rows)} contract cases on both backends"
    return None


def check_failed_reception(run, failed, err_lines, accounts=None):
    """A run whose receivers in failed each had a receive call fail: each
    says so once and ends at once, no batch fails, and the run ends with the
    failed verdict, exit code 0. stderr holds exactly err_lines (in any
    order), then the close lines (close_lines)."""
    lines, why = failed_run_lines(run)
    if why:
        return why
    a, head, rest, progress, at_stop = lines
    ended, why = receivers_ended(a, rest, failed)
    if why:
        return why
    ends, judged = ended
    extra = [l for i, l in enumerate(rest) if i not in judged | {at_stop}]
    if extra:
        return f"unexpected line: {extra[0]!r}"
    why = check_progress_until_ends(progress, head, ends)
    if why:
        return why
    err, why = split_close(run, accounts)
    if why:
        return why
    if sorted(err) != sorted(err_lines):
        return f"stderr should hold exactly {err_lines!r} before the close lines, holds {err!r}"
    return None


def hooks_sent(run, frames):
    """None when the run's hooks say each of the frames was sent, in order,
    and nothing else; else why not."""
    hooks = run.get("hooks", [])
    if hooks != [f"sent {f}" for f in frames]:
        return f"the hooks should say 'sent <frame>' for each of {list(frames)!r}, say {hooks!r}"
    return None


# The error frames the foreign boot sends on vcan0 while the tool runs, as
# linux/can/error.h defines them (class bits in the ID; data[1] the controller
# problem, data[2] the protocol error type, data[3] its location), and the
# classes each must be counted in.
ERROR_FRAMES = [
    ("20000088#0000040000000000", ["stuff"]),             # protocol violation + bus error: stuff
    ("20000088#0000040000000000", ["stuff"]),
    ("20000088#0000020000000000", ["form"]),
    ("20000088#0000100000000000", ["bit"]),               # sent recessive, read dominant
    ("20000088#0000000800000000", ["CRC"]),               # no type, in the CRC sequence
    ("20000088#0000041800000000", ["stuff", "CRC"]),      # stuff error in the CRC delimiter
    ("20000020#0000000000000000", ["ACK"]),               # CAN_ERR_ACK
    ("20000088#0000801900000000", ["ACK"]),               # an SJA1000's: no type, on transmit, ACK slot
    ("20000002#0500000000000000", ["lost arbitration"]),  # in bit 5
    ("20000004#0004000000000000", ["controller"]),        # receive error-warning
    ("20000040#0000000000000000", ["bus-off"]),
    ("20000100#0000000000000000", ["restarted"]),
    ("20000080#0000000000000000", ["other"]),             # a bus error of no type
    ("20000001#0000000000000000", ["TX timeout"]),
    ("20000010#0000000004000000", ["transceiver"]),       # CAN_H shorted to the supply
    ("20000200#0000000000000800", ["other"]),             # the error counters alone (tx 8)
    ("20000088#0000000002000000", ["other"]),             # a bus error in ID bits 28-21, no type
    ("20000008#0000200000000000", ["other"]),             # an overload frame
]
# The order of the classes in the close line.
ERROR_CLASSES = ["ACK", "stuff", "form", "bit", "CRC", "lost arbitration", "controller", "bus-off", "restarted",
                 "TX timeout", "transceiver", "other"]
OVERRUN_FRAME = "20000004#0001000000000000"  # controller problem: receive overflow


def error_frames_seen(frames):
    """The close line's "error frames seen" text for these error frames."""
    counts = {}
    for _, classes in frames:
        for cls in classes:
            counts[cls] = counts.get(cls, 0) + 1
    return ", ".join(f"{counts[c]} {c}" for c in ERROR_CLASSES if c in counts) or "none"


def check_error_frames(run):
    """Error frames from cansend never reach the tool, which passes exactly;
    each channel's close line counts them by class."""
    why = hooks_sent(run, [f for f, _ in ERROR_FRAMES])
    if why:
        return why
    seen = virtual_account(error_frames_seen(ERROR_FRAMES))
    why = check_passed_run(run, [1000, 1000], accounts={0: seen, 1: seen})
    if why is None:
        run["note"] = f"{len(ERROR_FRAMES)} error frames: {error_frames_seen(ERROR_FRAMES)}"
    return why


def check_overrun_frame(run):
    """An error frame telling of a receive overrun fails the next receive
    call of every channel that got it."""
    why = hooks_sent(run, [OVERRUN_FRAME])
    if why:
        return why
    seen = virtual_account("1 controller")
    return check_failed_reception(
        run, {0, 1}, [f"canlib: VCI_Receive({c}): 1 receive overruns in the controller of vcan0: frames lost"
                      for c in (0, 1)], accounts={0: seen, 1: seen})


ONE_SHOT_NOTE = ("canlib: VCI_Transmit({c}): {i} retransmits after errors (one-shot off): single frames go "
                 "as normal ones; for no retransmission: ip link set {i} down && ip link set {i} type can "
                 "one-shot on && ip link set {i} up")


def check_single_frames(run, one_shot):
    """Single frames (TxType 1) on the two emulated cards pass; with one-shot
    mode off (as ip's "can <...> state" lines in the hooks show) each channel
    says once that its controller retransmits. One-shot mode is turned on
    with bus-error reporting, so the accounts then leave out that it is off."""
    modes = [m.group(1) or "" for m in (re.fullmatch(r"\s*can (?:<([^>]*)> )?state .*", l)
                                        for l in run.get("hooks", [])) if m]
    has = ["ONE-SHOT" in m.split(",") for m in modes]
    if has != [one_shot, one_shot]:
        return f"can0 and can1 should both be in one-shot mode {'on' if one_shot else 'off'}: {modes!r}"
    notes = [] if one_shot else [ONE_SHOT_NOTE.format(c=c, i=f"can{c}") for c in (0, 1)]
    if one_shot and not all("BERR-REPORTING" in m.split(",") for m in modes):
        return f"can0 and can1 should both report bus errors (BERR-REPORTING): {modes!r}"
    account = controller_account(berr_reporting=one_shot)
    return check_passed_run(run, [1000, 1000], accounts={0: account, 1: account}, notes=notes)


FOREIGN_BAD = ("bad frame ID=0x00000127 Extended=0 Length=2 Data=12 34, 127#1234: "
               "XOR of the data is 0x26, ID bits 0-7 are 0x27")
FLOOD_TEST = "SocketcanLive.UnreadChannelReportsItsDropsOnce"
# The library's test setting CANTEST_SOCKETCAN_TEST_DEAF=1 says at start that
# channel 1 hears nothing.
DEAF_NOTE = ("canlib: VCI_StartCAN(1): CANTEST_SOCKETCAN_TEST_DEAF=1: the socket on {i} passes no frame "
             "(a test setting)")


DEAF_LOST = re.compile(r"CAN1: 0 of 1000 frames from CAN0 received, 1000 lost \(first: frame 1 of CAN0, "
                       r"ID=0x[0-9a-f]{8}, [0-9A-F]{3,8}#[0-9A-F]*\)$")


def check_deaf(run, ifname):
    """Channel 1 deaf, TxType 0, 1000 frames a channel: channel 0 gets channel
    1's frames, channel 1 none, and the verdict names the deaf receiver and,
    as channel 0 heard it (they share the bus), its losses of channel 0's
    frames."""
    return check_count_alarm(run, [1000, 0], ["CAN1: no frame received from any sender (1000 sent on CAN0)",
                                              matcher(DEAF_LOST, "CAN1: 0 of 1000 frames from CAN0 received, "
                                                      "1000 lost (first: frame 1 of CAN0, ...)")],
                             notes=[DEAF_NOTE.format(i=ifname)])

# Every run the boots make: id -> (scenario, judge).
# The far-side modes (vm/guest/peer.sh): the tool as canfdtest's host or as
# its device under test.
TOTALS = re.compile(r"^ \*{5} (\d+) frames/channel transferred, \d+ seconds elapsed \*{5}$")
PERFORMANCE = re.compile(r"^        performance: \d+ frames/channel/second$")
BUS_LOAD = re.compile(r"^        bus load: CAN[0-3] \d+\.\d%(, CAN[0-3] \d+\.\d%)*$")
ROUND_TRIP = re.compile(r"^        round trip: min [0-9.]+ ms, median [0-9.]+ ms, p99 [0-9.]+ ms, "
                        r"max [0-9.]+ ms$")
NO_ECHO = 'CAN0: no echo from the far side: run "canfdtest <interface>" on the device under test'


def peer_setting(run):
    words = run["command"][0].split()
    found = [w.split("=", 1)[1] for w in words if w.startswith("CANTEST_PEER=")]
    return found[0] if found else ""


def peer_line(setting):
    items = setting.split(",")
    kv = dict(i.split("=", 1) for i in items[1:])
    return (f"peer: {items[0]}, ping=0x{int(kv.get('ping', '0x77'), 0):03x}, "
            f"pong=0x{int(kv.get('pong', '0x78'), 0):03x}, len={kv.get('len', '8')}, ext=0")


def peer_head(run):
    a = run["args"]
    fd = getattr(a, "fd", None)
    lines = bring_up_lines(a)
    lines.insert(2 if fd else 1, peer_line(peer_setting(run)))
    return lines + probe_matchers(a) + [prompt_line(a)]


def matcher(regex, text):
    def m(line):
        return regex.match(line) is not None
    m.text = text
    return m


def peer_checked(run, rc, tail, accounts=None):
    """None when the run exited rc (by the verdict) and its stdout, progress
    and the performance and bus load lines left out, is the head then tail;
    else why."""
    got = run.get("rc", ["?"])[0]
    if got != str(rc):
        return f"exit code {got}, expected {rc} (the verdict)"
    rest, _ = split_progress(run["stdout"])
    rest = [l for l in rest if not PERFORMANCE.match(l) and not BUS_LOAD.match(l)]
    why = compare(rest, peer_head(run) + tail)
    if why:
        return why
    err, why = split_close(run, accounts)
    if why:
        return why
    if err:
        return f"stderr should hold the close lines alone, holds {err!r}"
    return None


def check_peer_host(run, frames, received, accounts=None):
    why = peer_checked(run, 0, [
        "TX stopped, <ENTER> to terminate RX-threads...",
        f"CAN0 RX thread terminated, {received} frames received & verified: no error", "",
        matcher(re.compile(rf"^ \*{{5}} {frames} frames/channel transferred, \d+ seconds elapsed \*{{5}}$"),
                f" ***** {frames} frames/channel transferred, ... *****"),
        matcher(ROUND_TRIP, "        round trip: min ... ms, median ... ms, p99 ... ms, max ... ms"),
        "VCI_CloseDevice"], accounts)
    if why is None:
        note = [l.strip() for l in run["stdout"]
                if PERFORMANCE.match(l) or BUS_LOAD.match(l) or ROUND_TRIP.match(l)]
        g = [l for l in run.get("canfdtest", []) if l.startswith("canfdtest -g")]
        run["note"] = "; ".join(g + note)
    return why


def check_peer_bench(run):
    g = run.get("canfdtest", [])
    if "Test messages sent and received: 10000" not in g or not any("rc=0" in l for l in g):
        return f"canfdtest -g should pass 10000 frames: {g!r}"
    return check_peer_host(run, 10000, 20000)


def check_peer_silent(run):
    return peer_checked(run, 1, [
        NO_ECHO, "TX stopped, <ENTER> to terminate RX-threads...",
        "CAN0 RX thread terminated, 0 frames received & verified: error(s) detected",
        "error(s) detected, test failed", "VCI_CloseDevice"])


def check_peer_echo(run, n, accounts=None):
    """canfdtest -g -l n stops after its n-th echo with up to 49 more of its
    frames (its 50 in flight) on their way: the tool echoes those too."""
    hooks = run.get("hooks", [])
    if f"Test messages sent and received: {n}" not in hooks or "canfdtest rc=0" not in hooks:
        return f"canfdtest -g should say all {n} came back and exit 0: {hooks!r}"
    rest, _ = split_progress(run["stdout"])
    got = [int(m.group(1)) for m in map(re.compile(r"^CAN0: (\d+) frames echoed, none").match, rest) if m]
    k = got[0] if got else n
    if not n <= k < n + 50:
        return f"{k} frames echoed: expected {n} to {n + 49}"
    return peer_checked(run, 0, [
        "TX stopped, <ENTER> to terminate RX-threads...",
        f"CAN0 RX thread terminated, {k} frames received & verified: no error",
        f"CAN0: {k} frames echoed, none broke the pattern", "",
        matcher(re.compile(rf"^ \*{{5}} {k} frames/channel transferred, \d+ seconds elapsed \*{{5}}$"),
                f" ***** {k} frames/channel transferred, ... *****"),
        "VCI_CloseDevice"], accounts)


def check_peer_fd(run):
    hooks = run.get("hooks", [])
    if "CAN0: 1000 frames echoed, none broke the pattern" not in hooks or "echo rc=0" not in hooks:
        return f"the FD echo should have echoed all 1000 and passed: {hooks!r}"
    return check_peer_host(run, 1000, 1000)



# The far side misbehaving (vm/guest/peer-dut.sh): vm/peer/dut.c as the
# device under test or the host, faults at given frames. Each run's hooks
# hold dut's own account of what it did; the tool's lines must name it.
def check_far_account(run, want):
    """None when the hooks hold every line of want (dut's or canfdtest's
    account), else why."""
    hooks = run.get("hooks", [])
    missing = [w for w in want if w not in hooks]
    return f"the far side's account should hold {missing!r}, holds {hooks!r}" if missing else None


def far_accounts(run):
    """The close line of the run's channel 0: a clean controller's on an
    emulated SJA1000 card (can0 to can8 in the peer boot), none on vxcan."""
    words = run["command"][0].split()
    name = words[0].split("=", 1)[1] if words and words[0].startswith("CANTEST_SOCKETCAN=") else ""
    return {0: CLEAN_ACCOUNT if re.fullmatch(r"can\d", name) else None}


def check_far_failed(run, account, received, lines):
    """A run that fails by the verdict (exit status 1): after its head the
    termination line (received frames, the far side's faults seen), the
    lines given and the failed verdict; its stderr holds the close line
    alone."""
    return check_far_account(run, account) or peer_checked(run, 1, [
        "TX stopped, <ENTER> to terminate RX-threads...",
        f"CAN0 RX thread terminated, {received} frames received & verified: error(s) detected"] + lines +
        ["error(s) detected, test failed", "VCI_CloseDevice"], far_accounts(run))


# The frames of canfdtest's protocol, by the host's frame number k (from 1):
# its counter is k - 1 modulo 256, byte i of the ping counter + i, of the
# echo one more.
def ping_hex(k, n=8):
    return "".join(f"{(k - 1 + i) & 0xFF:02X}" for i in range(n))


def echo_hex(k, n=8):
    return "".join(f"{(k + i) & 0xFF:02X}" for i in range(n))


def sent(k):
    return f"frame {k}: sent 077#{ping_hex(k)}"


def flipped_last(hex_text):
    return hex_text[:-2] + f"{int(hex_text[-2:], 16) ^ 0x80:02X}"


# dut's faults against the tool's host, 1000 frames (50 x 20): run -> (what
# dut says it did, frames the host received, what the tool must say).
DUT_HOST_FAULTS = {
    "lose": (["dut: 1000 pings received, 800 echoes sent", "dut: frames 300 to 499 got no echo (200)"], 800,
             [f"CAN0: 800 of 1000 echoes received, 200 lost (first: {sent(300)}, no echo came back)"]),
    "dup": (["dut: 1000 pings received, 1001 echoes sent", "dut: frame 510 echoed twice"], 1001,
            [f"CAN0: 1 echo duplicated (first: {sent(510)}, came back 078#{echo_hex(510)} twice)"]),
    "swap": (["dut: 1000 pings received, 1000 echoes sent", "dut: frame 610 echoed after frame 611"], 1000,
             [f"CAN0: 1 echo out of order (first: {sent(610)}, came back 078#{echo_hex(610)} after a later "
              "frame's echo)"]),
    "corrupt": (["dut: 1000 pings received, 1000 echoes sent", "dut: frame 710 echoed with its last byte flipped"],
                1000, [f"CAN0: 1 echo wrong (first: {sent(710)}, came back 078#{flipped_last(echo_hex(710))})"]),
    "short": (["dut: 1000 pings received, 1000 echoes sent", "dut: frame 760 echoed one length short"], 1000,
              [f"CAN0: 1 echo wrong (first: {sent(760)}, came back 078#{echo_hex(760, 7)})"]),
    "wrongid": (["dut: 1000 pings received, 1000 echoes sent", "dut: frame 810 echoed with ID + 2"], 1000,
                [f"CAN0: 1 echo wrong (first: {sent(810)}, came back 079#{echo_hex(810)})"]),
    "zero": (["dut: 1000 pings received, 1000 echoes sent", "dut: frame 860 echoed with no data"], 1000,
             [f"CAN0: 1 echo wrong (first: {sent(860)}, came back 078# where its echo was due)"]),
    "stop": (["dut: 1000 pings received, 900 echoes sent", "dut: no echo after frame 900 (100 frames unanswered)"],
             900, [f"CAN0: 900 of 1000 echoes received, 100 lost (first: {sent(901)}, no echo came back)"]),
}
# dut as the host of the tool's echo, 600 frames.
DUT_ECHO_FAULTS = {
    "skip": (["dut host: 599 pings sent, 599 echoes received", "dut host: frame 300 not sent", "dut rc=0"], 599,
             ["CAN0: 599 frames echoed, none broke the pattern",
              f"CAN0: 599 of 600 pings received, 1 lost (first: frame 300, 077#{ping_hex(300)}, not received)"]),
    "repeat": (["dut host: 650 pings sent, 650 echoes received", "dut host: frames 50 to 99 sent twice",
                "dut rc=0"], 650,
               ["CAN0: 650 frames echoed, none broke the pattern",
                f"CAN0: 50 pings duplicated (first: frame 50, 077#{ping_hex(50)}, received twice)"]),
}
# The same with FD frames of 64 bytes: the echo of frame 760 is 48 bytes; the
# host skips frame 300.
DUT_FD_SHORT = (["dut: 1000 pings received, 1000 echoes sent", "dut: frame 760 echoed one length short"], 1000,
                [f"CAN0: 1 echo wrong (first: frame 760: sent 077##1{ping_hex(760, 64)}, came back "
                 f"078##1{echo_hex(760, 48)})"])
DUT_FD_SKIP = (["dut host: 599 pings sent, 599 echoes received", "dut host: frame 300 not sent", "dut rc=0"], 599,
               ["CAN0: 599 frames echoed, none broke the pattern",
                f"CAN0: 599 of 600 pings received, 1 lost (first: frame 300, 077##1{ping_hex(300, 64)}, not "
                "received)"])
# A third node: 50 frames of ID 0x78 (data counting up, 00 first) during a
# host run against canfdtest, which echoes them too (ID 0x79): 100 foreign
# frames.
THIRD_LINES = (["cangen rc=0"], 1100, ["CAN0: 100 foreign frames received, neither a ping nor an echo of this run "
                                       "(first: 078#0000000000000000)"])


def check_fdt_dut(run):
    return check_peer_host(run, 1000, 1000)


def check_fdt_host(run):
    return check_peer_echo(run, 500)


# The kernel's slcan driver (the controller boot): a real can-dev driver the
# adapter (slcan_bus) drives into any state. It tells no error counters over
# netlink; the error frames of its state reports carry them, but its bus-off
# report's do not. It has no berr-reporting mode (it reports bus errors as
# the adapter tells them), so its account never says reporting is off. Its
# interfaces are can0 and can1.
def slcan_account(state="error-active", was="error-active", counters="unknown", passive=0, bus_off=0,
                  frames="none"):
    """A slcan channel's close line, after "canlib: CANn (if): "."""
    return (f"{state} at close (was {was}), tx/rx error counters {counters}; during the test: 0 bus errors, "
            f"0 arbitration lost, 0 error-warning, {passive} error-passive, "
            f"{bus_off} bus-off, 0 restarts, 0 controller overruns; error frames seen: {frames}")


SLCAN_CLEAN = {0: slcan_account(), 1: slcan_account()}


def slcan_close(c, account):
    """A close line as a regex, for check_outage_run."""
    return re.escape(f"canlib: CAN{c} (can{c}): {account}")


def check_report_channels(run, want):
    """The report's channel fields: want is channel -> {field: value} of its
    "controller" object, "outages" a list of (cause, ended) and
    "error_frames" the classes' counts."""
    try:
        report = json.loads("\n".join(run.get("report", [])))
    except ValueError as e:
        return f"the report is no JSON: {e}"
    chans = {ch["channel"]: ch for ch in report.get("channels", [])}
    for c, fields in want.items():
        ch = chans.get(c)
        if ch is None:
            return f"the report has no channel {c}"
        for key, value in fields.items():
            if key == "outages":
                got = [(o["cause"], o["end_s"] is not None) for o in ch["outages"] or []]
                if any(not isinstance(o.get("start_s"), (int, float)) or not isinstance(o.get("sent_before"), int)
                       for o in ch["outages"] or []):
                    return f"the report's outages of CAN{c} lack a start or a frame count: {ch['outages']!r}"
            elif key == "error_frames":
                got = ch["error_frames"]
            else:
                got = (ch["controller"] or {}).get(key, "absent")
            if got != value:
                return f"the report's CAN{c} {key} is {got!r}, expected {value!r}"
    return None


def check_stamps(run, clocks=("software", "software")):
    """Every frame a receiver matched has its sender's transmit stamp, one to
    one (stamped = received, none without), from the kernel's software
    clock on both sides, and no latency below zero."""
    try:
        report = json.loads("\n".join(run.get("report", [])))
    except ValueError as e:
        return f"the report is no JSON: {e}"
    seen = 0
    for ch in report.get("channels", []):
        for s in ch.get("senders") or []:
            if not s["received"]:
                continue
            lat = s.get("latency_ms")
            where = f"CAN{ch['channel']} from CAN{s['sender']}"
            if lat is None:
                return f"{where}: no latency_ms in the report"
            got = (lat["tx_clock"], lat["rx_clock"])
            if got != tuple(clocks):
                return f"{where}: stamps from the clocks {got!r}, expected {tuple(clocks)!r}"
            if lat["stamped"] != s["received"] or lat["unstamped"] != 0:
                return (f"{where}: {lat['stamped']} of {s['received']} frames stamped, "
                        f"{lat['unstamped']} without a stamp")
            if lat["below_zero"] != 0 or lat["min"] < 0:
                return f"{where}: {lat['below_zero']} latencies below zero, the lowest {lat['min']} ms"
            seen += 1
    return None if seen else "no sender's frames in the report"


def check_slcan_passed(run, counts, accounts, report):
    return check_passed_run(run, counts, accounts=accounts) or check_report_channels(run, report)


def check_slcan_bus_off(run):
    """can0 bus-off mid-run, never restarted: its batch stops at once with the
    frames handed on so far, the run winds down and fails (exit status 1)."""
    want_out = [r"CAN0 TX failed: ID=[0-9a-f]{8}", rf"CAN0: bus-off {T} s into the traffic, not restarted"]
    may_out = [r"CAN1: \d+ of \d+ frames from CAN0 received, \d+ lost(, \d+ of them)? to its bus-off "
               r"\(first: .*\)"]
    want_err = [rf"canlib: VCI_Transmit\(0\): can0 went bus-off {T} s after the channel started, tx/rx error "
                r"counters unknown: \d+ of 10 frames sent, the channel sends nothing more; restart it with ip "
                r"link set can0 type can restart, or have it restart itself: ip link set can0 down && ip link set "
                r"can0 type can restart-ms 100 && ip link set can0 up",
                slcan_close(0, slcan_account("bus-off", bus_off=1, frames="1 bus-off")),
                slcan_close(1, slcan_account())]
    # Met after the call's last send, the bus-off fails the next call.
    may_err = [r"canlib: VCI_Transmit\(0\): can0 is still bus-off: 0 of 10 frames sent; restart it with ip link "
               r"set can0 type can restart, or have it restart itself: ip link set can0 down && ip link set can0 "
               r"type can restart-ms 100 && ip link set can0 up"]
    why = check_outage_run(run, want_out, want_err, may_out, may_err, {0: [("bus-off", False)]})
    return why or check_report_channels(run, {
        0: {"state": "bus-off", "tx_error_counter": None, "rx_error_counter": None, "bus_off": 1},
        1: {"state": "error-active", "tx_error_counter": None, "outages": []}})


def check_slcan_gone(run, back):
    """can0 removed mid-run (its pty given back to N_TTY), and with back a new
    can0 up again a second after it was gone."""
    close = [slcan_close(0, slcan_account("gone" if not back else "error-active")), slcan_close(1, slcan_account())]
    why = check_gone(run, "can0", [0], back, None if back else 0, controller_close=close)
    return why or check_report_channels(run, {
        0: {"state": "error-active" if back else "gone", "tx_error_counter": None},
        1: {"state": "error-active", "outages": []}})


def check_slcan_stall(run):
    """Nobody reads can0's adapter: its queue fills and the batch fails with
    the stall line; no outage (the controller stays error-active)."""
    want_out = [r"CAN0 TX failed: ID=[0-9a-f]{8}"]
    want_err = [r"canlib: VCI_Transmit\(0\): no frame left can0 for 1 s \(No buffer space available\): \d of 10 "
                r"frames sent; is another node on the bus to acknowledge\? \(ip -details -statistics link show "
                r"can0\)", slcan_close(0, slcan_account()), slcan_close(1, slcan_account())]
    return check_outage_run(run, want_out, want_err, (), (), {}) or check_report_channels(run, {
        0: {"state": "error-active", "tx_error_counter": None, "outages": []}})


RUNS = {
    "sim-usage": ("0 simulated card in the guest", lambda r: check_passed_run(r, [20000, 20000])),
    "pair-echo": ("1 one vcan, TxType 2", lambda r: check_passed_run(r, [20000, 20000])),
    "pair-noecho": ("1 one vcan, TxType 0, every frame's transmit stamp",
                    lambda r: check_passed_run(r, [10000, 10000]) or check_stamps(r)),
    "pair-deaf": ("1 one vcan, channel 1 deaf", lambda r: check_deaf(r, "vcan0")),
    "pair-gtest": ("1 one vcan, socketcan_test on vcan0, FD on vcan0, vcan1 classic (MTU 16)",
                   lambda r: check_gtest(r, FD_TESTS) or check_gtest(r)),
    "pair-conformance": ("1 one vcan, conformance_test on vcan0, FD rows too",
                         lambda r: check_gtest(r, SOCKETCAN_FD_ROWS) or check_conformance(r)),
    "candump-paced": ("2 candump peer", lambda r: check_candump(r, 2 * 10 * 200)),
    "foreign-valid": ("3 cansend, frame obeys the rule",
                      lambda r: check_count_alarm(r, [1001, 1001], [
                          "CAN0: 1 frames received that this test did not send",
                          "CAN1: 1 frames received that this test did not send",
                      ])),
    "foreign-invalid": ("3 cansend, frame breaks the rule",
                        lambda r: check_failed_verify(r, [f"cantest: CAN0: {FOREIGN_BAD}",
                                                          f"cantest: CAN1: {FOREIGN_BAD}"])),
    "foreign-cangen": ("3 cangen random traffic", check_failed_verify),
    "foreign-cangen-valid": ("3 cangen, as many frames obeying the rule as each channel sends",
                             lambda r: check_count_alarm(r, [2000, 2000], [
                                 "CAN0: 1000 frames received that this test did not send",
                                 "CAN1: 1000 frames received that this test did not send",
                             ])),
    "foreign-xl": ("3 CAN XL frames from another node during a classic run (vcan2, MTU 2060)",
                   lambda r: check_outage_run(
                       r, [f"CAN{c}: 50 CAN XL frames received that this test did not send" for c in (0, 1)],
                       [f"canlib: CAN{c} \\(vcan2\\): 50 CAN XL frames received, which this test did not send"
                        for c in (0, 1)])),
    "foreign-xl-fd": ("3 CAN XL frames during an FD run (vcan2, MTU 2060)",
                      lambda r: check_outage_run(
                          r, [f"CAN{c}: 20 CAN XL frames received that this test did not send" for c in (0, 1)],
                          [f"canlib: CAN{c} \\(vcan2\\): 20 CAN XL frames received, which this test did not "
                           "send" for c in (0, 1)])),
    "foreign-fd": ("3 cansend, an FD frame during a classic run",
                   lambda r: check_passed_run(r, [1000, 1000], notes=[
                       f"canlib: CAN{c}: 1 CAN FD frames arrived for VCI_Receive, which takes classic frames "
                       "only: not handed over (VCI_ReceiveFD takes both kinds)" for c in (0, 1)])),
    "foreign-error-frames": ("3 cansend error frames of every class", check_error_frames),
    "foreign-overrun": ("3 cansend error frame: receive overrun in the controller", check_overrun_frame),
    "sja-usage": ("4 two SJA1000 cards, usage example, every frame's transmit stamp",
                  lambda r: check_passed_run(r, [20000, 20000]) or check_stamps(r)),
    "sja-deaf": ("4 two SJA1000 cards, channel 1 deaf while its controller acknowledges",
                 lambda r: check_deaf(r, "can1")),
    "sja-125k": ("4 two SJA1000 cards, 125 kbit/s asked at 1 Mbit/s",
                 lambda r: check_init_refused(r, "ip link set can0 type can bitrate 125000")),
    "sja-flat": ("4 two SJA1000 cards, txqueuelen 10 flat out",
                 lambda r: check_passed_run(r, [20000, 20000])),
    "sja-conformance": ("4 two SJA1000 cards, conformance_test (classic rows) on can0",
                        lambda r: check_conformance(r, prefixes=("Backends/Contract.",))),
    "sja-single-retransmit": ("4 two SJA1000 cards, TxType 1 with one-shot off",
                              lambda r: check_single_frames(r, False)),
    "sja-single-one-shot": ("4 two SJA1000 cards, TxType 1 with one-shot on",
                            lambda r: check_single_frames(r, True)),
    "sja-gtest": ("4 two SJA1000 cards, socketcan_test traffic tests on can0",
                  lambda r: check_gtest(r, may_skip={FLOOD_TEST})),
    "stdin-closed": ("5 standard input closed", lambda r: check_stdin_run(r, [200, 200], "closed")),
    "stdin-zero": ("5 endless input without a newline", lambda r: check_stdin_run(r, [200, 200], "/dev/zero")),
    "down-vcan": ("6 vcan0 goes down mid-run", lambda r: check_link_down(r, "vcan0", {0, 1})),
    "gone-vcan-back": ("6 vcan0 deleted mid-run and added again", lambda r: check_gone(r, "vcan0", [0, 1], True)),
    "gone-vcan": ("6 vcan0 deleted mid-run for good", lambda r: check_gone(r, "vcan0", [0, 1], False, 0)),
    "gone-sja-back": ("6 SJA1000 card of can0 removed mid-run and found again by a PCI rescan",
                      lambda r: check_sja_gone(r, True)),
    "gone-sja": ("6 SJA1000 card of can0 removed mid-run for good", lambda r: check_sja_gone(r, False)),
    "down-sja": ("6 SJA1000 can0 goes down mid-run, can1 stays up",
                 lambda r: check_link_down(r, "can0", {0}, others={1},
                                           # The SJA1000 driver gives no counters while down.
                                           accounts={0: controller_account("stopped", counters="unknown")})),
    "flat-single": ("7 one vcan, TxType 1 flat out", lambda r: check_passed_run(r, [20000, 20000])),
    "flat-single-self": ("7 one vcan, TxType 3 flat out", lambda r: check_passed_run(r, [10000, 10000])),
    "flat-no-wait": ("7 one vcan, TxType 4 flat out", lambda r: check_passed_run(r, [20000, 20000])),
    "flat-sja-batch": ("7 two SJA1000 cards, 1000-frame batches flat out",
                       lambda r: check_passed_run(r, [20000, 20000])),
    "flat-sja-no-wait": ("7 two SJA1000 cards, TxType 4 flat out",
                         lambda r: check_passed_run(r, [20000, 20000])),
    "fd-vcan-self": ("9 vcan FD, TxType 2, 500k/2M", lambda r: check_passed_run(r, [2000, 2000])),
    "fd-vcan-normal": ("9 vcan FD, TxType 0, 1M/8M", lambda r: check_passed_run(r, [1000, 1000])),
    "fd-vcan-no-brs": ("9 vcan FD, TxType 0, no BRS", lambda r: check_passed_run(r, [1000, 1000])),
    "fd-vcan-mix": ("9 vcan FD, TxType 2, classic and FD mixed", lambda r: check_passed_run(r, [2000, 2000])),
    "fd-vcan-one": ("9 vcan FD, one channel, TxType 2", lambda r: check_passed_run(r, [1000])),
    "fd-vcan-cangen": ("9 vcan FD, cangen -f -b random FD traffic", check_failed_verify),
    "fd-candump": ("9 vcan FD, candump of a paced mixed run checked by both rules", check_candump_fd),
    "fd-vcan-classic": ("9 vcan1 classic (MTU 16) asked for FD",
                        lambda r: check_init_refused(r, "vcan1 is not CAN FD capable (MTU 16): ip link set vcan1 "
                                                        "down && ip link set vcan1 mtu 72 && ip link set vcan1 up")),
    "ctu-fd-self": ("10 CTU CAN FD pair, FD, TxType 2",
                    lambda r: check_passed_run(r, [2000, 2000], accounts=CTU_ACCOUNTS)),
    "ctu-fd-normal": ("10 CTU CAN FD pair, FD, TxType 0, every frame's transmit stamp",
                      lambda r: check_passed_run(r, [1000, 1000], accounts=CTU_ACCOUNTS) or check_stamps(r)),
    "ctu-fd-no-brs": ("10 CTU CAN FD pair, FD without BRS",
                      lambda r: check_passed_run(r, [1000, 1000], accounts=CTU_ACCOUNTS)),
    "ctu-fd-mix": ("10 CTU CAN FD pair, classic and FD mixed, TxType 2",
                   lambda r: check_passed_run(r, [2000, 2000], accounts=CTU_ACCOUNTS)),
    "ctu-fd-one": ("10 CTU CAN FD, one channel, TxType 2",
                   lambda r: check_passed_run(r, [1000], accounts={0: CTU_ACCOUNT})),
    "gone-ctu-back": ("10 CTU CAN FD card of can0 removed mid-run and found again by a PCI rescan",
                      lambda r: check_gone(r, "can0", [0], True, controller_close=CTU_CLOSE)),
    "gone-ctu": ("10 CTU CAN FD card of can0 removed mid-run for good",
                 lambda r: check_gone(r, "can0", [0], False, 0, controller_close=CTU_CLOSE)),
    "ctu-fd-classic": ("10 CTU CAN FD classic pair asked for FD",
                       lambda r: check_init_refused(r, "can1 is not in CAN FD mode (fd off, MTU 16): ip link set "
                                                       "can1 down && ip link set can1 up type can bitrate 500000 "
                                                       "dbitrate 2000000 fd on")),
    "ctu-gtest": ("8 two CTU CAN FD cards, socketcan_test FD tests on can0+can2, can1 classic",
                  lambda r: check_gtest(r, FD_TESTS)),
    "ctu-conformance": ("8 two CTU CAN FD cards, conformance_test FD rows on can0+can2",
                        lambda r: check_conformance(r, SOCKETCAN_FD_ROWS, ("Backends/FdContract.",))),
}
RUNS.update({
    "ctl-healthy": ("13 slcan pair (the kernel's slcan driver), healthy",
                    lambda r: check_slcan_passed(r, [10000, 10000], SLCAN_CLEAN, {
                        c: {"state": "error-active", "tx_error_counter": None, "rx_error_counter": None,
                            "outages": [], "error_frames": {}} for c in (0, 1)})),
    "ctl-bus-off": ("13 slcan can0 bus-off mid-run, not restarted", check_slcan_bus_off),
    "ctl-passive": ("13 slcan can0 error-passive (TX counter 128) and back to error-active: passes",
                    lambda r: check_slcan_passed(r, [15000, 15000], {
                        0: slcan_account(counters="0/0", passive=1, frames="2 controller"), 1: slcan_account()}, {
                        0: {"state": "error-active", "tx_error_counter": 0, "rx_error_counter": 0,
                            "error_passive": 1, "outages": [], "error_frames": {"controller": 2}}})),
    "ctl-passive-stays": ("13 slcan can0 error-passive (TX counter 128) to the end: passes",
                          lambda r: check_slcan_passed(r, [10000, 10000], {
                              0: slcan_account("error-passive", counters="128/0", passive=1, frames="1 controller"),
                              1: slcan_account()}, {
                              0: {"state": "error-passive", "tx_error_counter": 128, "rx_error_counter": 0,
                                  "error_passive": 1, "outages": []}})),
    "ctl-bus-errors": ("13 slcan can0 reports 3 ACK, 2 CRC, 1 stuff errors: counted, passes",
                       lambda r: check_slcan_passed(r, [10000, 10000], {
                           0: slcan_account(frames="3 ACK, 1 stuff, 2 bit, 2 CRC"), 1: slcan_account()}, {
                           0: {"state": "error-active", "bus_errors": 0, "outages": [],
                               "error_frames": {"ACK": 3, "stuff": 1, "bit": 2, "CRC": 2}}})),
    "ctl-stall": ("13 slcan can0's adapter stops reading: the transmit queue fills", check_slcan_stall),
    "ctl-down-up": ("13 slcan can0 down and up again mid-run",
                    lambda r: check_link_down(r, "can0", {0}, others={1}, accounts=SLCAN_CLEAN, rc="1")
                    or check_report_channels(r, {0: {"state": "error-active", "outages": []}})),
    "ctl-gone": ("13 slcan can0 removed mid-run for good", lambda r: check_slcan_gone(r, False)),
    "ctl-gone-back": ("13 slcan can0 removed mid-run and back (a new pty) after 1 s",
                      lambda r: check_slcan_gone(r, True)),
})
RUNS.update({
    "hot-sja-back": ("14 SJA1000 card of can0 unplugged by the host (QMP device_del) mid-run and plugged again",
                     lambda r: check_sja_gone(r, True)),
    "hot-sja": ("14 SJA1000 card of can0 unplugged by the host (QMP device_del) mid-run for good",
                lambda r: check_sja_gone(r, False)),
})
PEER_BUSES = (("vxcan", "vxcan pair"), ("sja", "two SJA1000 cards"))
for _bus, _name in PEER_BUSES:
    RUNS.update({
        f"peer-{_bus}-host": (f"12 {_name}: cantest -p canfdtest against canfdtest",
                              lambda r: check_peer_host(r, 5000, 5000)),
        f"peer-{_bus}-host-self": (f"12 {_name}: the same, TxType 2 (pings on the wire)",
                                   lambda r: check_peer_host(r, 5000, 10000)),
        f"peer-{_bus}-silent": (f"12 {_name}: the device under test stopped", check_peer_silent),
        f"peer-{_bus}-echo": (f"12 {_name}: cantest -p echo for canfdtest -g -l 1000",
                              lambda r: check_peer_echo(r, 1000)),
        f"peer-{_bus}-bench": (f"12 {_name}: 10000 frames, canfdtest -g and cantest -p canfdtest",
                               check_peer_bench),
    })
RUNS["peer-fd-host"] = ("12 vxcan pair, FD 64 bytes with BRS: cantest -p canfdtest against cantest -p echo",
                        check_peer_fd)

# The far side misbehaving (vm/guest/peer-dut.sh), on vxcan pairs and on the
# SJA1000 cards; trixie's canfdtest with FD frames on vxcan and on the CTU CAN
# FD pair, left out only where trixie's archive could not be reached.
FAR_BUSES = (("vxcan", "vxcan pair"), ("sja", "two SJA1000 cards"))
FDT_RUNS = {"fdt-vxcan-dut", "fdt-vxcan-host", "fdt-ctu-dut", "fdt-ctu-host"}
for _bus, _name in FAR_BUSES:
    RUNS[f"dut-{_bus}-ok"] = (f"12 {_name}: cantest -p canfdtest against dut, no fault",
                             lambda r: check_far_account(r, ["dut: 1000 pings received, 1000 echoes sent"])
                             or check_peer_host(r, 1000, 1000, far_accounts(r)))
    for _k, _f in DUT_HOST_FAULTS.items():
        RUNS[f"dut-{_bus}-{_k}"] = (f"12 {_name}: cantest -p canfdtest against dut {_k}",
                                   lambda r, f=_f: check_far_failed(r, *f))
    for _k, _f in DUT_ECHO_FAULTS.items():
        RUNS[f"dut-{_bus}-echo-{_k}"] = (f"12 {_name}: cantest -p echo for dut host {_k}",
                                        lambda r, f=_f: check_far_failed(r, *f))
    RUNS[f"third-{_bus}"] = (f"12 {_name}: a third node sends 50 frames of ID 0x78 during a host run",
                             lambda r: check_far_failed(r, *THIRD_LINES))
RUNS["dut-vxcan-fd-short"] = ("12 vxcan pair, FD 64 bytes: cantest -p canfdtest against dut short (48 bytes)",
                              lambda r: check_far_failed(r, *DUT_FD_SHORT))
RUNS["dut-vxcan-fd-echo-skip"] = ("12 vxcan pair, FD 64 bytes: cantest -p echo for dut host fd skip",
                                  lambda r: check_far_failed(r, *DUT_FD_SKIP))
RUNS["fdt-vxcan-dut"] = ("12 vxcan pair, FD 64 bytes: cantest -p canfdtest against trixie's canfdtest -d -b -s 64",
                         check_fdt_dut)
RUNS["fdt-vxcan-host"] = ("12 vxcan pair, FD 64 bytes: cantest -p echo for trixie's canfdtest -g -d -b -s 64 -l 500",
                          check_fdt_host)
RUNS["fdt-ctu-dut"] = ("8 CTU CAN FD pair, FD 64 bytes: cantest -p canfdtest against trixie's canfdtest -d -b -s 64",
                       lambda r: check_peer_host(r, 1000, 1000, {0: CTU_ACCOUNT}))
RUNS["fdt-ctu-host"] = ("8 CTU CAN FD pair, FD 64 bytes: cantest -p echo for trixie's canfdtest -g -d -b -s 64 -l 500",
                        lambda r: check_peer_echo(r, 500, {0: CTU_ACCOUNT}))
FAR_RUNS = [f"dut-{b}-{k}" for b, _ in FAR_BUSES for k in ["ok"] + list(DUT_HOST_FAULTS) +
            [f"echo-{e}" for e in DUT_ECHO_FAULTS]] + [f"third-{b}" for b, _ in FAR_BUSES] + \
    ["dut-vxcan-fd-short", "dut-vxcan-fd-echo-skip", "fdt-vxcan-dut", "fdt-vxcan-host"]

BOOT_RUNS = {
    "sim": ["sim-usage"],
    "vcan-pair": ["pair-echo", "pair-noecho", "pair-deaf", "pair-gtest", "pair-conformance"],
    "candump": ["candump-paced"],
    "foreign": ["foreign-valid", "foreign-invalid", "foreign-cangen", "foreign-cangen-valid", "foreign-fd",
                "foreign-error-frames",
                "foreign-overrun", "foreign-xl", "foreign-xl-fd"],
    "sja1000": ["sja-usage", "sja-deaf", "sja-125k", "sja-flat", "sja-conformance", "sja-single-retransmit",
                "sja-single-one-shot", "sja-gtest"],
    "stdin": ["stdin-closed", "stdin-zero"],
    "link-down": ["down-vcan", "down-sja", "gone-vcan-back", "gone-vcan", "gone-sja-back", "gone-sja"],
    "flat": ["flat-single", "flat-single-self", "flat-no-wait", "flat-sja-batch", "flat-sja-no-wait"],
    "ctucan": ["ctu-gtest", "ctu-conformance", "fdt-ctu-dut", "fdt-ctu-host"],
    "ctucan-tool": ["ctu-fd-self", "ctu-fd-normal", "ctu-fd-no-brs", "ctu-fd-mix", "ctu-fd-one", "ctu-fd-classic",
                    "gone-ctu-back", "gone-ctu"],
    "vcan-fd": ["fd-vcan-self", "fd-vcan-normal", "fd-vcan-no-brs", "fd-vcan-mix", "fd-vcan-one", "fd-vcan-cangen",
                "fd-vcan-classic", "fd-candump"],
    "hotplug": ["hot-sja-back", "hot-sja"],
    "controller": ["ctl-healthy", "ctl-bus-off", "ctl-passive", "ctl-passive-stays", "ctl-bus-errors", "ctl-stall",
                   "ctl-down-up", "ctl-gone", "ctl-gone-back"],
    "peer": [f"peer-{b}-{k}" for b, _ in PEER_BUSES for k in ("host", "host-self", "silent", "echo")] +
            ["peer-fd-host"] + [f"peer-{b}-bench" for b, _ in PEER_BUSES],
    "peer-dut": FAR_RUNS,
}


# The tool's options that take the next word as their value.
TAKES_VALUE = ("-r", "--report", "-s", "--socketcan", "-w", "--wiring", "-f", "--fd", "-p", "--peer")


def parse_console(text):
    runs, section, lines, other = {}, None, None, []
    for line in text.replace("\r", "").split("\n"):
        if line.startswith("@@@ "):
            if line == "@@@ end" and section:
                runs.setdefault(section[0], {})[section[1]] = lines
                section = None
            else:
                parts = line.split()
                section, lines = (parts[1], parts[2]), []
            continue
        (lines if section else other).append(line)
    for run in runs.values():
        run.setdefault("stdout", [])
        run.setdefault("stderr", [])
        words = run["command"][0].split() if run.get("command") else []
        if "cantest" in words:
            i = words.index("cantest") + 1
            # The options before the eight numbers (-e, -r FILE, ...).
            while i < len(words) and words[i].startswith("-"):
                i += 2 if words[i] in TAKES_VALUE else 1
            run["args"] = Args(int(w, 0) for w in words[i:i + 8])
            fd = [w.split("=", 1)[1] for w in words[:i] if w.startswith("CANTEST_FD=")]
            run["args"].fd = fd[0] if fd else None
    return runs, other


def show(run, indent="    | "):
    if "args" not in run:
        return show_gtest(run, indent)
    out = []
    for name in ("command", "stdout", "stderr", "hooks"):
        lines = run.get(name, [])
        if name == "stdout":
            _, progress = split_progress(lines)
            kept = [l for l in lines if not PROGRESS.match(l)]
            out.append(f"  {name} ({len(progress)} progress lines left out):")
            lines = kept
        else:
            if name == "hooks" and not lines:
                continue
            out.append(f"  {name}:")
        out += [indent + l for l in lines[:60]]
    return "\n".join(out)


def show_gtest(run, indent):
    """A GoogleTest run's output less the lines of the tests that passed and
    the suite separators."""
    _, results = gtest_results(run["stdout"])
    passed = {n for n, r in results.items() if r == "OK"}
    kept = [l for l in run["stdout"]
            if l.strip() and not l.startswith("[----------] ") and
            not (l.startswith(("[ RUN      ] ", "[       OK ] ")) and l[13:].split(" (")[0] in passed)]
    out = [f"  stdout (lines of the {len(passed)} passed tests and separators left out):"]
    out += [indent + l for l in kept[:100]]
    out.append("  stderr:")
    out += [indent + l for l in run["stderr"][:40]]
    return "\n".join(out)


def main(argv):
    status = 0
    for entry in argv:
        boot, log, rc = entry.rsplit(":", 2)
        rc = int(rc)
        try:
            text = open(log, errors="replace").read()
        except OSError as e:
            text = ""
            print(f"FAIL  boot {boot}: no console log ({e})")
        runs, other = parse_console(text)
        done = re.search(r"cantest-vm: done, status (\d+)", text)
        guest = int(done.group(1)) if done else None
        if guest != 0 or rc != 1:
            status = 1
            why = ("QEMU timed out" if rc == 124 else
                   f"guest status {guest}, QEMU exit code {rc}" if done else
                   f"no end line on the console, QEMU exit code {rc}")
            print(f"FAIL  boot {boot}: {why} (console: {log})")
            tail = [l for l in other if l.strip()][-25:]
            print("\n".join("    | " + l for l in tail))
        skipped = []
        for rid in BOOT_RUNS[boot]:
            scenario, judge = RUNS[rid]
            run = runs.get(rid)
            if rid in FDT_RUNS and run is None and os.environ.get("VM_CANFDTEST_FD_UNREACHABLE") == "1":
                skipped.append(rid)
                continue
            if run is None or "command" not in run:
                print(f"FAIL  scenario {scenario} [{rid}]: did not run")
                status = 1
                continue
            why = judge(run)
            cmd = run["command"][0]
            if why is None:
                note = f" ({run['note']})" if "note" in run else ""
                print(f"PASS  scenario {scenario} [{rid}]{note}: {cmd}")
            else:
                status = 1
                print(f"FAIL  scenario {scenario} [{rid}]: {why}\n  {cmd}\n{show(run)}")
        if skipped:
            # Only where the machine could not reach Debian trixie at all.
            print(f"SKIP  trixie's canfdtest [{', '.join(skipped)}]: {os.environ.get('VM_CANFDTEST_FD_WHY', '')}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
