#!/bin/sh
# Runs one fuzzer for a number of seconds on a working corpus seeded from its corpus directory.
# Usage: run_fuzzer.sh <fuzzer> <seconds> <seed dir> <working dir> <artifact dir>
set -eu
fuzzer=$1 seconds=$2 seeds=$3 work=$4 artifacts=$5

mkdir -p "$work" "$artifacts"
# The fuzzer's temporary files go into a directory of its own, removed however the fuzzer ends.
tmp=$work.tmp
rm -rf "$tmp" && mkdir -p "$tmp"
trap 'rm -rf "$tmp"' EXIT
export TMPDIR="$tmp"
set -- "$work"
[ -d "$seeds" ] && set -- "$@" "$seeds"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
"$fuzzer" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$@"
