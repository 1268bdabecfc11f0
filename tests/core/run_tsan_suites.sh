#!/bin/sh
# Builds the thread suites with ThreadSanitizer in a build tree of their own and runs them.
# Usage: run_tsan_suites.sh <cmake> <generator> <c compiler> <c++ compiler> <source dir> <build dir>
set -eu
cmake=$1 generator=$2 cc=$3 cxx=$4 source=$5 build=$6
suites="core_thread_test core_recursive_lock_test core_tls_test files_child_fork_test files_child_process_test"
# The curl transport from several threads over one share; libcurl and OpenSSL are not
# instrumented, so what happens inside them is suppressed (tests/registration/tsan.supp).
suites="$suites registration_curl_transport_test"

"$cmake" -S "$source" -B "$build" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
    -DAGENT_SANITIZE=OFF -DAGENT_BENCH=OFF -DAGENT_TSAN_CHECK=OFF >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
"$cmake" --build "$build" --target $suites

# Left out here: the forked children with system calls denied (the sanitizer's own threads need
# them), the deliberate unlock by a non-owner, which the sanitizer rightly reports itself, and
# the cancellation of a sleeping thread, which the sanitizer cannot follow out of its sleep
# interceptor (it then loses track of the locks that thread takes while it unwinds).
filter="-*InChild:MutexTest.UnlockByNonOwnerIsReportedAndChangesNothing"
filter="$filter:ThreadTest.TerminateEndsThreadInSleep"
status=0
for suite in $suites; do
    echo "== $suite under ThreadSanitizer"
    TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$source/tests/registration/tsan.supp" \
        "$build/tests/${suite%%_*}/$suite" --gtest_filter="$filter" --gtest_brief=1 || status=1
done
exit $status
