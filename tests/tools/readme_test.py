"""The README as a newcomer follows it: every console block (lines "$ command"
and the output shown under each) is run against the built tool and its
output held to what the block shows; the real card's command line is read by
the tool as it stands; the layout table names the folders and files there
are; the links lead somewhere. Beside it, the help text and the man page's
standard bus timings, which the README sends the reader to.

What varies from run to run is matched loosely: progress lines are left out
on both sides (a "..." line in the block stands for them), the probe's and the
traffic's whole seconds, the rate (held to frames over seconds instead) and
the random frames' IDs. The ip link commands need root and a card; they are
not run.

Environment (set by CMake): CANTEST_BINARY, the tool; CANTEST_SOURCE_DIR, the
tree with the README.
"""
import os
import re
import shutil
import subprocess
import unittest

from tool_env import tool_env

TOOL = os.environ["CANTEST_BINARY"]
SOURCE = os.environ["CANTEST_SOURCE_DIR"]
README = os.path.join(SOURCE, "README.md")
SHOWN_TOOL = "build/release/driver/cantest"
PROGRESS = re.compile(r"CAN[0-3]: [0-9]+ frames received & verified")
MARK = "@@readme-test: next command@@"


def readme():
    with open(README) as f:
        return f.read()


def blocks(kind):
    return re.findall(r"^```" + kind + r"\n(.*?)^```$", readme(), re.S | re.M)


def joined(lines):
    """The lines with each shell continuation (a line ending in a backslash)
    joined to the line after it, as the shell reads them."""
    out = []
    for line in lines:
        if out and out[-1].endswith("\\"):
            out[-1] = out[-1][:-1] + line.lstrip()
        else:
            out.append(line)
    return out


def console_steps(block):
    """[(command, [shown output lines])] of one console block; a command runs
    on over the lines its continuations take."""
    steps = []
    continued = False
    for line in block.rstrip("\n").split("\n"):
        if continued:
            steps[-1] = (steps[-1][0][:-1] + line.lstrip(), [])
        elif line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            steps[-1][1].append(line)
        continued = (continued or line.startswith("$ ")) and line.endswith("\\")
    return steps


def loose(shown):
    """The pattern a shown line stands for."""
    free = [
        (r"time ~= [0-9]+ seconds", r"time ~= [0-4] seconds"),
        (r"transferred, [0-9]+ seconds elapsed", r"transferred, [0-9]+ seconds elapsed"),
        (r"performance: [0-9]+ frames", r"performance: [0-9]+ frames"),
        (r"[0-9]+\.[0-9]%", r"[0-9]+\.[0-9]%"),
        (r"ID=0x[0-9a-f]+", r"ID=0x[0-9a-f]+"),
    ]
    # Cut the shown line at its varying parts, escape the fixed text between
    # them, and put the free patterns in their place.
    pattern, at = "", 0
    spans = sorted((m.start(), m.end(), repl) for fixed, repl in free
                   for m in re.finditer(fixed, shown))
    for start, end, repl in spans:
        pattern += re.escape(shown[at:start]) + repl
        at = end
    return re.compile(pattern + re.escape(shown[at:]))


def run_block(steps):
    """Runs the commands in one shell, each with the status of the one before
    (so "echo $?" tells it); gives each command's standard output, and the
    standard error of all."""
    script = ""
    for command, _ in steps:
        script += f"printf '%s\\n' '{MARK}'; (exit $s); {command}; s=$?\n"
    script = "s=0\n" + script.replace(SHOWN_TOOL, TOOL)
    done = subprocess.run(["bash", "-c", script], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120, env=tool_env())
    outputs = done.stdout.split(MARK + "\n")[1:]
    return [out.split("\n")[:-1] for out in outputs], done.stderr


class Transcripts(unittest.TestCase):
    def test_console_blocks_show_what_the_tool_prints(self):
        found = blocks("console")
        self.assertGreaterEqual(len(found), 2, "the passing and the failing run")
        for block in found:
            steps = console_steps(block)
            with self.subTest(command=steps[0][0]):
                outputs, err = run_block(steps)
                self.assertEqual(err, "")
                self.assertEqual(len(outputs), len(steps))
                for (command, shown), got in zip(steps, outputs):
                    shown = [line for line in shown if line != "..." and not PROGRESS.fullmatch(line)]
                    got = [line for line in got if not PROGRESS.fullmatch(line)]
                    self.assertEqual(len(got), len(shown), (command, got))
                    for want, line in zip(shown, got):
                        self.assertRegex(line, loose(want), command)
                    self.check_rate(got)

    def check_rate(self, lines):
        # The rate is the frames a channel sent over the whole seconds.
        for at, line in enumerate(lines):
            total = re.fullmatch(r" \*{5} ([0-9]+) frames/channel transferred, ([0-9]+) "
                                 r"seconds elapsed \*{5}", line)
            if total and int(total.group(2)) > 0:
                frames, seconds = int(total.group(1)), int(total.group(2))
                self.assertEqual(lines[at + 1],
                                 f"        performance: {frames // seconds} frames/channel/second")

    def test_the_passing_run_passes_and_the_failing_run_fails(self):
        # The shown runs are what the text says they are.
        text = readme()
        self.assertIn("error(s) detected, test failed", blocks("console")[1])
        self.assertIn("performance:", blocks("console")[0])
        self.assertNotIn("error(s) detected", blocks("console")[0])
        self.assertIn("make run", text)
        self.assertIn("make test", text)


