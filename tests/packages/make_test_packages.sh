#!/bin/bash
# make_test_packages.sh BUILD_PACKAGES SPEC_DIR STRANGER_SPEC_DIR OUT_DIR
#
# The rpm packages of the install tests, built and signed by the container's own build script:
# OUT_DIR/signed with OUT_DIR/key.asc, OUT_DIR/stranger signed with another key
# (OUT_DIR/stranger-key.asc), and OUT_DIR/unsigned holding TestMain without its signatures.
set -euo pipefail
build=$1
spec_dir=$2
stranger_dir=$3
out=$4

"$build" "$spec_dir" "$out/signed" "$out/key.asc"
"$build" "$stranger_dir" "$out/stranger" "$out/stranger-key.asc"
rm -rf -- "$out/unsigned"
mkdir -p -- "$out/unsigned"
cp -- "$out/signed/TestMain-1.0-1.noarch.rpm" "$out/unsigned/"
HOME=$out/unsigned rpmsign --delsign "$out/unsigned/TestMain-1.0-1.noarch.rpm" >/dev/null
touch -- "$out/.made"
