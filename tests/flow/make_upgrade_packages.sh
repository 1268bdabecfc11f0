#!/bin/bash
# make_upgrade_packages.sh BUILD_PACKAGES OUT_DIR
#   Two versions of a small product, built and signed by the container's build script:
#   OUT_DIR/v1 and OUT_DIR/v2 (each with OUT_DIR/<set>.key), and OUT_DIR/v2fail, v2 whose
#   RestorviaAgent fails in its %pre scriptlet.
#   v1: RestorviaAgent 1.0 (requires AgentLib), AgentLib 1.0, AgentOld 1.0, AgentLegacy 1.0
#       (requires AgentLegacyLib), AgentLegacyLib 1.0, VeltranoESXSupport 1.0.
#   v2: RestorviaAgent 2.0 (requires AgentLib; obsoletes AgentLegacy and NeverInstalled),
#       AgentLib 1.0 (now also requiring /bin/sh), AgentNew 1.0.
#   v1r2: v1 whose RestorviaAgent is release 2 of the same version.
#   admin: AdminTool 1.0, an administrator's package that requires v1's AgentOld.
set -euo pipefail
build=$1
out=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/upgrade-packages.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# spec SET NAME VERSION [LINES...]
spec() {
    local set=$1 name=$2 version=$3
    shift 3
    mkdir -p "$work/$set"
    {
        echo "Name:       $name"
        echo "Version:    $version"
        echo "Release:    ${release:-1}"
        echo "Summary:    $name of the upgrade tests"
        echo "License:    GPLv2+"
        echo "BuildArch:  noarch"
        echo "AutoReqProv: no"
        local line
        for line in "$@"; do [[ $line == %* ]] || echo "$line"; done
        echo
        echo "%description"
        echo "$name $version."
        for line in "$@"; do [[ $line == %* ]] && printf '%s\n' "$line" | tr '|' '\n'; done
        echo
        echo "%files"
    } >"$work/$set/$name.spec"
}

spec v1 RestorviaAgent 1.0 "Requires: AgentLib"
spec v1 AgentLib 1.0
spec v1 AgentOld 1.0
spec v1 AgentLegacy 1.0 "Requires: AgentLegacyLib"
spec v1 AgentLegacyLib 1.0
spec v1 VeltranoESXSupport 1.0
for set in v2 v2fail; do
    spec $set AgentLib 1.0 "Requires: /bin/sh"
    spec $set AgentNew 1.0
done
spec v2 RestorviaAgent 2.0 "Requires: AgentLib" "Obsoletes: AgentLegacy" "Obsoletes: NeverInstalled"
spec v2fail RestorviaAgent 2.0 "Requires: AgentLib" "Obsoletes: AgentLegacy" \
    "%pre|echo refusing the upgrade >&2|exit 1"

for name in AgentLib AgentOld AgentLegacy AgentLegacyLib VeltranoESXSupport; do
    mkdir -p "$work/v1r2"
    cp -- "$work/v1/$name.spec" "$work/v1r2/"
done
release=2 spec v1r2 RestorviaAgent 1.0 "Requires: AgentLib"
spec admin AdminTool 1.0 "Requires: AgentOld"

for set in v1 v2 v2fail v1r2 admin; do
    "$build" "$work/$set" "$out/$set" "$out/$set.key"
done
touch -- "$out/.made"
