#!/bin/bash
# make_uninstall_packages.sh BUILD_PACKAGES OUT_DIR
#   The product of the uninstall tests, built and signed by the container's build script into
#   OUT_DIR/product (its key OUT_DIR/product.key): RestorviaAgent (requires AgentLib), AgentLib,
#   StorageServer (requires RestorviaAgent), VeltranoCentralizedManagementServer.
set -euo pipefail
build=$1
out=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/uninstall-packages.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/product"

# spec NAME [LINES...]
spec() {
    local name=$1
    shift
    {
        echo "Name:       $name"
        echo "Version:    1.0"
        echo "Release:    1"
        echo "Summary:    $name of the uninstall tests"
        echo "License:    GPLv2+"
        echo "BuildArch:  noarch"
        echo "AutoReqProv: no"
        local line
        for line in "$@"; do echo "$line"; done
        echo
        echo "%description"
        echo "$name."
        echo
        echo "%files"
    } >"$work/product/$name.spec"
}

spec RestorviaAgent "Requires: AgentLib"
spec AgentLib
spec StorageServer "Requires: RestorviaAgent"
spec VeltranoCentralizedManagementServer
"$build" "$work/product" "$out/product" "$out/product.key"
touch -- "$out/.made"