class RealCard(unittest.TestCase):
    def test_the_tools_command_line_is_read_as_shown(self):
        # The real card's cantest line, on a machine without that card: the
        # tool reads every option and number, tries to open the card, fails to,
        # and says so with status 2 (the ip link lines need root and a card).
        block = next(b for b in blocks("sh") if "ip link set can0 up" in b)
        line = next(l for l in joined(block.split("\n")) if l.startswith(SHOWN_TOOL))
        command = line.split(";")[0].split(" </dev/null")[0]
        args = command.split()[1:]
        env = tool_env()
        env.pop("CANTEST_SOCKETCAN", None)
        done = subprocess.run([TOOL] + args, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60, env=env)
        if os.path.exists("/sys/class/net/can0"):
            self.skipTest("this machine has a can0: the run would use it")
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("VCI_OpenDevice failed\n", done.stdout)
        self.assertRegex(done.stderr, r"canlib: VCI_OpenDevice: .*can0")


class Layout(unittest.TestCase):
    def table(self):
        # The layout: an entry per folder, "- `folder/`: what it holds".
        text = readme()
        at = text.index("## Layout")
        return text[at:text.index("\n## ", at + 1)]

    def test_every_folder_is_named_and_every_named_one_is_there(self):
        table = self.table()
        named = set(re.findall(r"^- `([a-z0-9/]+)/`", table, re.M))
        named |= set(re.findall(r"^- `[a-z/]+/`, `([a-z]+)/`", table, re.M))
        for folder in sorted(named):
            with self.subTest(folder=folder):
                self.assertTrue(os.path.isdir(os.path.join(SOURCE, folder)))
        top = {name for name in os.listdir(SOURCE)
               if os.path.isdir(os.path.join(SOURCE, name)) and not name.startswith(".")
               and name not in ("build", "doc")}
        self.assertEqual(top - named, set())

    def test_files_a_row_names_are_in_its_folder(self):
        # Each folder's entry, its wrapped lines joined.
        entries = re.findall(r"^- `([a-z0-9/]+)/`: (.*?)(?=^- |\Z)", self.table(), re.M | re.S)
        self.assertTrue(entries)
        for folder, row in entries:
            for name in re.findall(r"`([A-Za-z_]+\.(?:h|cpp))`", row):
                with self.subTest(folder=folder, file=name):
                    self.assertTrue(os.path.exists(os.path.join(SOURCE, folder, name)))

    def test_links_lead_to_pages_there_are(self):
        pages = [README] + [os.path.join(SOURCE, "docs", n)
                            for n in os.listdir(os.path.join(SOURCE, "docs"))]
        for page in pages:
            with open(page) as f:
                links = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", f.read())
            for link in links:
                with self.subTest(page=os.path.basename(page), link=link):
                    self.assertTrue(os.path.exists(os.path.join(os.path.dirname(page), link)))


class Help(unittest.TestCase):
    def test_help_names_every_setting_and_fits_80_columns(self):
        done = subprocess.run([TOOL, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0)
        for line in done.stdout.split("\n"):
            self.assertLessEqual(len(line), 80, line)
        settings = set()
        for folder in ("driver", "canlib"):
            for root, _, names in os.walk(os.path.join(SOURCE, folder)):
                for name in names:
                    if name.endswith(".cpp"):
                        with open(os.path.join(root, name)) as f:
                            settings |= set(re.findall(r'getenv\("(CANTEST_[A-Z_]+)"\)', f.read()))
        # Settings for tests and benchmarks only stay out of the help (the man
        # page has them).
        settings -= {"CANTEST_RT_REFUSE", "CANTEST_SOCKETCAN_TEST_DEAF", "CANTEST_SOCKETCAN_PROFILE",
                     "CANTEST_SOCKETCAN_GATHER_MS"}
        self.assertGreaterEqual(len(settings), 6, settings)
        for setting in sorted(settings):
            self.assertIn(f"  {setting}=", done.stdout)


class BusTimings(unittest.TestCase):
    def test_the_standard_timings_are_what_can_calc_bit_timing_gives(self):
        # The man page's standard values and the command it names for them:
        # Linux's SJA1000 drivers take the clock as half the 16 MHz crystal.
        with open(os.path.join(SOURCE, "man", "cantest.1")) as f:
            page = f.read().replace("\\-", "-")
        self.assertIn("can-calc-bit-timing -c 8000000 sja1000", page)
        standard = page[page.index("The standard values:"):page.index("; each with a jump width")]
        table = {int(rate) * (1000000 if unit == "M" else 1000): int(value, 16)
                 for value, rate, unit in re.findall(r"(0x[0-9a-f]{4}) ([0-9]+) ([kM])bit/s",
                                                     standard)}
        self.assertEqual(len(table), 9, standard)
        if shutil.which("can-calc-bit-timing") is None:
            self.skipTest("can-calc-bit-timing (can-utils) is not installed")
        done = subprocess.run(["can-calc-bit-timing", "-c", "8000000", "sja1000"],
                              capture_output=True, text=True, timeout=30)
        computed = {}
        for line in done.stdout.split("\n"):
            fields = line.split()
            if len(fields) >= 2 and fields[0].isdigit() and fields[-2].startswith("0x"):
                computed[int(fields[0])] = int(fields[-1], 16) << 8 | int(fields[-2], 16)
        for rate, baud in sorted(table.items()):
            with self.subTest(rate=rate):
                self.assertEqual(hex(computed.get(rate, -1)), hex(baud))


if __name__ == "__main__":
    unittest.main()
