"""The documents held to the code, so they cannot drift from it: cantest(1)'s
report example against the reports the tool writes, its exit statuses
against the runs that give them, both pages' dates and versions against the
release, the rendered pages and the README within 80 columns, the figures
docs/ and the README give against the constants they come from, and the
benches' goals named in docs/performance.md against the scripts.

Environment (set by CMake): CANTEST_BINARY, the tool; CANTEST_SOURCE_DIR,
the tree.
"""
import json
import os
import re
import subprocess
import tempfile
import unittest

from tool_env import tool_env

TOOL = os.environ["CANTEST_BINARY"]
SOURCE = os.environ["CANTEST_SOURCE_DIR"]


def text(*path):
    with open(os.path.join(SOURCE, *path)) as f:
        return f.read()


def page():
    return text("man", "cantest.1").replace("\\-", "-")


def section(name):
    at = page().index(".SH " + name)
    return page()[at:page().index("\n.SH ", at + 1)]


def constant(path, name):
    """The value of a constexpr NAME = expression; in a source file (integer
    literals, their u suffix, shifts, products and sums)."""
    found = re.search(r"\b" + name + r"\s*=\s*([^;\n]+)", text(*path.split("/")))
    assert found, (path, name)
    expression = re.sub(r"uint64_t\{([0-9]+)\}", r"\1", found.group(1))
    expression = re.sub(r"\b([0-9]+)u\b", r"\1", expression)
    assert re.fullmatch(r"[0-9 <>*+()x]+", expression), expression
    return eval(expression)


def number(shown):
    return float(shown.replace(",", ""))


class ManReport(unittest.TestCase):
    """Every field the tool writes appears in the page: the top level, the
    traffic, a channel, a sender and the controller in the example; the far
    side's object in its paragraph."""

    @classmethod
    def setUpClass(cls):
        runs = {"classic": ({}, ["16", "0", "3", "0x1400", "0", "0", "10", "2"]),
                "fd": ({"CANTEST_FD": "dbitrate=2000000"},
                       ["16", "0", "3", "0x1c00", "0", "0", "10", "2"]),
                "peer": ({"CANTEST_SIM_PEER": "echo@1", "CANTEST_PEER": "canfdtest"},
                         ["16", "0", "1", "0x1400", "2", "0", "10", "2"])}
        cls.reports = {}
        with tempfile.TemporaryDirectory(prefix="cantest-docs-") as work:
            started = []
            for name, (settings, args) in runs.items():
                env = tool_env()
                env.update(settings)
                path = os.path.join(work, name + ".json")
                started.append((name, path, subprocess.Popen(
                    [TOOL, "-r", path] + args, stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)))
            for name, path, process in started:
                process.wait(timeout=120)
                with open(path) as f:
                    cls.reports[name] = json.load(f)

    def example_keys(self):
        report = section("REPORT")
        at = report.index("That of the usage example")
        example = report[at:report.index(".ft\n.fi", at)]
        return set(re.findall(r'"([A-Za-z_0-9]+)":', example))

    def test_the_example_holds_every_field_the_tool_writes(self):
        shown = self.example_keys()
        for name, report in self.reports.items():
            channel = report["channels"][0]
            heard = next(s for s in channel["senders"] if s["delay_ms"] is not None)
            parts = {"top level": report, "traffic": report["traffic"], "channel": channel,
                     "sender": heard, "controller": channel["controller"],
                     "frames_by_kind": channel["frames_by_kind"],
                     "delay_ms": heard["delay_ms"]}
            for part, fields in parts.items():
                with self.subTest(run=name, part=part):
                    self.assertEqual(set(fields) - shown, set())

    def test_the_far_side_paragraph_names_every_field_of_its_object(self):
        peer = self.reports["peer"]["peer"]
        channel = peer["channels"][0]
        fields = (set(peer) | set(channel) | set(channel["round_trip_series"])
                  | set(channel["round_trip_ms"]) | set(channel["own_pings"] or {}))
        far = section("FAR SIDE")
        at = far.index("The report gets a")
        named = set(re.findall(r"^\.B[R]? ([a-z_0-9]+)", far[at:], re.M))
        named |= set(re.findall(r"^\.RB \( ([a-z_0-9]+)", far[at:], re.M))
        self.assertEqual(fields - named - {"channels", "channel"}, set())


