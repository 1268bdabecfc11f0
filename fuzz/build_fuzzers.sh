#!/bin/sh
# Configures and builds the fuzz targets in a clang build tree of their own (only the fuzzers
# and the libraries they link are built).
# Usage: build_fuzzers.sh <cmake> <generator> <clang> <clang++> <source dir> <build dir>
set -eu
cmake=$1 generator=$2 cc=$3 cxx=$4 source=$5 build=$6
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
flags="$flags -fno-omit-frame-pointer -O1 -g"

mkdir -p "$build"
"$cmake" -S "$source" -B "$build" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE= \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DAGENT_FUZZ_BUILD=ON -DAGENT_FUZZ=ON -DAGENT_SANITIZE=OFF -DAGENT_WERROR=OFF \
    -DAGENT_TESTS=OFF -DAGENT_BENCH=OFF >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
"$cmake" --build "$build" --target agent_fuzzers
