"""Install like a Debian tool: the man pages render without warnings and name
every setting the sources read; cmake --install puts each file in its place;
the DEB package declares its dependencies, holds exactly those files, and the
tool unpacked from it into a temporary root runs the usage example, whose
report the packaged plot draws.

Environment (set by CMake): CANTEST_SOURCE_DIR, CANTEST_BUILD_DIR.
"""
import gzip
import json
import os
import re
import stat
import subprocess
import tempfile
import unittest

from tool_env import tool_env

SOURCE = os.environ["CANTEST_SOURCE_DIR"]
BUILD = os.environ["CANTEST_BUILD_DIR"]
PAGES = ["cantest.1", "cantest-plot.1"]

# Every file an install holds, under its prefix, with its mode.
INSTALLED = {
    "bin/cantest": 0o755,
    "bin/cantest-plot": 0o755,
    "share/man/man1/cantest.1.gz": 0o644,
    "share/man/man1/cantest-plot.1.gz": 0o644,
    "share/doc/cantest/README.md": 0o644,
    "share/doc/cantest/doc/soak-plot.png": 0o644,
}

USAGE_EXAMPLE = ["16", "0", "3", "0x1400", "2", "3", "10", "1000"]


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


def render_warnings(page_text):
    done = run(["groff", "-man", "-ww", "-z"], input=page_text)
    return done.returncode, done.stderr


def expect_usage_example_transcript(test, out):
    """The usage example's standard output, line by line: exact lines, the
    probe's seconds and the elapsed time as they vary, progress lines
    skipped."""
    want = [
        "DevType=16, DevIdx=0, ChMask=0x3, Baud=0x1400, TxType=2, TxSleep=3, "
        "TxFrames=0x0000000a(10), TxCount=0x000003e8(1000)",
        "VCI_OpenDevice succeeded",
        "VCI_InitCAN(0) succeeded", "VCI_StartCAN(0) succeeded",
        "VCI_InitCAN(1) succeeded", "VCI_StartCAN(1) succeeded",
        re.compile(r"VCI_Receive returned: time ~= [012] seconds"),
        re.compile(r"VCI_Receive returned: time ~= [123] seconds"),
        re.compile(r"VCI_Receive returned: time ~= [234] seconds"),
        "<ENTER> to start TX: 10*1000 frames/channel, baud: t0=0x00, t1=0x14...",
        "TX stopped, <ENTER> to terminate RX-threads...",
        "CAN0 RX thread terminated, 20000 frames received & verified: no error",
        "CAN1 RX thread terminated, 20000 frames received & verified: no error",
        "",
        re.compile(r" \*{5} 10000 frames/channel transferred, [0-9]+ seconds elapsed \*{5}"),
        re.compile(r"        performance: [0-9]+ frames/channel/second"),
        "VCI_CloseDevice",
    ]
    progress = re.compile(r"CAN[01]: [0-9]+ frames received & verified")
    got = [line for line in out.split("\n")[:-1] if not progress.fullmatch(line)]
    test.assertEqual(len(got), len(want), out)
    for line, expected in zip(got, want):
        if isinstance(expected, str):
            test.assertEqual(line, expected)
        else:
            test.assertRegex(line, expected)
    test.assertTrue(out.endswith("VCI_CloseDevice\n"))


class ManPages(unittest.TestCase):
    def page(self, name):
        with open(os.path.join(SOURCE, "man", name)) as f:
            return f.read()

    def test_pages_render_without_warnings(self):
        for name in PAGES:
            with self.subTest(page=name):
                self.assertEqual(render_warnings(self.page(name)), (0, ""))

    def test_cantest_page_names_every_setting_the_sources_read(self):
        # What the tool and the library read with getenv; the faulty kernel
        # services' setting belongs to a test build and is left out.
        settings = set()
        for folder in ("driver", "canlib"):
            for name in os.listdir(os.path.join(SOURCE, folder)):
                if not name.endswith(".cpp") or name == "rt_refuse.cpp":
                    continue
                with open(os.path.join(SOURCE, folder, name)) as f:
                    settings |= set(re.findall(r'getenv\("(CANTEST_[A-Z_]+)"\)', f.read()))
        self.assertGreaterEqual(len(settings), 6, settings)
        page = self.page("cantest.1")
        for setting in sorted(settings):
            self.assertIn(setting, page)

    def test_cantest_page_names_every_option_the_tool_takes(self):
        # The options main.cpp gives getopt_long, each with its short form.
        with open(os.path.join(SOURCE, "driver", "main.cpp")) as f:
            options = re.findall(r'\{"([a-z-]+)", [a-z_]+_argument, nullptr, \'(.)\'\}', f.read())
        self.assertGreaterEqual(len(options), 6, options)
        page = self.page("cantest.1").replace("\\-", "-")
        for name, letter in options:
            with self.subTest(option=name):
                self.assertIn(f'.BR -{letter} ", " --{name}', page)
        self.assertIn("is not a standard bus timing", page)
        self.assertIn("CANTEST_WIRING", page)

    def test_cantest_page_holds_arguments_verdict_lines_and_exit_statuses(self):
        page = self.page("cantest.1").replace("\\-", "-")
        for text in ["DevType", "DevIdx", "ChMask", "Baud", "TxType", "TxSleep", "TxFrames",
                     "TxCount", "verify_frame() failed", "VCI_Receive() failed", "TX failed",
                     "lost (first: frame", "duplicated (first: frame", "out of order (first: frame",
                     "no frame received from any sender", "that this test did not send",
                     "nothing tested:",
                     "error(s) detected, test failed", "frames/channel transferred",
                     "performance:", "VCI_OpenDevice failed", ".SH EXIT STATUS",
                     ".SH EXAMPLES", "CANTEST_EXIT_STATUS=verdict"]:
            self.assertIn(text, page)
        exit_status = page[page.index(".SH EXIT STATUS"):page.index(".SH EXAMPLES")]
        for status in ("0", "1", "2"):
            self.assertIn(f".B {status}\n", exit_status)


