"""The README's CI step, taken from the README as it stands, run as a CI
shell runs it (bash -e -o pipefail, and sh -e): a passed, a failed and a
run that could not run each reach the plot and the verdict's lines and
leave the status the verdict gives.

Only the eight numbers are replaced, to run on the simulated card (the rig's
SocketCAN interfaces are not on this machine); the not-run case keeps them
and finds no can0.

Environment (set by CMake): CANTEST_BINARY, the tool; CANTEST_PLOT, the plot
script; CANTEST_SOURCE_DIR, the tree with the README.
"""
import importlib.util
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from tool_env import tool_env

TOOL = os.environ["CANTEST_BINARY"]
PLOT = os.environ["CANTEST_PLOT"]
README = os.path.join(os.environ["CANTEST_SOURCE_DIR"], "README.md")
RIG_NUMBERS = "100 0 3 0x1400 0 0 100 10000"
SIM_NUMBERS = "16 0 3 0x1400 0 0 10 20"
HAVE_CAIRO = importlib.util.find_spec("cairo") is not None


def ci_step():
    with open(README) as f:
        text = f.read()
    at = text.index("A CI step on a rig")
    block = re.search(r"```sh\n(.*?)```", text[at:], re.S)
    return block.group(1)


class CiStep(unittest.TestCase):
    def run_step(self, shell, script, faults=None):
        work = tempfile.mkdtemp(prefix="cantest-ci-step-")
        self.addCleanup(shutil.rmtree, work)
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        os.symlink(TOOL, os.path.join(bin_dir, "cantest"))
        os.symlink(PLOT, os.path.join(bin_dir, "cantest-plot"))
        settings = {"PATH": bin_dir + ":" + os.environ["PATH"]}
        if faults:
            settings["CANTEST_SIM_FAULTS"] = faults
        env = tool_env(**settings)
        env.pop("CANTEST_SOCKETCAN", None)
        done = subprocess.run(shell + ["-c", script], cwd=work, env=env, text=True,
                              capture_output=True, timeout=120)
        report = None
        if os.path.exists(os.path.join(work, "cantest.json")):
            with open(os.path.join(work, "cantest.json")) as f:
                report = json.load(f)
        plotted = os.path.exists(os.path.join(work, "cantest.png"))
        return done, report, plotted

    def test_each_outcome_reaches_the_plot_and_the_verdict(self):
        script = ci_step()
        self.assertIn(RIG_NUMBERS, script)
        cases = [
            # name, numbers, simulated card faults, status, the verdict's line
            ("passed", SIM_NUMBERS, None, 0, "CAN test passed"),
            ("failed", SIM_NUMBERS, "drop=3", 1, "CAN test FAILED:"),
            ("not_run", RIG_NUMBERS, None, 2, "CAN test could not run (status 2):"),
        ]
        for shell in (["bash", "-e", "-o", "pipefail"], ["sh", "-e"]):
            for name, numbers, faults, status, verdict in cases:
                with self.subTest(shell=shell[0], run=name):
                    done, report, plotted = self.run_step(
                        shell, script.replace(RIG_NUMBERS, numbers), faults)
                    self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                    self.assertIsNotNone(report)
                    lines = done.stdout.splitlines()
                    self.assertIn(verdict, lines)
                    # The reasons follow the verdict's line, one each.
                    after = lines[lines.index(verdict) + 1:]
                    self.assertEqual(after, ["  " + r for r in report["reasons"]])
                    if status != 0:
                        self.assertNotEqual(after, [])
                    if HAVE_CAIRO:
                        self.assertTrue(plotted, done.stderr)


if __name__ == "__main__":
    unittest.main()
