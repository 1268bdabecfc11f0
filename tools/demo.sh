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

section "Package container"
container="$build/src/payload/agentpayload"
(cd "$(dirname "$container")" && ./agentpayload)
echo
readelf -SW "$container" | grep -E '\] \.zip |Name'
echo "Its archive, listed by our own ZIP reader:"
"$build/tools/ziplist" "$container" | sed -n '1,16p;$p'
echo "..."
packages=$(mktemp -d)
trap 'rm -rf "$packages"' EXIT
unzip -qq "$container" '*.rpm' -d "$packages" 2>/dev/null || true
echo "Packages, checked against the build's key $build/payload/packages-key.asc:"
rpmkeys --dbpath "$packages/db" --import "$build/payload/packages-key.asc"
for rpm in "$packages"/*.rpm; do
    printf '%-70s %s\n' "$(rpm -qp --dbpath "$packages/db" --queryformat '%{NAME} %{VERSION}-%{RELEASE}: %{SUMMARY}' "$rpm")" \
        "$(rpmkeys --dbpath "$packages/db" -K "$rpm" | sed 's/.*: //')"
done
