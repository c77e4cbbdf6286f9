#!/usr/bin/env bash
# Builds and runs every test: the suite plain, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer; then the fuzz targets
# and the VM test against the real Linux CAN stack. The plain tree is built
# with Debian's hardening flags, so its suite also checks the two packages
# (lintian, the binary's hardening, an install into a fresh bookworm root).
set -euo pipefail
cd "$(dirname "$0")/.."

# What the build and the tests need (installed as root, named otherwise).
tools/install-deps.sh || echo "some packages are missing: the stages that need them will fail"

# The end-to-end runs mostly wait (the probe alone takes six seconds), so
# ctest gets more jobs than there are cores.
jobs=$(($(nproc) * 3))
status=0

suite() { # name, extra CMake flags...
    local name=$1
    shift
    echo "=== suite: $name"
    cmake -S . -B "build/$name" -G Ninja -DCANTEST_TESTS=ON "$@" >/dev/null
    cmake --build "build/$name"
    (cd "build/$name" && ctest --output-on-failure -j "$jobs") || status=1
}

export ASAN_OPTIONS=abort_on_error=0:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

suite plain
suite asan -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
suite tsan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"

if [ -x fuzz/run.sh ]; then
    echo "=== fuzzing"
    fuzz/run.sh || status=1
fi
if [ -x vm/run-tests.sh ]; then
    echo "=== VM test"
    vm/run-tests.sh || status=1
fi

if [ $status -eq 0 ]; then echo "all test stages passed"; else echo "SOME TEST STAGES FAILED"; fi
exit $status
