#!/bin/sh
# Runs one fuzzer for a number of seconds on a working corpus seeded from its corpus directory.
# Usage: run_fuzzer.sh <fuzzer> <seconds> <seed dir> <working dir> <artifact dir>
set -eu
fuzzer=$1 seconds=$2 seeds=$3 work=$4 artifacts=$5

mkdir -p "$work" "$artifacts"
set -- "$work"
[ -d "$seeds" ] && set -- "$@" "$seeds"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
exec "$fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$@"
