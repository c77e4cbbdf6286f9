"""Install like a Debian tool: the man pages render without warnings and name
every setting the sources read; cmake --install puts each file in its place,
the compressed ones as Debian compresses them; the two DEB packages declare
their dependencies, hold exactly their files, and the tool unpacked from them
into a temporary root runs the usage example, whose report the packaged plot
draws.

Environment (set by CMake): CANTEST_SOURCE_DIR, CANTEST_BUILD_DIR, and
CANTEST_PACKAGE_DIR, where the Package.Build test left the packages.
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
PACKAGES = os.environ.get("CANTEST_PACKAGE_DIR", "")
PAGES = ["cantest.1", "cantest-plot.1"]
VERSION = "1.0.0-1"

# Every file each package holds, under its prefix, with its mode; an install
# holds both.
TOOL_FILES = {
    "bin/cantest": 0o755,
    "share/man/man1/cantest.1.gz": 0o644,
    "share/doc/cantest/README.md.gz": 0o644,
    "share/doc/cantest/changelog.Debian.gz": 0o644,
    "share/doc/cantest/copyright": 0o644,
    "share/lintian/overrides/cantest": 0o644,
}
PLOT_FILES = {
    "bin/cantest-plot": 0o755,
    "share/man/man1/cantest-plot.1.gz": 0o644,
    "share/doc/cantest-plot/changelog.Debian.gz": 0o644,
    "share/doc/cantest-plot/copyright": 0o644,
    "share/lintian/overrides/cantest-plot": 0o644,
}
INSTALLED = {**TOOL_FILES, **PLOT_FILES}

# The compressed files and their sources.
PACKED = {
    "share/man/man1/cantest.1.gz": "man/cantest.1",
    "share/man/man1/cantest-plot.1.gz": "man/cantest-plot.1",
    "share/doc/cantest/README.md.gz": "README.md",
    "share/doc/cantest/changelog.Debian.gz": "packaging/changelog",
    "share/doc/cantest-plot/changelog.Debian.gz": "packaging/changelog",
}

USAGE_EXAMPLE = ["16", "0", "3", "0x1400", "2", "3", "10", "1000"]


def packages():
    """The two packages Package.Build made, by name: {"cantest": path, ...}."""
    found = {}
    for name in sorted(os.listdir(PACKAGES)) if PACKAGES and os.path.isdir(PACKAGES) else []:
        if name.endswith(".deb"):
            found[name.split("_")[0]] = os.path.join(PACKAGES, name)
    return found


def deb_field(deb, name):
    done = subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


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
        re.compile(r"        bus load: CAN0 [0-9]+\.[0-9]%, CAN1 [0-9]+\.[0-9]%"),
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


def expect_run_and_plot(test, argv_of, work_inside, work_outside, env):
    """The installed tool runs the usage example (exit status by verdict,
    report on): exact transcript, nothing on stderr, a passed report; the
    installed plot draws that report to a PNG. argv_of gives the command line
    that starts an installed program by name; the tools see the work folder as
    work_inside, this test as work_outside."""
    report = work_inside + "/run.json"
    done = subprocess.run(argv_of("cantest") + USAGE_EXAMPLE, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120,
                          env=dict(env, CANTEST_REPORT=report, CANTEST_EXIT_STATUS="verdict"))
    test.assertEqual(done.returncode, 0, done.stderr)
    test.assertEqual(done.stderr, "")
    expect_usage_example_transcript(test, done.stdout)
    with open(os.path.join(work_outside, "run.json")) as f:
        doc = json.load(f)
    test.assertEqual((doc["outcome"], doc["version"]), ("passed", "1.0.0"))
    test.assertEqual([c["verified"] for c in doc["channels"]], [20000, 20000])
    done = run(argv_of("cantest-plot") + [report, work_inside + "/run.png"], env=env)
    test.assertEqual((done.returncode, done.stderr), (0, ""))
    with open(os.path.join(work_outside, "run.png"), "rb") as f:
        test.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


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
            for root, _, names in os.walk(os.path.join(SOURCE, folder)):
                for name in names:
                    if not name.endswith(".cpp") or name == "rt_refuse.cpp":
                        continue
                    with open(os.path.join(root, name)) as f:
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


# The header libraries compiled into cantest: the header its sources include,
# the Debian package it comes from, and its licence, whose text must ship too.
COMPILED_IN = [
    ("xxhash.h", "libxxhash-dev", "BSD-2-clause"),
    ("nlohmann/json.hpp", "nlohmann-json3-dev", "Expat"),
]


def licence_paragraph(copyright, name):
    """The text of the stand-alone "License: name" paragraph, or None."""
    for paragraph in copyright.split("\n\n"):
        if paragraph.startswith(f"License: {name}\n"):
            return paragraph
    return None


def included_headers():
    """The <...> headers the tool's sources include."""
    found = set()
    for folder in ("driver", "canlib", "device", "rtkernel"):
        for root, _, files in os.walk(os.path.join(SOURCE, folder)):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(root, name), errors="replace") as f:
                        found.update(re.findall(r"^#include <([^>]+)>", f.read(), re.M))
    return found