class ManExitStatus(unittest.TestCase):
    def test_every_refused_setting_is_named_and_gives_2_under_the_verdict(self):
        # The settings the tool refuses before a run (refuse_setting in
        # driver/), each with a value it cannot read.
        refused = set()
        for room, _, names in os.walk(os.path.join(SOURCE, "driver")):
            for name in names:
                if name.endswith(".cpp"):
                    refused |= set(re.findall(r'refuse_setting\("(CANTEST_[A-Z_]+)"',
                                              text(room, name)))
        self.assertGreaterEqual(len(refused), 3, refused)
        statuses = section("EXIT STATUS")
        for setting in sorted(refused):
            with self.subTest(setting=setting):
                self.assertIn(setting, statuses)
                env = tool_env()
                env[setting] = "bogus"
                for option, status in ((["-e"], 2), ([], 0)):
                    done = subprocess.run([TOOL] + option + "16 0 3 0x1400 0 0 1 1".split(),
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          text=True, timeout=60, env=env)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn(f"cantest: {setting}=", done.stderr)
        for status in ("0", "1", "2"):
            self.assertIn(f".B {status}\n", statuses)
        # 128 and each stop signal's number.
        self.assertIn(".BR 129 \", \" 130 \", \" 143\n", statuses)
        stops = re.search(r"stop_signals\[\] = \{([A-Z, ]+)\}",
                          text("driver", "base", "stop_signal.cpp")).group(1)
        self.assertEqual(sorted(stops.replace(" ", "").split(",")),
                         ["SIGHUP", "SIGINT", "SIGTERM"])


class Release(unittest.TestCase):
    def test_pages_carry_the_release_date_and_version(self):
        changelog = text("packaging", "changelog")
        version = re.match(r"cantest \(([0-9.]+)-[0-9]+\)", changelog).group(1)
        stamp = re.search(r"^ -- .*  \w+, (\d+) (\w+) (\d{4}) ", changelog, re.M)
        months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
        date = f"{stamp.group(3)}-{months.index(stamp.group(2)) + 1:02}-{int(stamp.group(1)):02}"
        self.assertIn(f"project(cantest VERSION {version} ", text("CMakeLists.txt"))
        for name in ("cantest.1", "cantest-plot.1"):
            with self.subTest(page=name):
                th = text("man", name).split("\n")[0]
                self.assertRegex(th, rf'^\.TH \S+ 1 {date} "cantest {re.escape(version)}" ')
        # The package file names the README and docs/install.md show.
        for doc in (("README.md",), ("docs", "install.md")):
            for shown in re.findall(r"cantest(?:-plot)?_([0-9.]+-[0-9]+)_", text(*doc)):
                self.assertEqual(shown, re.match(r"cantest \(([^)]+)\)", changelog).group(1))


class Widths(unittest.TestCase):
    def test_rendered_pages_fit_80_columns(self):
        for name in ("cantest.1", "cantest-plot.1"):
            with self.subTest(page=name):
                done = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=78n", "-P-cbou",
                                       os.path.join(SOURCE, "man", name)],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                wide = [line for line in done.stdout.split("\n") if len(line) > 80]
                self.assertEqual(wide, [])

    def test_readme_lines_fit_80_columns_but_the_tools_own_lines(self):
        # A line the tool prints, shown in a console or text block, stays as
        # the tool prints it (the transcripts compare it exactly); commands
        # wrap with a shell continuation.
        block = None
        for line in text("README.md").split("\n"):
            if line.startswith("```"):
                block = None if block else line[3:]
                continue
            if len(line) <= 80:
                continue
            with self.subTest(line=line):
                self.assertIn(block, ("console", "text"))
                self.assertFalse(line.startswith("$ "))


