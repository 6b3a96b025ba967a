#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# Runs every fuzz target for SECONDS, from its checked-in seed corpus
# (fuzz/corpus/TARGET) and a working corpus in BUILD/fuzz-corpus/TARGET:
# kept from run to run with "keep" (`make fuzz`), made anew otherwise
# (`make check-fuzz`). Fails on a crash, a sanitizer report, a leak, a broken
# promise (fuzz_support.h) or a run that overstays its time; the input that
# did it is left in BUILD as fuzz-TARGET-crash-* (or leak-*, timeout-*).
#
# usage: fuzz/run.sh BUILD SECONDS [keep]
set -eu
# Whole paths: a target may work in a folder of its own (the command line's
# works among its image files).
build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
seconds=$2
keep=${3:-}
targets="command_line reports engines records"
# Past this a run is taken for hung: every input ends in far less.
grace=120

status=0
for target in $targets; do
    work="$build/fuzz-corpus/$target"
    log="$build/fuzz-$target.log"
    [ "$keep" = keep ] || rm -rf "$work"
    mkdir -p "$work"
    # A target's dictionary (fuzz/TARGET.dict) gives it the words it cannot
    # guess byte by byte: the long options of the command line.
    dict=
    if [ -f "$source/fuzz/$target.dict" ]; then
        dict="-dict=$source/fuzz/$target.dict"
    fi
    # libFuzzer's per-input watchdog and its memory thread read and sleep on
    # the clocks that the simulator makes virtual while a rack is active:
    # both stay off (-timeout=0, -rss_limit_mb=0). A real-time limit on the
    # whole run and a CPU-time limit per input (fuzz_support.h) stand in.
    if timeout --kill-after=10 $((seconds + grace)) "$build/fuzz_$target" \
        -max_total_time="$seconds" -timeout=0 -rss_limit_mb=0 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$build/fuzz-$target-" $dict \
        "$work" "$source/fuzz/corpus/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz_$target: $runs inputs in $seconds s, no crash, leak or time-out"
    else
        echo "fuzz_$target: FAILED, see $log"
        tail -n 40 "$log"
        status=1
    fi
done
exit $status
