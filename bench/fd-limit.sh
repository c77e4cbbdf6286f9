#!/usr/bin/env bash
# The exact frames/s limit of one CAN FD bus at 500 kbit/s / 2 Mbit/s and at
# 1 Mbit/s / 8 Mbit/s: the mean wire time, built bit by bit, over FRAMES of the
# tool's FD frames (with and without BRS, and the classic/FD mix) and over
# 64-byte frames of random data. Arithmetic only, no bus runs: the figure that
# the paced card's measured FD rate is set beside.
# Usage: bench/fd-limit.sh [FRAMES]   (default 300000 per row). Run by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/sim-bench
cmake -S . -B "$build" -G Ninja -DCANTEST_TESTS=OFF -DCANTEST_BENCH=ON >/dev/null
cmake --build "$build" --target fd_limit >/dev/null
"$build/bench/fd_limit" "$@"
