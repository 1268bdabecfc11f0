#!/bin/bash
# Two installs started at the same instant on one machine (inside tests/system/machine), eight
# rounds from a fresh machine: the later one waits for the earlier, so both end 0, the packages
# are there once with their record, and the report holds each run's own lines, each ending with
# its Success. The uninstall after each round leaves no product package. Then an install while
# rpm's transaction lock is held by another live process waits for it.
# usage: concurrent_test.sh SETUP HOOKED_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
install=(--auto --skip-registration --strict "--packages-bundle=$2")
current=24.10.38801
success="[Result] Success [Code] 0 [Description] "

# Starts the install NAME in a session of its own once the file GO exists (a busy wait, so
# both start within a moment of each other); its status goes to the work directory.
start_when() {
    local name=$1 go=$2
    (
        while [[ ! -e $go ]]; do :; done
        setsid "$E2E_SETUP" "${install[@]}" </dev/null >"$E2E_WORK/$name.out" 2>"$E2E_WORK/$name.err"
        echo $? >"$E2E_WORK/$name.status"
    ) &
    started+=($!)
}

for round in 1 2 3 4 5 6 7 8; do
    E2E_RUN=round-$round
    E2E_LOG_START=$(size_of "$E2E_LOG")
    E2E_REPORT_START=$(size_of "$E2E_REPORT")
    temp_entries >"$E2E_WORK/$E2E_RUN.temp-before"
    explain_fresh_machine
    start_agent_core
    go=$E2E_WORK/$E2E_RUN.go
    started=()
    start_when "$E2E_RUN-a" "$go"
    start_when "$E2E_RUN-b" "$go"
    sleep 0.2
    touch -- "$go"
    wait "${started[@]}"
    tail -c +"$((E2E_LOG_START + 1))" -- "$E2E_LOG" >"$E2E_WORK/$E2E_RUN.log" 2>/dev/null
    tail -c +"$((E2E_REPORT_START + 1))" -- "$E2E_REPORT" >"$E2E_WORK/$E2E_RUN.report" 2>/dev/null
    for run in a b; do
        status=$(cat -- "$E2E_WORK/$E2E_RUN-$run.status" 2>/dev/null)
        [[ $status == 0 ]] || fail "$E2E_RUN-$run: exit status ${status:-none}, expected 0"
    done
    expect_installed "$current"
    expect_record "$current"
    # Each run's lines come whole, one run after the other: two results, each a Success right
    # after its own last progress line.
    results=$(grep -c '^\[Result\]' -- "$E2E_WORK/$E2E_RUN.report")
    [[ $results == 2 ]] || fail "$E2E_RUN: $results results in the report, expected 2"
    grep -B1 '^\[Result\]' -- "$E2E_WORK/$E2E_RUN.report" | grep -v '^--$' >"$E2E_WORK/$E2E_RUN.ends"
    printf '%s\n' "[Install] [Progress] 100" "$success" "[Install] [Progress] 100" "$success" |
        cmp -s - "$E2E_WORK/$E2E_RUN.ends" ||
        fail "$E2E_RUN: the report's results are not each run's own Success:"$'\n'"$(cat "$E2E_WORK/$E2E_RUN.ends")"
    check_temp_clean "$E2E_RUN"
    check_error_lines "$E2E_RUN"
    run_setup "$E2E_RUN-uninstall" --uninstall --auto
    expect_status 0
    expect_no_product_package
done

# rpm's transaction lock held by a live process of someone else's (an administrator's rpm):
# the install waits for it, says so, and ends 0.
run_setup lock-first "${install[@]}"
expect_status 0
if [[ -e /etc/redhat-release ]]; then lock=/var/lib/rpm/.rpm.lock; else lock=$E2E_OWN_DB/.rpm.lock; fi
ready=$E2E_WORK/rpm-lock-held
/usr/bin/python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(8)' "$lock" "$ready" </dev/null >/dev/null 2>&1 &
holder=$!
waited=0
until [[ -e $ready ]] || ((waited++ > 300)); do sleep 0.1; done
run_setup lock-held "${install[@]}"
expect_status 0
expect_installed "$current"
expect_log "Waiting for rpm's transaction lock on $lock, held by process $holder."
expect_log "rpm's transaction lock on $lock is free."
wait "$holder"
run_setup lock-uninstall --uninstall --auto
expect_status 0
expect_no_product_package

e2e_finish
