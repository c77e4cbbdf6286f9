"""A soak on the simulated card: four channels flat out (unpaced), 10^6 and
then 10^7 frames in all; both must pass with every frame matched to its send,
and the tool's peak memory must not grow with the number of frames (the record
of what was sent is a ring, the receivers' findings are fixed in size)."""
import os
import resource
import subprocess
import unittest

from tool_env import tool_env

TOOL = os.environ["CANTEST_BINARY"]


def peak_kib_after(args):
    """Runs the tool; returns its stdout and the peak resident memory of the
    largest child so far, in KiB (the small run goes first)."""
    done = subprocess.run([TOOL] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=tool_env(CANTEST_SIM_PACING="0"), timeout=240)
    return done.stdout, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


class Soak(unittest.TestCase):
    def test_ten_million_frames_pass_in_flat_memory(self):
        runs = []
        for cycles in (250, 2500):  # 4 channels x 1000 frames x cycles
            out, peak = peak_kib_after(["14", "0", "15", "0x1400", "0", "0", "1000",
                                        str(cycles)])
            runs.append(peak)
            with self.subTest(frames=4000 * cycles):
                for ch in range(4):
                    self.assertIn(f"CAN{ch} RX thread terminated, {3000 * cycles} frames "
                                  "received & verified: no error", out)
                self.assertIn(f" ***** {1000 * cycles} frames/channel transferred", out)
                self.assertNotIn("error(s) detected", out)
        small, big = runs
        # The second figure is the larger of the two runs' peaks.
        self.assertLessEqual(big, small * 1.1 + 2048,
                             f"peak memory grew from {small} KiB to {big} KiB")


if __name__ == "__main__":
    unittest.main()
