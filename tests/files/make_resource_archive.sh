#!/bin/bash
# Builds the archive of the resource and setup tests: the members of the data directory $2 with
# the compiled German catalogue $3 as de/agentsetup_Fleetmark.msg, zipped by Info-ZIP into $1.
set -euo pipefail

out=$1
data=$2
catalogue=$3
stage=$out.stage
rm -rf "$stage" "$out"
mkdir -p "$stage/de"
cp -R "$data"/. "$stage"/
cp "$catalogue" "$stage/de/agentsetup_Fleetmark.msg"
# A member name beyond ASCII, stored by zip as the UTF-8 bytes of the file name.
printf 'top \xc3\xbc\n' > "$stage/$(printf '\xc3\xbc')mlaut.txt"
printf 'de \xc3\xbc\n' > "$stage/de/$(printf '\xc3\xbc')mlaut.txt"
(cd "$stage" && zip -q -r -D -X "$out" .)
rm -rf "$stage"