class Install(unittest.TestCase):
    def test_cmake_install_puts_each_file_in_its_place(self):
        with tempfile.TemporaryDirectory(prefix="cantest-install-") as prefix:
            done = run(["cmake", "--install", BUILD, "--prefix", prefix, "--strip"])
            self.assertEqual(done.returncode, 0, done.stderr)
            found = {}
            for root, _, files in os.walk(prefix):
                for name in files:
                    path = os.path.join(root, name)
                    found[os.path.relpath(path, prefix)] = stat.S_IMODE(os.stat(path).st_mode)
            self.assertEqual(found, INSTALLED)
            # The pages are the sources, compressed.
            for name in PAGES:
                with gzip.open(os.path.join(prefix, "share/man/man1", name + ".gz"), "rt") as f:
                    with open(os.path.join(SOURCE, "man", name)) as source:
                        self.assertEqual(f.read(), source.read())
            done = run([os.path.join(prefix, "bin/cantest")])
            self.assertEqual(done.returncode, 0)
            self.assertTrue(done.stdout.startswith("test [DevType] [DevIdx] [ChMask]"))


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="cantest-package-")
        done = run(["cpack", "-G", "DEB", "-B", cls.work.name,
                    "--config", os.path.join(BUILD, "CPackConfig.cmake")])
        cls.cpack = done
        debs = [n for n in os.listdir(cls.work.name) if n.endswith(".deb")]
        cls.deb = os.path.join(cls.work.name, debs[0]) if len(debs) == 1 else None

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def setUp(self):
        self.assertIsNotNone(self.deb, self.cpack.stdout + self.cpack.stderr)

    def field(self, name):
        done = run(["dpkg-deb", "-f", self.deb, name])
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def test_control_fields_declare_the_dependencies(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"cantest_1.0.0_{arch}.deb")
        self.assertEqual(self.field("Package"), "cantest")
        self.assertEqual(self.field("Version"), "1.0.0")
        self.assertEqual(self.field("Architecture"), arch)
        self.assertEqual(self.field("Recommends"), "python3-matplotlib")
        # From the libraries the binary links, with versions.
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for library in ("libc6", "libstdc++6", "libgcc-s1", "libsocketcan2", "libnl-3-200",
                        "libnl-route-3-200"):
            self.assertIn(library, depends)
        self.assertRegex(self.field("Depends"), r"libc6 \(>= [0-9.]+\)")

    def test_package_holds_exactly_the_installed_files(self):
        done = run(["dpkg-deb", "-c", self.deb])
        self.assertEqual(done.returncode, 0, done.stderr)
        files = {}
        for line in done.stdout.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path] = mode
        want = {"./usr/" + path: "-rwxr-xr-x" if m == 0o755 else "-rw-r--r--"
                for path, m in INSTALLED.items()}
        self.assertEqual(files, want)

    def test_packaged_tool_runs_the_usage_example_and_plots_it(self):
        root = os.path.join(self.work.name, "root")
        done = run(["dpkg-deb", "-x", self.deb, root])
        self.assertEqual(done.returncode, 0, done.stderr)
        tool = os.path.join(root, "usr/bin/cantest")
        report = os.path.join(self.work.name, "run.json")
        done = subprocess.run([tool] + USAGE_EXAMPLE, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120,
                              env=tool_env(CANTEST_REPORT=report, CANTEST_EXIT_STATUS="verdict"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        expect_usage_example_transcript(self, done.stdout)
        with open(report) as f:
            doc = json.load(f)
        self.assertEqual((doc["outcome"], doc["version"]), ("passed", "1.0.0"))
        self.assertEqual([c["verified"] for c in doc["channels"]], [20000, 20000])
        # The packaged plot draws it; the packaged page renders.
        png = os.path.join(self.work.name, "run.png")
        done = run([os.path.join(root, "usr/bin/cantest-plot"), report, png])
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with gzip.open(os.path.join(root, "usr/share/man/man1/cantest.1.gz"), "rt") as f:
            self.assertEqual(render_warnings(f.read()), (0, ""))


if __name__ == "__main__":
    unittest.main()
