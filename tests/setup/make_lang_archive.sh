#!/bin/bash
# Zips the compiled catalogues of the languages $3... from the catalogue directory $2 (each
# <code>/agentsetup_Fleetmark.msg) with Info-ZIP into $1.
set -euo pipefail

out=$1
catalogues=$2
shift 2
rm -f "$out"
(cd "$catalogues" && zip -q -D -X "$out" "${@/%//agentsetup_Fleetmark.msg}")
