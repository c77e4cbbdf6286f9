"""cantest-plot on reports the real binary wrote on the simulated card: a
short passed run and failed runs of every kind render as PNG images that
decode, with every fault marked where the report puts it; reports it cannot
read give one clear line and exit status 1.

Environment (set by CMake): CANTEST_BINARY, the tool; CANTEST_PLOT, the plot
script.
"""
import concurrent.futures
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import tempfile
import time
import unittest

from tool_env import tool_env

TOOL = os.environ["CANTEST_BINARY"]
PLOT = os.environ["CANTEST_PLOT"]
WORK = tempfile.TemporaryDirectory(prefix="cantest-plot-test-")

# name: (arguments, simulated card faults)
RUNS = {
    "passed": (["16", "0", "3", "0x1400", "2", "1", "10", "100"], None),
    "lost": (["16", "0", "3", "0x1400", "0", "0", "100", "30"], "drop=100"),
    "bad_frame": (["16", "0", "3", "0x1400", "0", "0", "100", "30"], "corrupt=50"),
    "failed_reception": (["16", "0", "3", "0x1400", "0", "0", "100", "30"], "rxfail=30"),
    "tx_failed": (["16", "0", "3", "0x1400", "0", "0", "100", "30"], "txshort=20"),
    "not_run": (["7", "0", "3", "0x1400", "2", "3", "10", "1000"], None),
    "fd_mix": (["16", "0", "3", "0x1c00", "0", "0", "10", "20"], None),
    # Four channels, a loss found in most slots of each.
    "four_lost": (["14", "0", "15", "0x1c00", "0", "0", "100", "60"], "drop=500"),
    # Four channels, each receiver stopped by a bad frame within its first
    # frames: four channels' faults at one time.
    "four_bad": (["14", "0", "15", "0x1400", "0", "0", "100", "50"], "drop=50,corrupt=70"),
    # Four senders keeping one bus busy, paced at 1 Mbit/s, classic and FD.
    "busy": (["14", "0", "15", "0x1400", "0", "0", "100", "50"], None),
    "busy_fd": (["14", "0", "15", "0x1400", "0", "0", "100", "50"], None),
}
# The runs in CAN FD mode: their CANTEST_FD.
FD = {"fd_mix": "dbitrate=2000000,mix=1", "four_lost": "dbitrate=2000000,mix=1",
      "four_bad": "dbitrate=2000000", "busy_fd": "dbitrate=2000000"}
REPORTS = {}

# The image the plot draws: 10 x 5.6 inches at 100 dpi.
WIDTH, HEIGHT = 1000, 560


def read_png(path):
    """(width, height, the set of pixel values of every 7th pixel)."""
    import cairo
    surface = cairo.ImageSurface.create_from_png(path)
    data = bytes(surface.get_data())
    pixels = {data[i:i + 4] for i in range(0, len(data), 4 * 7)}
    return surface.get_width(), surface.get_height(), pixels


def make_report(name):
    args, faults = RUNS[name]
    path = os.path.join(WORK.name, name + ".json")
    settings = {"CANTEST_REPORT": path}
    if faults:
        settings["CANTEST_SIM_FAULTS"] = faults
    if name in FD:
        settings["CANTEST_FD"] = FD[name]
    subprocess.run([TOOL] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=tool_env(**settings), timeout=120,
                   check=faults is None or "corrupt" not in faults)
    return name, path


def setUpModule():
    # The runs mostly wait (the probe alone takes six seconds): all at once.
    with concurrent.futures.ThreadPoolExecutor(len(RUNS)) as pool:
        REPORTS.update(pool.map(make_report, RUNS))


def tearDownModule():
    WORK.cleanup()


def load_plot_module():
    loader = importlib.machinery.SourceFileLoader("cantest_plot", PLOT)
    module_info = importlib.util.spec_from_loader("cantest_plot", loader)
    module = importlib.util.module_from_spec(module_info)
    loader.exec_module(module)
    return module


def plot(report, out):
    return subprocess.run([PLOT, report, out], capture_output=True, text=True, timeout=120)


def report_of(name):
    with open(REPORTS[name]) as f:
        return json.load(f)