class CopyrightCheck:
    def assertCompiledInLibrariesNamed(self, copyright):
        headers = included_headers()
        for header, package, licence in COMPILED_IN:
            with self.subTest(header=header):
                self.assertIn(header, headers, "the table names a header no source includes")
                files = "/usr/include/" + (header.split("/")[0] + "/*" if "/" in header else header)
                paragraph = next((p for p in copyright.split("\n\n")
                                  if p.startswith(f"Files: {files}\n")), None)
                self.assertIsNotNone(paragraph, f"no Files: {files} paragraph")
                self.assertIn(f"\nLicense: {licence}\n", paragraph + "\n")
                self.assertIn(package, paragraph)
                ours = licence_paragraph(copyright, licence)
                self.assertIsNotNone(ours, f"no License: {licence} paragraph")
                # The very text of the Debian package's copyright file.
                debian = f"/usr/share/doc/{package}/copyright"
                if os.path.exists(debian):
                    with open(debian) as f:
                        theirs = licence_paragraph(f.read(), licence)
                    self.assertIsNotNone(theirs)
                    self.assertEqual(" ".join(ours.split()), " ".join(theirs.split()))


class Install(CopyrightCheck, unittest.TestCase):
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
            for path, source in PACKED.items():
                with self.subTest(path=path):
                    with open(os.path.join(prefix, path), "rb") as f:
                        packed = f.read()
                    # As gzip -9n leaves it: no name, no time (so the same text
                    # gives the same file), most compression.
                    flags, mtime, extra = packed[3], packed[4:8], packed[8]
                    self.assertEqual((flags & 0x08, mtime, extra), (0, b"\0\0\0\0", 2))
                    with open(os.path.join(SOURCE, source), "rb") as f:
                        self.assertEqual(gzip.decompress(packed), f.read())
            for name in ("cantest", "cantest-plot"):
                with open(os.path.join(prefix, "share/doc", name, "copyright")) as f:
                    copyright = f.read()
                self.assertTrue(copyright.startswith(
                    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
                self.assertIn("License: Expat\n", copyright)
                self.assertCompiledInLibrariesNamed(copyright)
            done = run([os.path.join(prefix, "bin/cantest")])
            self.assertEqual(done.returncode, 0)
            self.assertTrue(done.stdout.startswith("test [DevType] [DevIdx] [ChMask]"))


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.debs = packages()

    def setUp(self):
        self.assertEqual(sorted(self.debs), ["cantest", "cantest-plot"],
                         f"the packages Package.Build makes, in {PACKAGES!r}")

    def field(self, package, name):
        value = deb_field(self.debs[package], name)
        self.assertIsNotNone(value, f"{package}: {name}")
        return value

    def test_control_fields_declare_the_dependencies(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        # package, architecture, Suggests
        for package, architecture, suggests in [
            ("cantest", arch, "cantest-plot"),  # the tool, built for this machine
            ("cantest-plot", "all", ""),  # the script, for every machine
        ]:
            with self.subTest(package=package):
                self.assertEqual(os.path.basename(self.debs[package]),
                                 f"{package}_{VERSION}_{architecture}.deb")
                self.assertEqual(self.field(package, "Package"), package)
                self.assertEqual(self.field(package, "Version"), VERSION)
                self.assertEqual(self.field(package, "Architecture"), architecture)
                self.assertEqual(self.field(package, "Suggests"), suggests)
                self.assertEqual(self.field(package, "Recommends"), "")
        # Only the libraries the binary links, with versions (dpkg-shlibdeps);
        # a sanitizer tree's binary links the sanitizers' runtimes too.
        depends = self.field("cantest", "Depends")
        names = [d.strip().split(" ")[0] for d in depends.split(",")]
        self.assertEqual(sorted(n for n in names if not re.fullmatch(r"lib[atub]+san[0-9]+", n)),
                         ["libc6", "libgcc-s1", "libnl-3-200", "libnl-route-3-200",
                          "libstdc++6"])
        self.assertRegex(depends, r"libc6 \(>= [0-9.]+\)")
        self.assertNotIn("python", depends)
        # The changelog's top entry is this version (a version raised in the
        # build alone would leave the changelog behind).
        with open(os.path.join(SOURCE, "packaging/changelog")) as f:
            self.assertEqual(f.readline().split(" ")[:2], ["cantest", f"({VERSION})"])
        # The plot's interpreter, its one library and its font.
        self.assertEqual(self.field("cantest-plot", "Depends"),
                         "python3, python3-cairo, fonts-dejavu-core")

    def test_each_package_holds_exactly_its_files(self):
        for package, want in [("cantest", TOOL_FILES), ("cantest-plot", PLOT_FILES)]:
            with self.subTest(package=package):
                done = run(["dpkg-deb", "-c", self.debs[package]])
                self.assertEqual(done.returncode, 0, done.stderr)
                files = {}
                for line in done.stdout.splitlines():
                    mode, owner, _, _, _, path = line.split(None, 5)
                    self.assertEqual(owner, "root/root", line)
                    if not mode.startswith("d"):
                        files[path] = mode
                self.assertEqual(files, {"./usr/" + path: "-rwxr-xr-x" if m == 0o755 else
                                         "-rw-r--r--" for path, m in want.items()})

    def test_packaged_tool_runs_the_usage_example_and_plots_it(self):
        with tempfile.TemporaryDirectory(prefix="cantest-package-") as work:
            root = os.path.join(work, "root")
            for deb in self.debs.values():
                done = run(["dpkg-deb", "-x", deb, root])
                self.assertEqual(done.returncode, 0, done.stderr)
            expect_run_and_plot(self, lambda program: [os.path.join(root, "usr/bin", program)],
                                work, work, tool_env())
            # The packaged page renders.
            with gzip.open(os.path.join(root, "usr/share/man/man1/cantest.1.gz"), "rt") as f:
                self.assertEqual(render_warnings(f.read()), (0, ""))


if __name__ == "__main__":
    unittest.main()
