"""The packages as Debian would take them: lintian passes both with no error
or warning; the tool is hardened; the Maintainer field comes from the
environment as Debian's tools take it, or from the build setting; and both
packages install into a fresh bookworm root, where the usage example runs and
its report is plotted (unpacked with dpkg-deb -x where no such root can be
made here).

Environment (set by CMake): CANTEST_SOURCE_DIR, CANTEST_BUILD_DIR,
CANTEST_PACKAGE_DIR.
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from install_test import BUILD, SOURCE, deb_field, expect_run_and_plot, packages, run
from tool_env import tool_env

SUITE = "bookworm"
# Where a made root is kept for the next run (it takes a minute and the
# network to make; some 350 MB with its package lists).
ROOT_CACHE = os.path.join(SOURCE, ".pkg-cache")
# The root keeps the dpkg status of its Essential packages alone, from before
# apt and the packages' dependencies went in: against it apt tells what
# installing a package would cost a system that has nothing else.
ESSENTIAL_STATUS = "/var/lib/dpkg/status.essential"
# What the plot package may cost with apt's defaults (recommends taken), in
# MB: some 41 today (python3, pycairo, cairo, a font); matplotlib's own
# dependencies and recommends came to 935.
PLOT_INSTALL_MB = 120
MMDEBSTRAP_TIMEOUT = 300
# What a login shell in the fresh root would have: nothing of this machine's.
ROOT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}


def dependency_names(deb):
    """The packages a package depends on, first of each alternative, without
    versions."""
    depends = deb_field(deb, "Depends") or ""
    return [d.split("|")[0].strip().split(" ")[0] for d in depends.split(",") if d.strip()]


def mmdebstrap_cause(done):
    """The line that says why mmdebstrap failed: apt's cause of the first
    failed fetch (say, no name resolution), else mmdebstrap's first error."""
    lines = done.stderr.splitlines()
    for line, after in zip(lines, lines[1:]):
        if line.startswith("Err:") and after.startswith(" "):
            return after.strip()
    errors = [line for line in lines if line.startswith("E: ")]
    return errors[0][3:] if errors else f"status {done.returncode}"


def bookworm_root(names):
    """A tarball of a minimal bookworm root holding the named packages, made
    once with mmdebstrap and kept; or None and why it cannot be made here."""
    names = sorted(set(names))
    key = hashlib.sha256(" ".join([SUITE, "minbase", "lists", "essential-status"] + names)
                         .encode()).hexdigest()[:16]
    tarball = os.path.join(ROOT_CACHE, f"{SUITE}-{key}.tar")
    if os.path.exists(tarball):
        return tarball, None
    if os.geteuid() != 0:
        return None, "not root, so mmdebstrap cannot make a bookworm root"
    if shutil.which("mmdebstrap") is None:
        return None, "mmdebstrap is not installed"
    os.makedirs(ROOT_CACHE, exist_ok=True)
    # Made under a name of this run's own and renamed when whole, so a run
    # beside this one never takes half a root.
    partial = os.path.join(ROOT_CACHE, f".{SUITE}-{key}-{os.getpid()}.tar")
    command = ["mmdebstrap", "--variant=minbase",
               '--aptopt=APT::Install-Recommends "false"', "--include=" + ",".join(names),
               "--skip=cleanup/apt/lists",
               f'--essential-hook=cp "$1"/var/lib/dpkg/status "$1"{ESSENTIAL_STATUS}',
               SUITE, partial]
    try:
        done = subprocess.run(command, capture_output=True, text=True,
                              timeout=MMDEBSTRAP_TIMEOUT, stdin=subprocess.DEVNULL)
        reason = None
        if done.returncode != 0:
            reason = f"mmdebstrap failed: {mmdebstrap_cause(done)}"
    except subprocess.TimeoutExpired:
        reason = f"mmdebstrap did not finish within {MMDEBSTRAP_TIMEOUT} s"
    if reason is not None:
        if os.path.exists(partial):
            os.remove(partial)
        return None, reason
    os.replace(partial, tarball)
    for old in glob.glob(os.path.join(ROOT_CACHE, f"{SUITE}-*.tar")):
        if old != tarball:
            os.remove(old)
    return tarball, None


class PackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.debs = packages()

    def setUp(self):
        self.assertEqual(sorted(self.debs), ["cantest", "cantest-plot"],
                         "the packages Package.Build makes")


class Lintian(PackagesTest):
    def test_both_packages_pass_with_no_error_or_warning(self):
        # Judged from the tags it prints (overridden ones shown too, which
        # --fail-on would count as failures); a status other than 0 is then
        # lintian's own failure.
        done = run(["lintian", "--fail-on", "none", "--display-info", "--show-overrides"]
                   + sorted(self.debs.values()))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # Info lines pass, but none about hardening (lintian tells a missing
        # BIND_NOW or fortify only at that level).
        bad = [line for line in done.stdout.splitlines()
               if line[:2] in ("E:", "W:") or " hardening-" in line]
        self.assertEqual(bad, [], done.stdout)
        # Every override lintian applied is one the overrides file explains.
        overridden = {line.split()[2] for line in done.stdout.splitlines() if line[:2] == "O:"}
        with open(os.path.join(SOURCE, "packaging/lintian-overrides")) as f:
            explained = {line.split()[0] for line in f if line.strip() and line[0] != "#"}
        self.assertLessEqual(overridden, explained)


