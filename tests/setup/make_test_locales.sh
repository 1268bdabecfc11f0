#!/bin/bash
# Builds the locales of the setup tests with localedef into the directory $1 (used as LOCPATH):
# Russian in KOI8-R, English in ISO-8859-1 and in UTF-8.
set -euo pipefail

out=$1
rm -rf "$out"
mkdir -p "$out"
localedef -i ru_RU -f KOI8-R "$out/ru_RU.KOI8-R"
localedef -i en_US -f ISO-8859-1 "$out/en_US.ISO-8859-1"
localedef -i en_US -f UTF-8 "$out/en_US.UTF-8"
touch "$out/.made"