class PlotOfRuns(unittest.TestCase):
    def test_every_run_renders_a_png_that_decodes(self):
        for name in RUNS:
            with self.subTest(run=name):
                out = os.path.join(WORK.name, name + ".png")
                done = plot(REPORTS[name], out)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                with open(out, "rb") as f:
                    data = f.read()
                self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
                self.assertTrue(10_000 < len(data) < 300_000, len(data))
                width, height, colours = read_png(out)
                self.assertEqual((width, height), (WIDTH, HEIGHT))
                # Not blank: curves, text and markers in several colours.
                self.assertGreater(len(colours), 50)

    def test_faults_are_marked_where_the_report_puts_them(self):
        module = load_plot_module()
        # name: kinds of marks per channel of the two
        want = {
            "passed": [],
            "lost": ["o", "o"],  # at least: in each slot a loss was found in
            "bad_frame": ["X", "X"],
            "failed_reception": ["v", "v"],
            "tx_failed": ["^"],
        }
        for name, markers in want.items():
            with self.subTest(run=name):
                doc = report_of(name)
                start = doc["traffic"]["start_ms"]
                slot = doc["series_ms"] / 1000
                faults = module.faults_of(doc)
                self.assertEqual(sorted(set(m for _, _, m, _ in faults)), sorted(set(markers)))
                found = {}
                for t, channel, marker, label in faults:
                    ch = next(c for c in doc["channels"] if c["channel"] == channel)
                    self.assertTrue(label.startswith(f"CAN{channel}: "), label)
                    if marker == "o":
                        # In the middle of the slot the faults were found in.
                        k = int(t // slot)
                        found[(channel, k)] = ch["fault_series"][k]
                        self.assertEqual(label, f"CAN{channel}: {ch['fault_series'][k]:,} frames "
                                                "lost, duplicated, late or foreign")
                        continue
                    key = {"X": "bad_frame", "v": "failed_reception", "^": "tx_failure"}[marker]
                    self.assertAlmostEqual(t, (ch[key]["at_ms"] - start) / 1000, places=5)
                # Every slot with faults is marked, and only those.
                for ch in doc["channels"]:
                    for k, n in enumerate(ch["fault_series"] or []):
                        self.assertEqual(found.get((ch["channel"], k), 0), n)
        # Each receiver lost 30 frames of the other's 3000, one in 100.
        self.assertEqual([sum(ch["fault_series"]) for ch in report_of("lost")["channels"]],
                         [30, 30])

    def test_the_last_slot_counts_over_the_part_the_traffic_lasted(self):
        module = load_plot_module()
        doc = report_of("passed")
        slot = doc["series_ms"] / 1000
        span = (doc["traffic"]["end_ms"] - doc["traffic"]["start_ms"]) / 1000
        for channel, rates in module.curves_of(doc):
            series = doc["channels"][channel]["series"]
            last = span - (len(series) - 1) * slot
            self.assertGreater(last, 0)
            self.assertLessEqual(last, slot)
            self.assertAlmostEqual(rates[-1], series[-1] / last)
            self.assertEqual(rates[:-1], [n / slot for n in series[:-1]])

    def test_bus_total_counts_each_frame_once(self):
        module = load_plot_module()
        # Self-test on two channels: each receiver hears every frame on the
        # bus, so the bus carried what one of them got.
        doc = report_of("passed")
        total = module.bus_total_of(doc)
        slot = doc["series_ms"] / 1000
        widths = module.slot_widths(doc, len(total))
        carried = [n * w for n, w in zip(total, widths)]
        self.assertAlmostEqual(sum(carried), 2000)
        # TxType 0: each hears only the other, so the bus carried both.
        doc = report_of("lost")
        total = module.bus_total_of(doc)
        widths = module.slot_widths(doc, len(total))
        self.assertAlmostEqual(sum(n * w for n, w in zip(total, widths)), 2 * 2970)
        self.assertEqual(len(widths), len(doc["channels"][0]["series"]))
        self.assertTrue(all(w == slot for w in widths[:-1]))
        # Frames not judged (a failed batch): no per-sender counts, no total.
        self.assertIsNone(module.bus_total_of(report_of("tx_failed")))

    def test_no_slot_of_a_busy_bus_sits_above_the_limit_of_its_own_frames(self):
        module = load_plot_module()
        # The bus total of a slot counts the frames whose receive time lies
        # in it: their last bits left the wire in it, or up to 0.1 ms before
        # (a time stamp's step), one after another on the one bus. Their time
        # there, which the limit counts without dynamic stuff bits, so below
        # the real one, fits in the slot's width, 0.1 ms, and the longest
        # frame that began before the slot, at most 5/4 of its bits with
        # stuff bits: classic 67 + 64 bits at 1 us; FD 41 + 512 + 33 + 12,
        # 550 of them at 0.5 us.
        longest_s = {"busy": 131e-6, "busy_fd": 48e-6 + 550 * 0.5e-6}
        for name, longest in longest_s.items():
            with self.subTest(run=name):
                doc = report_of(name)
                total = module.bus_total_of(doc)
                limits = module.slot_limits_of(doc)
                widths = module.slot_widths(doc, len(total))
                self.assertEqual(len(limits), len(total))
                kind, drawn, _ = module.bus_limit_of(doc)
                self.assertEqual((kind, drawn), ("steps", limits))
                for k, (n, limit, w) in enumerate(zip(total, limits, widths)):
                    self.assertLessEqual(n, limit * (1 + (0.1e-3 + 1.25 * longest) / w),
                                         f"slot {k} of {len(total)}")
                # The run's own limit: every sender's frames at their mean time.
                run = module.run_limit_of(doc)
                sent = [ch["sent"] for ch in doc["channels"]]
                self.assertAlmostEqual(run, sum(sent) / sum(
                    n / ch["bus_limit"] for n, ch in zip(sent, doc["channels"])))

    def test_each_channels_bus_load_is_a_line_of_its_own_scale(self):
        # One line per channel through the middle of each slot (the last one
        # of the part the traffic lasted) at its load, on one scale for all:
        # 100% or the most any slot reached, with 5% room, at the top.
        module = load_plot_module()
        for name in ("busy", "busy_fd", "passed"):
            with self.subTest(run=name):
                doc = report_of(name)
                items = module.bus_load_items(doc)
                loads = [ch["bus_load"]["series"] for ch in doc["channels"]]
                self.assertEqual(len(items), len(doc["channels"]))
                top = max([100.0] + [v for series in loads for v in series]) * 1.05
                for item, ch, series in zip(items, doc["channels"], loads):
                    kind, (xs, ys, drawn_top), style, label = item
                    self.assertEqual(kind, "round_trip")
                    self.assertEqual(ys, series)
                    self.assertAlmostEqual(drawn_top, top)
                    widths = module.slot_widths(doc, len(series))
                    self.assertAlmostEqual(xs[-1], sum(widths[:-1]) + widths[-1] / 2)
                    self.assertEqual(style[0], module.CHANNEL_COLOURS[ch["channel"]])
                    # One legend entry names them all.
                    self.assertEqual(label is None, item is not items[0])
                self.assertIn(f"0 to {top:,.3g}%", items[0][3])
                # A report before the tool measured the load draws none.
                for ch in doc["channels"]:
                    del ch["bus_load"]
                self.assertEqual(module.bus_load_items(doc), [])

    def test_a_report_without_the_tools_count_of_bits_takes_the_model(self):
        module = load_plot_module()
        doc = report_of("busy_fd")
        self.assertEqual(module.bus_limit_of(doc)[0], "steps")
        for ch in doc["channels"]:
            del ch["wire_series"]
        kind, limit, label = module.bus_limit_of(doc)
        self.assertEqual((kind, limit), ("hline", module.run_limit_of(doc)))
        self.assertIn("the most of the run's own frames", label)
        for ch in doc["channels"]:
            del ch["bus_limit"]
        kind, limit, label = module.bus_limit_of(doc)
        self.assertEqual((kind, limit), ("hline", module.fd_limit(doc["fd"], 1000000)))
        self.assertIn("FD, BRS: their mean frame", label)

    def test_a_receiver_that_stopped_at_a_fault_ends_its_curve_there(self):
        module = load_plot_module()
        doc = report_of("bad_frame")
        slot = doc["series_ms"]
        for channel, rates in module.curves_of(doc):
            ch = next(c for c in doc["channels"] if c["channel"] == channel)
            at = ch["bad_frame"]["at_ms"] - doc["traffic"]["start_ms"]
            self.assertEqual(len(rates), int(at // slot) + 1)
            self.assertLess(len(rates), len(ch["series"]))
        # A healthy run: every slot of every channel, as frames per second.
        doc = report_of("passed")
        curves = module.curves_of(doc)
        self.assertEqual([c for c, _ in curves], [0, 1])
        for channel, rates in curves:
            # Every slot but the last, partial one (the test below).
            self.assertEqual(rates[:-1],
                             [n * 1000 / slot for n in doc["channels"][channel]["series"][:-1]])

    def test_every_text_lies_inside_the_picture_and_clear_of_the_rest(self):
        module = load_plot_module()
        long_reason = ("CAN{c}: 5988 of 6000 frames from CAN{o} received, 12 lost (first: frame "
                       "400 of CAN{o}, ID=0x1fffffff), and a fault that goes on to explain "
                       "itself at length")

        def every_fault(doc, reasons=12):
            """Each channel fails every way there is, each at its own time."""
            start = doc["traffic"]["start_ms"]
            for ch in doc["channels"]:
                c = ch["channel"]
                ch["bad_frame"] = {"at_ms": start + 500 + 300 * c, "ID": 0x1fffffff,
                                   "check": "data does not match the frame's key"}
                ch["failed_reception"] = {"at_ms": start + 2500 + 200 * c, "result": -1}
                ch["tx_failure"] = {"at_ms": start + 1000 + 400 * c, "cycle": 12345,
                                    "accepted": 17, "batch": 100}
                ch["lost"], ch["extra"] = 123456, 7890
            doc["reasons"] = [long_reason.format(c=k % 4, o=(k + 1) % 4) for k in range(reasons)]
            doc["arguments"] = doc["arguments"] + ["0x1c00"] * 20

        def keep_channels(count):
            def change(doc):
                every_fault(doc)
                doc["channels"] = doc["channels"][:count]
            return change

        def one_long_word(doc):
            doc["reasons"] = ["/dev/" + "x" * 400]

        def long_checks_counted_at_the_end(doc):
            # A legend of many lines: the picture grows to keep the axes.
            every_fault(doc)
            for ch in doc["channels"]:
                ch["bad_frame"]["check"] = " ".join(["the data does not match the key"] * 9)
                del ch["fault_series"]

        # name, report, change, whether the picture grows taller
        cases = [
            ("four channels as run", "four_lost", None, False),
            ("four channels' bad frames at one time", "four_bad", None, False),
            # Twelve reasons in the title, sixteen faults in the legend and
            # four fault lanes: more than the axes' least height leaves room
            # for.
            ("four channels, every fault, long reasons", "four_lost", every_fault, True),
            # Twelve fault entries, the channels' and the bus load's: a row of
            # the legend more than the least height leaves room for.
            ("three channels, every fault", "four_lost", keep_channels(3), True),
            ("one channel, every fault", "four_lost", keep_channels(1), False),
            ("two channels, FD", "fd_mix", every_fault, False),
            ("a failed batch", "tx_failed", None, False),
            ("not run, a reason of one long word", "not_run", one_long_word, False),
            ("passed", "passed", None, False),
            ("long checks, losses counted at the end", "four_lost",
             long_checks_counted_at_the_end, True),
        ]
        for name, report, change, taller in cases:
            with self.subTest(case=name):
                doc = report_of(report)
                if change:
                    change(doc)
                page = module.render(doc)
                self.assertEqual(page.height > HEIGHT, taller, page.height)
                self.assertGreaterEqual(page.height, HEIGHT)
                if taller:
                    # Only as much as the axes' least height takes.
                    self.assertAlmostEqual(page.axes[3] - page.axes[1], module.MIN_AXES_HEIGHT,
                                           delta=1)
                self.assertEqual(page.width, WIDTH)
                for text, (x0, y0, x1, y1), kind in page.texts:
                    self.assertTrue(0 <= x0 < x1 <= page.width and 0 <= y0 < y1 <= page.height,
                                    f"{kind} {text!r} at {(x0, y0, x1, y1)}")
                # Title, labels, ticks and legend: outside the axes and clear
                # of each other (the counts and messages sit inside the axes).
                ax0, ay0, ax1, ay1 = page.axes
                self.assertGreaterEqual(ay1 - ay0, 200)
                outside = [(t, box) for t, box, kind in page.texts if kind not in ("note", "message")]
                for i, (text, (x0, y0, x1, y1)) in enumerate(outside):
                    self.assertFalse(x0 < ax1 and ax0 < x1 and y0 < ay1 and ay0 < y1,
                                     f"{text!r} lies on the axes")
                    for other, (u0, v0, u1, v1) in outside[i + 1:]:
                        self.assertFalse(x0 < u1 and u0 < x1 and y0 < v1 and v0 < y1,
                                         f"{text!r} lies on {other!r}")
                # The fault marks lie in their lanes under the axes, where
                # they hide no curve, clear of each other and of every text;
                # so do the counts beside them.
                notes = [(t, box) for t, box, kind in page.texts if kind == "note"]
                marks = [("a mark", box) for box in page.marks]
                for i, (what, (x0, y0, x1, y1)) in enumerate(marks + notes):
                    self.assertGreaterEqual(y0, ay1, f"{what!r} at {(x0, y0, x1, y1)} on the axes")
                    for other, (u0, v0, u1, v1) in (marks + notes)[i + 1:] + outside:
                        self.assertFalse(x0 < u1 and u0 < x1 and y0 < v1 and v0 < y1,
                                         f"{what!r} at {(x0, y0, x1, y1)} lies on {other!r}")
                # Every fault has its mark.
                self.assertEqual(len(page.marks), len(module.faults_of(doc)))
                # No text lost to the wrapping: the title's and the legend's
                # lines hold every character of theirs.
                def written(kind):
                    return "".join(t for t, _, k in page.texts if k == kind).replace(" ", "")
                self.assertEqual(written("title"), "".join(module.title_of(doc).split()))
                legend = written("legend")
                for channel, _ in module.curves_of(doc):
                    self.assertIn(f"CAN{channel}received", legend)
                for _, _, marker, label in module.faults_of(doc):
                    if marker != "o" or "fault_series" not in doc["channels"][0]:
                        self.assertIn(label.replace(" ", ""), legend)
                # Nothing drawn on the picture's edge: its outer pixels are
                # the background's white.
                data = bytes(page.surface.get_data())
                stride = page.surface.get_stride()
                edge = [data[y * stride + 4 * x:y * stride + 4 * x + 4]
                        for y in range(page.height) for x in (0, 1, page.width - 2, page.width - 1)]
                edge += [data[y * stride + 4 * x:y * stride + 4 * x + 4]
                         for y in (0, 1, page.height - 2, page.height - 1)
                         for x in range(page.width)]
                self.assertEqual(set(edge), {b"\xff\xff\xff\xff"})

    def test_title_gives_the_command_and_the_verdict(self):
        module = load_plot_module()
        self.assertTrue(module.title_of(report_of("passed")).startswith(
            "cantest 16 0 3 0x1400 2 1 10 100: passed\n1 Mbit/s (t0=0x00, t1=0x14), TxType 2, "
            "TxSleep 1 ms, 10 x 100 frames/channel: "))
        self.assertEqual(module.title_of(report_of("not_run")),
                         # The library's cause line comes first among the reasons.
                         "cantest 7 0 3 0x1400 2 3 10 1000: NOT RUN: canlib: VCI_OpenDevice: "
                         "unknown device type 7 (+1 more)\n"
                         "1 Mbit/s (t0=0x00, t1=0x14), TxType 2, TxSleep 3 ms, "
                         "10 x 1000 frames/channel")
        self.assertRegex(module.title_of(report_of("lost")).split("\n")[0],
                         r"^cantest 16 0 3 0x1400 0 0 100 30: FAILED: CAN0: 2970 of 3000 frames "
                         r"from CAN1 received, 30 lost \(first: frame 100 of CAN1, "
                         r"ID=0x[0-9a-f]+, [0-9A-F]+#[0-9A-F]*\) \(\+1 more\)$")

    def test_bus_limit_is_the_bit_rate_over_the_mean_frame(self):
        # Standard frames take 47 + 8L bits, extended 67 + 8L, L = 1..8.
        lengths = [47 + 8 * n for n in range(1, 9)] + [67 + 8 * n for n in range(1, 9)]
        self.assertEqual(load_plot_module().MEAN_FRAME_BITS, sum(lengths) / len(lengths))


    def test_fd_bus_limit_is_that_of_the_runs_two_rates_and_mix(self):
        module = load_plot_module()
        # By hand: 64 bytes, base format, BRS, 500 kbit/s / 2 Mbit/s: 579 bits,
        # of which ESI, DLC, data and CRC field (4 + 512 + 33, and one for the
        # two part bits) at the data rate: 29 x 2000 + 550 x 500 ns.
        self.assertEqual(module.fd_frame_ns(0, 64, True, 2000, 500), 29 * 2000 + 550 * 500)
        # Extended, 8 bytes, no BRS: 41 + 64 + 28 + 12 bits at the nominal rate.
        self.assertEqual(module.fd_frame_ns(1, 8, False, 1000, 125), 145 * 1000)
        # Stuff bits aside, the line lies a little above the exact limit of
        # the tool's frames built bit by bit (bench/fd-limit.sh: 6043, 2341
        # and 5593 frames/s at 500k/2M; 16401, 4682, 12737 at 1M/8M).
        exact = {(2000000, True, False): 6043, (2000000, False, False): 2341,
                 (2000000, True, True): 5593, (8000000, True, False): 16401,
                 (8000000, False, False): 4682, (8000000, True, True): 12737}
        for (rate, brs, mix), frames in exact.items():
            nominal = 500000 if rate == 2000000 else 1000000
            limit = module.fd_limit({"dbitrate": rate, "brs": brs, "mix": mix}, nominal)
            with self.subTest(rate=rate, brs=brs, mix=mix):
                self.assertGreater(limit, frames)
                self.assertLess(limit, frames * 1.04)
        doc = report_of("fd_mix")
        self.assertEqual(doc["fd"], {"dbitrate": 2000000, "dsample": 0.75, "brs": True,
                                     "mix": True})
        title = module.title_of(doc).split("\n")
        self.assertEqual(len(title), 3)
        self.assertTrue(title[1].startswith("500 kbit/s (t0=0x00, t1=0x1c), TxType 0"), title[1])
        self.assertEqual(title[2], "CAN FD: data phase 2 Mbit/s, dsample 0.75, FD and classic, BRS")


def killed_run_report():
    """The report a long run leaves when it is killed outright once its report
    holds frames on both channels: a report of the run so far."""
    path = os.path.join(WORK.name, "killed.json")
    args = ["16", "0", "3", "0x1400", "0", "0", "100", "100000000"]
    tool = subprocess.Popen([TOOL, "-r", path] + args, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=tool_env())
    try:
        # The probe takes 6 s and the report is replaced every 5 s: a hang
        # check, not a timing one.
        for _ in range(3000):
            try:
                with open(path) as f:
                    doc = json.load(f)
                if doc["traffic"] and all(ch["verified"] for ch in doc["channels"]):
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
    finally:
        tool.kill()
        tool.wait()
    return path


class InProgress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = killed_run_report()
        with open(cls.path) as f:
            cls.doc = json.load(f)

    def test_the_run_so_far_renders_and_says_it_is_in_progress(self):
        self.assertIs(self.doc["in_progress"], True)
        out = os.path.join(WORK.name, "killed.png")
        done = plot(self.path, out)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        width, height, colours = read_png(out)
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        self.assertGreater(len(colours), 50)
        module = load_plot_module()
        seconds = self.doc["traffic"]["ms"] / 1000
        self.assertEqual(module.title_of(self.doc).split("\n")[0],
                         "cantest 16 0 3 0x1400 0 0 100 100000000: IN PROGRESS (the run so far, "
                         f"{seconds:.1f} s of traffic, no verdict yet)")
        # The dotted line marks where the report ends, not the cycles' end.
        page = module.render(self.doc)
        legend = "".join(t for t, _, kind in page.texts if kind == "legend").replace(" ", "")
        self.assertIn("endofthereportinprogress:therunwenton", legend)
        self.assertNotIn("endofthetransmitcycles", legend)


class BadReports(unittest.TestCase):
    def write(self, name, content):
        path = os.path.join(WORK.name, name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        return path

    def changed(self, change):
        doc = report_of("passed")
        change(doc)
        return json.dumps(doc)

    def test_a_report_it_cannot_read_gives_one_line_and_status_1(self):
        good = open(REPORTS["passed"]).read()
        cases = [
            # name, content (None: no file), the line after "cantest-plot: PATH: "
            ("missing", None, "cannot read: No such file or directory"),
            ("empty", "", "not JSON: Expecting value at line 1 column 1"),
            ("half", good[:len(good) // 2], None),  # "not JSON: ..." wherever it breaks
            ("array", "[1, 2]", "not a cantest report"),
            ("other-tool", '{"tool": "candump", "format": 1}', "not a cantest report"),
            ("format-2", self.changed(lambda d: d.update(format=2)),
             "report format 2: cantest-plot reads format 1"),
            ("no-channels", self.changed(lambda d: d.pop("channels")),
             'not a cantest report: no "channels" in the report'),
            ("text-in-series", self.changed(lambda d: d["channels"][0]["series"].append("x")),
             "not a cantest report: channels[0].series is not a list of frame counts"),
            ("short-fault-series", self.changed(lambda d: d["channels"][0]["fault_series"].pop()),
             "not a cantest report: channels[0].fault_series is not a list of counts beside "
             "the series"),
            ("short-wire-series", self.changed(lambda d: d["channels"][0]["wire_series"].pop()),
             "not a cantest report: channels[0].wire_series is not a list of times beside "
             "the series"),
            ("bus-limit-zero", self.changed(lambda d: d["channels"][1].update(bus_limit=0)),
             "not a cantest report: channels[1].bus_limit is not positive"),
            ("bit-rate-text", self.changed(lambda d: d["bus"].update(bit_rate="fast")),
             'not a cantest report: "bit_rate" in bus is "fast"'),
            ("no-traffic-start", self.changed(lambda d: d["traffic"].pop("start_ms")),
             'not a cantest report: no "start_ms" in traffic'),
            ("bad-channel", self.changed(lambda d: d["channels"][1].update(channel=9)),
             "not a cantest report: channels[1].channel is not 0 to 3"),
            ("fd-rate-text", self.changed(lambda d: d.update(fd={"dbitrate": "2M", "brs": True,
                                                                 "mix": False})),
             'not a cantest report: "dbitrate" in fd is "2M"'),
            ("not-utf8", b'{"tool": "\xff"}', "not a cantest report: not UTF-8 text"),
            # Only a report of a run still going may lack the verdict.
            ("no-outcome", self.changed(lambda d: d.update(outcome=None)),
             'not a cantest report: "outcome" in the report is null'),
            ("progress-text", self.changed(lambda d: d.update(in_progress="yes")),
             'not a cantest report: "in_progress" in the report is "yes"'),
        ]
        for name, content, line in cases:
            with self.subTest(case=name):
                path = os.path.join(WORK.name, "bad-" + name + ".json")
                if content is not None:
                    path = self.write("bad-" + name + ".json", content)
                out = os.path.join(WORK.name, "bad-" + name + ".png")
                done = plot(path, out)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                prefix = f"cantest-plot: {path}: "
                if line is None:
                    self.assertTrue(done.stderr.startswith(prefix + "not JSON: "), done.stderr)
                else:
                    self.assertEqual(done.stderr, prefix + line + "\n")
                self.assertFalse(os.path.exists(out))

    def test_an_image_it_cannot_write_gives_one_line_and_status_1(self):
        out = os.path.join(WORK.name, "no-such-dir", "p.png")
        done = plot(REPORTS["passed"], out)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, f"cantest-plot: {out}: cannot write: No such file or "
                                      "directory\n")

    def test_help_is_an_answer_on_standard_output_and_status_0(self):
        for args in (["--help"], ["-h"]):
            with self.subTest(args=args):
                done = subprocess.run([PLOT] + args, capture_output=True, text=True)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr, "")
                self.assertTrue(done.stdout.startswith("usage: cantest-plot REPORT.json OUT.png\n"))

    def test_wrong_usage_gives_the_usage_line_and_status_2(self):
        for args in ([], [REPORTS["passed"]], ["a", "b", "c"], ["--help", "x"]):
            with self.subTest(args=args):
                done = subprocess.run([PLOT] + args, capture_output=True, text=True)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stderr, "usage: cantest-plot REPORT.json OUT.png\n")


if __name__ == "__main__":
    unittest.main()