class Hardening(PackagesTest):
    def test_packaged_tool_is_built_with_debians_hardening_flags(self):
        with tempfile.TemporaryDirectory(prefix="cantest-hardening-") as root:
            done = run(["dpkg-deb", "-x", self.debs["cantest"], root])
            self.assertEqual(done.returncode, 0, done.stderr)
            binary = os.path.join(root, "usr/bin/cantest")
            headers = run(["readelf", "--wide", "--file-header", "--program-headers",
                           "--dynamic", binary]).stdout
            symbols = run(["readelf", "--wide", "--dyn-syms", binary]).stdout
        # feature: what in the binary shows it
        for feature, found in [
            ("position independent", re.search(r"Type:\s+DYN", headers)),
            ("relro", "GNU_RELRO" in headers),
            ("BIND_NOW", re.search(r"\(FLAGS(_1)?\)\s+.*\bNOW\b", headers)),
            ("stack protector", "__stack_chk_fail" in symbols),
            ("fortify", re.search(r"\b__\w+_chk@", symbols)),
        ]:
            with self.subTest(feature=feature):
                self.assertTrue(found, headers + symbols)

    def test_hardening_check_passes_the_packaged_tool(self):
        # Debian's own judge (devscripts); it exits 1 on any feature it finds
        # missing. Control-flow protection shows as the linker's CET note,
        # which a program gets only when every object it links has it; where
        # the C library's start file lacks it (bookworm's does), no program
        # can, and the flag is checked in the compiler's record instead.
        if shutil.which("hardening-check") is None:
            self.skipTest("hardening-check is not installed (Debian: devscripts)")
        start_file = run(["g++", "-print-file-name=Scrt1.o"]).stdout.strip()
        cet_possible = "IBT, SHSTK" in run(["readelf", "--notes", start_file]).stdout
        with tempfile.TemporaryDirectory(prefix="cantest-hardening-") as root:
            done = run(["dpkg-deb", "-x", self.debs["cantest"], root])
            self.assertEqual(done.returncode, 0, done.stderr)
            binary = os.path.join(root, "usr/bin/cantest")
            done = run(["hardening-check"] + ([] if cet_possible else ["--nocfprotection"])
                       + [binary])
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            report = dict(line.strip().split(": ", 1) for line in done.stdout.splitlines()[1:])
        for feature in ("Position Independent Executable", "Stack protected",
                        "Fortify Source functions", "Read-only relocations", "Immediate binding"):
            with self.subTest(feature=feature):
                self.assertTrue(report.get(feature, "").startswith("yes"), done.stdout)
        # Every unit compiled with the two flags bookworm's dpkg-buildflags
        # lacks (the packaged binary is the build tree's, stripped).
        strings = run(["readelf", "--string-dump=.debug_str",
                       os.path.join(BUILD, "driver/cantest")]).stdout
        producers = set(re.findall(r"GNU C\+\+\S* [^\]\n]*", strings))
        self.assertNotEqual(producers, set(), "no compiler record in the build tree's binary")
        for producer in producers:
            for flag in ("-fstack-clash-protection", "-fcf-protection"):
                with self.subTest(flag=flag):
                    self.assertRegex(producer, f" {flag}(=full)?( |$)")


DEFAULT = "The cantest developers <maintainers@cantest-project.org>"


