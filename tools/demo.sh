#!/usr/bin/env bash
# `make demo`: runs what the release build in $1 has made and shows what it does.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

section() { printf '\n=== %s ===\n' "$*"; }

section "Message catalogue"
grep -cE '^[0-9]+ ' resources/messages.txt | xargs printf '%s messages in resources/messages.txt\n'

section "MD5 throughput against md5sum"
"$build/bench/md5_bench"
