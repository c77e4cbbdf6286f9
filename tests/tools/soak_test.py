"""A soak on the simulated card: four channels flat out (unpaced), 10^6 and
then 10^7 frames in all; both must pass with every frame matched to its send,
and the tool's peak memory must stay below the bound its design sets, however
far the receivers lag.

The bound: what a run of one cycle holds (the binary, the C and C++ runtime,
the receivers' records with the matcher's fixed rooms, the card's record, and
every page of code the traffic runs) plus every buffer that fills with the
traffic at its full size (memory_bound: the card's receive rings, the record
of what was sent, the transmit and receive batches, the receivers' stacks).
Each of those is fixed by the run's parameters, so a run ten times longer
stays below the same bound; only memory that grows with the frames (a leak)
can take it past.

Environment (set by CMake): CANTEST_BINARY, the tool; CANTEST_MEMORY_BOUND,
the program that gives the buffers' sizes; CANTEST_PEAK_RSS, the program that
runs the tool and tells its peak."""
import os
import subprocess
import unittest

from tool_env import tool_env

TOOL = os.environ["CANTEST_BINARY"]
MEMORY_BOUND = os.environ["CANTEST_MEMORY_BOUND"]
PEAK_RSS = os.environ["CANTEST_PEAK_RSS"]
FRAMES = 1000  # a batch


def peak_kib_of(cycles):
    """Runs the tool on four channels for cycles batches of FRAMES; returns its
    standard output and its own peak resident memory, in KiB."""
    args = ["14", "0", "15", "0x1400", "0", "0", str(FRAMES), str(cycles)]
    done = subprocess.run([PEAK_RSS, TOOL] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=tool_env(CANTEST_SIM_PACING="0"), timeout=240)
    peak = [line for line in done.stderr.splitlines() if line.startswith("peak_rss ")]
    return done.stdout, int(peak[-1].split()[1])


def design_bytes():
    """The buffers that fill with the traffic: {part: bytes}, with "total"."""
    done = subprocess.run([MEMORY_BOUND, "4", str(FRAMES)], capture_output=True, text=True,
                          check=True)
    return {name: int(n) for name, n in (line.split() for line in done.stdout.splitlines())}


class Soak(unittest.TestCase):
    def test_ten_million_frames_pass_below_the_design_bound(self):
        _, held = peak_kib_of(1)
        parts = design_bytes()
        bound = held + parts["total"] // 1024
        detail = (f"one cycle holds {held} KiB; the buffers "
                  + ", ".join(f"{k} {v // 1024} KiB" for k, v in parts.items() if k != "total")
                  + f": bound {bound} KiB")
        for cycles in (250, 2500):  # 4 channels x 1000 frames x cycles
            out, peak = peak_kib_of(cycles)
            with self.subTest(frames=4 * FRAMES * cycles):
                for ch in range(4):
                    self.assertIn(f"CAN{ch} RX thread terminated, {3 * FRAMES * cycles} frames "
                                  "received & verified: no error", out)
                self.assertIn(f" ***** {FRAMES * cycles} frames/channel transferred", out)
                self.assertNotIn("error(s) detected", out)
                self.assertLess(peak, bound, f"peak memory {peak} KiB at "
                                f"{4 * FRAMES * cycles} frames; {detail}")


if __name__ == "__main__":
    unittest.main()