class Maintainer(unittest.TestCase):
    def maintainer(self, **settings):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DEBFULLNAME", "DEBEMAIL", "NAME", "EMAIL")}
        env.update(settings)
        done = run(["cmake", "-P", os.path.join(SOURCE, "tests/tools/maintainer_probe.cmake")],
                   env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stderr.strip()

    def test_taken_from_the_environment_as_debchange_takes_it(self):
        # settings, Maintainer field
        for settings, want in [
            ({}, DEFAULT),  # nothing set: the project's own, which lintian accepts
            ({"DEBEMAIL": "jo@example.org"}, "The cantest developers <jo@example.org>"),
            ({"DEBFULLNAME": "Jo Bloggs", "DEBEMAIL": "jo@example.org"},
             "Jo Bloggs <jo@example.org>"),
            ({"DEBEMAIL": "Jo Bloggs <jo@example.org>"}, "Jo Bloggs <jo@example.org>"),
            # DEBFULLNAME beats the name in DEBEMAIL.
            ({"DEBFULLNAME": "Ann Other", "DEBEMAIL": "Jo Bloggs <jo@example.org>"},
             "Ann Other <jo@example.org>"),
            # EMAIL and NAME stand in; the name in EMAIL beats NAME.
            ({"EMAIL": "e@example.org", "NAME": "Ed"}, "Ed <e@example.org>"),
            ({"EMAIL": "Eve <e@example.org>", "NAME": "Ed"}, "Eve <e@example.org>"),
            # DEBEMAIL beats EMAIL, whose name still fills a missing one.
            ({"DEBEMAIL": "jo@example.org", "EMAIL": "Eve <e@example.org>"},
             "Eve <jo@example.org>"),
            ({"DEBFULLNAME": "Jo Bloggs"}, DEFAULT),  # a name without an address
        ]:
            with self.subTest(settings=settings):
                self.assertEqual(self.maintainer(**settings), want)

    def test_the_build_setting_beats_the_environment(self):
        def configured(tree, *options):
            env = dict(os.environ, DEBFULLNAME="Jo Bloggs", DEBEMAIL="jo@example.org")
            done = run(["cmake", "-S", SOURCE, "-B", tree, "-G", "Ninja", "-DCANTEST_TESTS=OFF",
                        *options], env=env)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(os.path.join(tree, "CPackConfig.cmake")) as f:
                return re.search(r'set\(CPACK_DEBIAN_PACKAGE_MAINTAINER "(.*)"\)', f.read())[1]

        with tempfile.TemporaryDirectory(prefix="cantest-maintainer-", dir=BUILD) as tree:
            self.assertEqual(configured(tree), "Jo Bloggs <jo@example.org>")
            self.assertEqual(configured(tree, "-DCANTEST_MAINTAINER=Ann Other <ann@example.net>"),
                             "Ann Other <ann@example.net>")
            # Emptied again, the environment speaks again.
            self.assertEqual(configured(tree, "-DCANTEST_MAINTAINER="),
                             "Jo Bloggs <jo@example.org>")


class FreshRoot(PackagesTest):
    def test_packages_install_and_run_the_usage_example_and_plot_it(self):
        names = [n for deb in self.debs.values() for n in dependency_names(deb)]
        tarball, reason = bookworm_root(names)
        with tempfile.TemporaryDirectory(prefix="cantest-fresh-root-", dir=BUILD) as work:
            root = os.path.join(work, "root")
            os.mkdir(root)
            if tarball is None:
                print(f"fresh root: {reason}; unpacking the packages with dpkg-deb -x instead",
                      file=sys.stderr)
                for deb in self.debs.values():
                    done = run(["dpkg-deb", "-x", deb, root])
                    self.assertEqual(done.returncode, 0, done.stderr)
                expect_run_and_plot(self, lambda p: [os.path.join(root, "usr/bin", p)],
                                    work, work, tool_env())
                return
            done = run(["tar", "-xf", tarball, "-C", root])
            self.assertEqual(done.returncode, 0, done.stderr)
            inside = []
            for deb in self.debs.values():
                shutil.copy(deb, os.path.join(root, "tmp"))
                inside.append("/tmp/" + os.path.basename(deb))
            # dpkg refuses a package whose dependencies the root lacks.
            done = run(["chroot", root, "dpkg", "--install"] + inside, env=ROOT_ENV)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            done = run(["chroot", root, "dpkg-query", "-W", "-f",
                        "${Package} ${db:Status-Abbrev}\n", "cantest", "cantest-plot"],
                       env=ROOT_ENV)
            self.assertEqual(done.stdout, "cantest ii \ncantest-plot ii \n", done.stderr)
            expect_run_and_plot(self, lambda p: ["chroot", root, "/usr/bin/" + p],
                                "/tmp", os.path.join(root, "tmp"), ROOT_ENV)


    def test_plot_package_installs_small_with_apts_defaults(self):
        names = [n for deb in self.debs.values() for n in dependency_names(deb)]
        tarball, reason = bookworm_root(names)
        if tarball is None:
            self.skipTest(f"fresh root: {reason}")
        with tempfile.TemporaryDirectory(prefix="cantest-fresh-root-", dir=BUILD) as work:
            root = os.path.join(work, "root")
            os.mkdir(root)
            done = run(["tar", "-xf", tarball, "-C", root])
            self.assertEqual(done.returncode, 0, done.stderr)
            deb = self.debs["cantest-plot"]
            shutil.copy(deb, os.path.join(root, "tmp"))
            # As "apt install ./cantest-plot_*.deb" on a system of the
            # Essential packages alone, recommends taken; asked, not done.
            done = run(["chroot", root, "apt-get", "install", "--assume-no",
                        "-o", "APT::Install-Recommends=true",
                        "-o", f"Dir::State::status={ESSENTIAL_STATUS}",
                        "/tmp/" + os.path.basename(deb)], env=ROOT_ENV)
        cost = re.search(r"After this operation, ([0-9.,]+) ([kMG])B of additional disk space",
                         done.stdout)
        self.assertIsNotNone(cost, done.stdout + done.stderr)
        mb = float(cost[1].replace(",", "")) * {"k": 1e-3, "M": 1, "G": 1e3}[cost[2]]
        self.assertLess(mb, PLOT_INSTALL_MB, done.stdout)
        # Nothing of a compiler or of matplotlib's numeric stack.
        for heavy in ("python3-matplotlib", "python3-scipy", "python3-numpy", "g++"):
            self.assertNotRegex(done.stdout, rf"(?m)^  .*(?<![\w-]){re.escape(heavy)}(?![\w-])")


if __name__ == "__main__":
    unittest.main()
