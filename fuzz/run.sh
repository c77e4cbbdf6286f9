#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, ASan and UBSan (clang, build/fuzz)
# and runs each for FUZZ_SECONDS (default 30) from a copy of its seed corpus
# in fuzz/corpus/<target>/; the checked-in corpus is never written. The
# matcher's target runs FUZZ_MATCH_SECONDS (default 120), beside the others
# and on alone after them: its inputs are slow (a search over the ways of
# placing densely colliding short frames of up to four senders). Its seeds
# hold the dense streams that once broke its promise that a fault-free
# stream shows no fault; before the matcher was mended, mutations of them
# broke it again within seconds on one core, so its time leaves room for
# that many times over on a loaded 2-core machine. Fails when a target
# does not build or finds a crash; prints per target the number of inputs
# executed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
match_seconds=${FUZZ_MATCH_SECONDS:-120}
cxx=${FUZZ_CXX:-clang++}
out=build/fuzz
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -Wall -Wextra -Idriver/settings -Idriver/base -Idriver/frames -Idriver/matching -Idriver/phases -Idriver/farside -Idriver/report -Idevice -Irtkernel -Icanlib)

# target name, then its sources
targets=(parse_arg frames fd_frames fd_mode sim_settings rt_faults match ping_sequence)
sources_parse_arg=(fuzz/parse_arg_fuzz.cpp driver/settings/params.cpp)
sources_frames=(fuzz/frame_fuzz.cpp driver/frames/frames.cpp driver/settings/params.cpp)
sources_fd_frames=(fuzz/fd_frame_fuzz.cpp driver/frames/fd_frames.cpp driver/frames/frames.cpp driver/settings/params.cpp)
sources_fd_mode=(fuzz/fd_mode_fuzz.cpp driver/settings/fd_mode.cpp)
sources_sim_settings=(fuzz/sim_settings_fuzz.cpp canlib/sim/settings.cpp)
sources_rt_faults=(fuzz/rt_faults_fuzz.cpp -DRT_FAULTS rtkernel/rtkernel.cpp -pthread)
sources_ping_sequence=(fuzz/ping_sequence_fuzz.cpp driver/farside/ping_sequence.cpp)
# The matcher with the record of what was sent (frame_key.cpp hashes FD data
# with the xxhash header).
sources_match=(fuzz/match_fuzz.cpp driver/matching/match.cpp driver/matching/latency.cpp
    driver/matching/sent.cpp driver/settings/params.cpp
    driver/frames/fd_frames.cpp driver/frames/frames.cpp driver/frames/frame_key.cpp
    $(pkg-config --cflags libxxhash) -pthread)
# The SocketCAN backend's own parsing and decisions, once they are in the
# tree (what the kernel tells is read by libc and libnl).
if [ -f canlib/socketcan/parse.cpp ]; then
    targets+=(socketcan_parse socketcan_check)
    sources_socketcan_parse=(fuzz/socketcan_parse_fuzz.cpp canlib/socketcan/parse.cpp
        canlib/sim/bits.cpp)
    sources_socketcan_check=(fuzz/socketcan_check_fuzz.cpp canlib/socketcan/check.cpp
        canlib/socketcan/frame.cpp canlib/socketcan/health.cpp canlib/socketcan/link.cpp canlib/account.cpp
        canlib/sim/bits.cpp $(pkg-config --cflags --libs libnl-route-3.0 libnl-3.0))
fi

mkdir -p "$out"
status=0
for t in "${targets[@]}"; do
    eval "srcs=(\"\${sources_$t[@]}\")"
    echo "--- build $t"
    if ! "$cxx" "${flags[@]}" "${srcs[@]}" -o "$out/$t"; then
        echo "FUZZ $t: build failed"
        status=1
    fi
done
[ $status -eq 0 ] || exit $status

# All targets at once, each on a private copy of its seeds.
export ASAN_OPTIONS=abort_on_error=0:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
    work="$out/work/$t"
    rm -rf "$work" "$out/artifacts/$t"
    mkdir -p "$work/corpus" "$out/artifacts/$t"
    cp fuzz/corpus/"$t"/* "$work/corpus/" 2>/dev/null || true
    run_for=$seconds
    [ "$t" = match ] && run_for=$match_seconds
    "$out/$t" -max_total_time="$run_for" -print_final_stats=1 -max_len=256 \
        -artifact_prefix="$out/artifacts/$t/" "$work/corpus" >"$work/log" 2>&1 &
    pids+=($!)
done

for i in "${!targets[@]}"; do
    t=${targets[$i]}
    log="$out/work/$t/log"
    rc=0
    wait "${pids[$i]}" || rc=$?
    units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [ $rc -ne 0 ]; then
        echo "FUZZ $t: FAILED (exit $rc) after ${units:-?} inputs; log $log, artifacts $out/artifacts/$t/"
        grep -v '^#' "$log" | tail -n 40
        status=1
    else
        echo "FUZZ $t: ${units:-?} inputs executed, no crash"
    fi
done
exit $status