# The figures the documents give, each beside what gives it in the code:
# (document, the figure as the text shows it, its value from the code).
def figures():
    sim_rx = constant("canlib/sim/card.h", "SIM_RX_FRAMES")
    in_flight = constant("driver/matching/sent.cpp", "SENT_IN_FLIGHT")
    batch = constant("driver/matching/sent.h", "RX_BATCH")
    slots = in_flight + batch + 1000
    series_slots = constant("driver/matching/series.h", "SERIES_SLOTS")
    series_arrays = len(re.findall(r"uint64_t \w+\[SERIES_SLOTS\]", text("driver", "matching", "series.h")))
    width = constant("driver/matching/series.h", "SERIES_SLOT_NS") / 1e9
    while width * series_slots < 3600:
        width *= 2
    sizes = {name: int(size) for name, size in re.findall(
        r"static_assert\(sizeof\((\w+)\) == ([0-9]+)\);", text("device", "can_types.h"))}
    mixes = int(re.search(r"#define CANTEST_MIXES_DEFAULT ([0-9]+)",
                          text("tests", "verdict", "fault_mix_test.cpp")).group(1))
    outage_share = int(re.search(r'"CANTEST_OUTAGE_MIXES", CANTEST_MIXES_DEFAULT / ([0-9]+)\)',
                                 text("tests", "verdict", "fault_mix_test.cpp")).group(1))
    return [
        ("docs/simulated-card.md", r"over ([0-9]+) random fault mixes", mixes),
        ("docs/simulated-card.md", r"on top of ([0-9]+) of those mixes", mixes // outage_share),
        ("docs/simulated-card.md", r"receive buffer holds ([0-9,]+) frames", sim_rx),
        ("docs/simulated-card.md", r"\(([0-9]+) frames\)`\)\n  and returns -1", sim_rx),
        ("docs/simulated-card.md", r"into a ([0-9]+)-frame transmit queue",
         constant("canlib/sim/card.h", "SIM_TX_QUEUE")),
        ("docs/simulated-card.md", r"at most ([0-9]+) ms after the first of them",
         constant("canlib/sim/card.h", "SIM_RX_BURST_NS") / 1e6),
        ("docs/simulated-card.md", r"took ([0-9]+) or\n  more\)",
         constant("canlib/sim/card.h", "SIM_RX_STREAM_FRAMES")),
        ("docs/simulated-card.md", r"at most ([0-9]+) ms after; at once",
         constant("canlib/sim/card.h", "SIM_RX_STREAM_NS") / 1e6),
        ("docs/socketcan.md", r"gather for up to ([0-9]+) ms \(up",
         constant("canlib/socketcan/card.h", "SOCK_RX_BURST_NS") / 1e6),
        ("docs/socketcan.md", r"to ([0-9]+) ms while a stream runs",
         constant("canlib/socketcan/card.h", "SOCK_RX_STREAM_NS") / 1e6),
        ("docs/socketcan.md", r"took ([0-9]+) frames or more",
         constant("canlib/socketcan/card.h", "SOCK_RX_STREAM_FRAMES")),
        ("docs/socketcan.md", r"asks for an ([0-9]+) MB receive",
         constant("canlib/socketcan/card.h", "SOCK_RCVBUF_BYTES") / 2**20),
        ("docs/decisions.md", r"receive buffer\n\(([0-9,]+) frames\)", sim_rx),
        ("docs/decisions.md", r"([0-9.]+) MB a channel for 1000-frame batches",
         round(slots * 16 / 1e6, 1)),
        ("driver/matching/sent.cpp", r"16 bytes a slot, ([0-9,]+) slots", slots),
        ("driver/matching/sent.cpp", r"slots \(([0-9.]+) MB\)", round(slots * 16 / 1e6, 1)),
        ("docs/decisions.md", r"It has ([0-9]+) slots", series_slots),
        ("docs/decisions.md", r"slots\nof ([0-9]+) ms",
         constant("driver/matching/series.h", "SERIES_SLOT_NS") / 1e6),
        ("docs/decisions.md", r"memory is fixed \(([0-9]+) KB a channel\)",
         series_arrays * series_slots * 8 / 1024),
        ("docs/decisions.md", r"points of ([0-9.]+) s", width),
        ("docs/decisions.md", r"some ([0-9]+) points", round(3600 / width, -1)),
        ("docs/decisions.md", r"taken a frame for ([0-9]+) ms",
         int(re.search(r"TestWaits = \{[0-9A-Z_]+, [0-9A-Z_]+, [0-9A-Z_]+, ([0-9]+)\}",
                       text("driver", "phases", "phases.cpp")).group(1))),
        ("docs/decisions.md", r"at most ([0-9]+) s\.",
         constant("driver/phases/receiver.cpp", "FLIGHT_MAX_MS") / 1000),
        ("docs/install.md", r"under ([0-9]+) MB",
         constant("tests/tools/package_test.py", "PLOT_INSTALL_MB")),
        ("man/cantest.1", r"receive buffer \(([0-9,]+) frames\), a", sim_rx),
        ("man/cantest.1", r"([0-9.]+) MB a channel for\n1000-frame batches",
         round(slots * 16 / 1e6, 1)),
        ("man/cantest.1", r"taken a frame for ([0-9]+) ms",
         int(re.search(r"TestWaits = \{[0-9A-Z_]+, [0-9A-Z_]+, [0-9A-Z_]+, ([0-9]+)\}",
                       text("driver", "phases", "phases.cpp")).group(1))),
        ("man/cantest.1", r"taken a frame for [0-9]+ ms, at most ([0-9]+) s\.",
         constant("driver/phases/receiver.cpp", "FLIGHT_MAX_MS") / 1000),
        ("man/cantest.1", r"([0-9]+) MB receive buffer\); a failed reception",
         constant("canlib/socketcan/card.h", "SOCK_RCVBUF_BYTES") / 2**20),
        ("man/cantest.1", r"Slots start at ([0-9]+) ms",
         constant("driver/matching/series.h", "SERIES_SLOT_NS") / 1e6),
        ("man/cantest.1", r"never holds more than ([0-9]+) of them", series_slots),
        ("man/cantest.1", r"about every ([0-9]+) seconds a new one",
         constant("driver/report/report.cpp", "REPORT_KEEP_MS") / 1000),
        ("man/cantest.1", r"it shows them about once a second",
         constant("driver/phases/receiver.h", "RX_SHOW_NS") / 1e9),
        ("man/cantest.1", r"or none came for ([0-9]+) ms",
         constant("driver/farside/peer_traffic.cpp", "PEER_QUIET_MS")),
        ("man/cantest.1", r"count to ([0-9]+) frames, to\n400",
         int(re.search(r"Count\) / ([0-9]+) >= progress", text("driver", "phases", "receiver.cpp")).group(1))),
        ("man/cantest.1", r"a transmit waits ([0-9]+) seconds for an interface",
         constant("canlib/socketcan/card.h", "SOCK_GONE_WAIT_NS") / 1e9),
        ("docs/simulated-card.md", r"Its transmit call waits up to ([0-9]+) s",
         constant("canlib/sim/card.h", "SIM_GONE_WAIT_NS") / 1e9),
        ("docs/socketcan.md", r"The transmit waits ([0-9]+) s for an\s+interface",
         constant("canlib/socketcan/card.h", "SOCK_GONE_WAIT_NS") / 1e9),
        ("docs/decisions.md", r"\(a ([0-9]+) KB copy;",
         series_arrays * series_slots * 8 / 1024),
        ("docs/robustness.md", r"at most ([0-9]+) KiB",
         constant("driver/base/terminal.h", "PROMPT_LINE_MAX") / 1024),
        ("docs/socketcan.md", r"more than ([0-9]+)% off the one asked for",
         100 / int(re.search(r"return diff \* ([0-9]+) <= want;",
                             text("canlib", "socketcan", "check.cpp")).group(1))),
        ("man/cantest.1", r"receive buffer holds ([0-9,]+) frames", sim_rx),
        ("man/cantest.1", r"Its transmit call waits up to ([0-9]+) s",
         constant("canlib/sim/card.h", "SIM_GONE_WAIT_NS") / 1e9),
        ("man/cantest.1", r"\nAt most ([0-9]+)\.\n",
         constant("canlib/sim/settings.cpp", "SIM_MS_MOST")),
        ("docs/simulated-card.md", r"`0` \(default: no restart\) to `([0-9]+)`",
         constant("canlib/sim/settings.cpp", "SIM_MS_MOST")),
        ("man/cantest.1", r"milliseconds from 1 to ([0-9]+) \(default",
         int(re.search(r"return ms <= ([0-9]+) \? ms \* 1000000",
                       text("canlib", "socketcan", "parse.cpp")).group(1))),
        ("man/cantest.1", r"milliseconds from 1 to [0-9]+ \(default ([0-9]+)\)",
         constant("canlib/socketcan/card.h", "SOCK_RX_STREAM_NS") / 1e6),
        ("man/cantest-plot.1", r"the bit rate over ([0-9]+)\nbits",
         constant("tools/cantest-plot", "MEAN_FRAME_BITS")),
        ("README.md", r"`CanFrame` \(([0-9]+) bytes\)", sizes["CanFrame"]),
        ("README.md", r"`CanInitConfig` \(([0-9]+) bytes\)", sizes["CanInitConfig"]),
        ("README.md", r"`CanFdFrame` \(([0-9]+) bytes\)", sizes["CanFdFrame"]),
        ("README.md", r"`CanFdInitConfig` \(([0-9]+) bytes\)", sizes["CanFdInitConfig"]),
    ]


class Figures(unittest.TestCase):
    def test_each_figure_is_what_the_code_gives(self):
        for doc, shown, value in figures():
            with self.subTest(doc=doc, figure=shown):
                found = re.search(shown, text(*doc.split("/")))
                self.assertIsNotNone(found, "the figure is no longer in the text")
                shown_value = number(found.group(1)) if found.groups() else 1
                self.assertEqual(shown_value, value)

    def test_the_bus_off_table_is_the_one_the_card_is_held_to(self):
        # N, the sender's frame that goes bus-off and its counter then, as
        # SimStates.BusErrorsTakeASenderBusOff... holds the card to them.
        cases = re.findall(r"\{([0-9]+), ([0-9]+), ([0-9]+)\}",
                           text("tests", "sim", "sim_states_test.cpp"))
        held = {int(n): (int(frame), int(counter)) for n, frame, counter in cases}
        shown = {int(n): (int(frame), int(counter)) for n, frame, counter in re.findall(
            r"^  \| ([0-9]+) \| ([0-9]+) \| ([0-9]+) \|$", text("docs", "simulated-card.md"), re.M)}
        self.assertEqual(sorted(shown), list(range(1, 8)))
        self.assertEqual(shown, {n: held[n] for n in shown})
        self.assertEqual({n for n, (frame, _) in held.items() if frame == 0}, {8, 9, 12})
        self.assertIn("N = 8, 9 and 12 never\n  going bus-off", text("docs", "simulated-card.md"))
        # The man page gives the frames in a sentence.
        sentence = re.search(r"at N = 1, 2, 3, 4, 5, 6, 7 on its ([0-9a-z, \n]+) frame\.",
                             page()).group(1)
        self.assertEqual([int(n) for n in re.findall(r"([0-9]+)(?:st|nd|rd|th)", sentence)],
                         [held[n][0] for n in range(1, 8)])

    def test_file_lists_name_every_file_of_their_folder(self):
        for doc, folder in (("simulated-card.md", "canlib/sim"),
                            ("socketcan.md", "canlib/socketcan")):
            with self.subTest(doc=doc):
                body = text("docs", doc)
                paragraph = body[:body.index("\n\n", body.index(".cpp"))]
                listed = set(re.findall(r"`([a-z_]+\.cpp)`", paragraph))
                there = {n for n in os.listdir(os.path.join(SOURCE, *folder.split("/")))
                         if n.endswith(".cpp")}
                self.assertEqual(listed, there)

    def test_paths_named_are_in_the_tree(self):
        # A file or folder of the tree, or a program built from one (its
        # source beside it, or a target of its folder's CMakeLists.txt).
        pages = ["README.md", "man/cantest.1", "man/cantest-plot.1"]
        pages += ["docs/" + name for name in os.listdir(os.path.join(SOURCE, "docs"))]
        top = "tests|bench|vm|driver|canlib|device|tools|fuzz|man|packaging|cmake|docs|rtkernel"
        for doc in pages:
            body = text(*doc.split("/")).replace("\\-", "-")
            for path in set(re.findall(rf"(?<![\w/.])((?:{top})/[A-Za-z0-9_./-]*[A-Za-z0-9_])",
                                       body)):
                if "*" in path:
                    continue
                with self.subTest(doc=doc, path=path):
                    folder, name = os.path.split(path)
                    there = os.path.join(SOURCE, path)
                    lists = os.path.join(SOURCE, folder, "CMakeLists.txt")
                    built = os.path.exists(lists) and f"add_executable({name} " in text(
                        folder, "CMakeLists.txt")
                    self.assertTrue(os.path.exists(there) or os.path.exists(there + ".cpp")
                                    or os.path.exists(there + ".c") or built)

    def test_no_kernel_package_version_is_named(self):
        # The VM test takes whatever kernel linux-image-amd64 depends on.
        for name in os.listdir(os.path.join(SOURCE, "docs")):
            with self.subTest(doc=name):
                self.assertNotRegex(text("docs", name), r"[0-9]+\.[0-9]+\.[0-9]+-[0-9]+-amd64")


class Benches(unittest.TestCase):
    def test_the_goals_on_the_page_are_the_scripts(self):
        perf = text("docs", "performance.md")
        sim = text("bench", "sim-bench.sh")
        for goal, script in (("wire busy >= 99%", "s >= 99"), ("CPU <= 5% of one core", "c <= 5"),
                             ("ratio >= 0.7", "r >= 0.7")):
            with self.subTest(goal=goal):
                self.assertIn(goal, perf)
                self.assertIn(script, sim)
        self.assertIn("goal >= 99%", text("bench", "sim_fd_bus.cpp"))
        self.assertIn("at least 0.9 of the gathering pair", perf)
        self.assertIn("tool / gathering pair (goal >= 0.9)", text("bench", "vm-bench.sh"))

    def test_the_page_gives_no_measured_rate(self):
        # Measured rates belong to the run that printed them.
        perf = text("docs", "performance.md")
        self.assertNotRegex(perf, r"[0-9][0-9,.]* ?M? frames/s")
        self.assertNotRegex(perf, r"[0-9]\.[0-9]+ \(")


if __name__ == "__main__":
    unittest.main()
