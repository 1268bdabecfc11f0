#!/bin/bash
# Builds the archive of the extraction tests into $1: text members, the marker library $2 as
# "libmarker.so" and as "libgcc_s.so.1" (named like a library the test process holds), a file
# that is no library, the argument-recording script $3 as the file-protection script, and a
# mebibyte of random bytes for the full file system.
set -euo pipefail

out=$1
marker=$2
script=$3
stage=$out.stage
rm -rf "$stage" "$out"
mkdir -p "$stage"
printf 'License text of the test archive.\n' >"$stage/eula.txt"
printf 'not really openssl\n' >"$stage/openssl"
cp "$marker" "$stage/libmarker.so"
cp "$marker" "$stage/libgcc_s.so.1"
printf 'no ELF here\n' >"$stage/broken.so"
cp "$script" "$stage/fsguard_linux_ctl.sh"
head -c 1048576 /dev/urandom >"$stage/big.bin"
(cd "$stage" && zip -q -r -D -X "$out" .)
rm -rf "$stage"
