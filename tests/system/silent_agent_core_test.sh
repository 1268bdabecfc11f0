#!/bin/bash
# An install against a local agent-core service that accepts every connection, reads the
# request and never answers (inside tests/system/machine). The client's request time-out (the
# library default of 150 seconds: this system keeps no "vantel" key where the setting could
# override it) bounds the Compliance-mode check: the run goes on without it and ends 0, its
# log says which request failed and why, the report ends with its own Success, and the
# terminal's final text is the install's. Without the time-out the run hangs until killed.
# usage: silent_agent_core_test.sh SETUP CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
container=$2
# What the client waits for one answer, and what the rest of an install may take beside it.
timeout=150 slack=240

E2E_CORE_REPLIES='{"rules": [{"path": "*", "delay": 3600}]}'
# What the client library and the check log of the request that timed out (curl names the
# milliseconds it measured: the time-out's, or a few more).
explain_errors "GET /api/agent/v1/status: 'Operation timed out after ${timeout}0" \
    ": Operation timed out after ${timeout}0" \
    "level=err; message=tav error: " "Error Code: 3" "Failed to request enhanced security password:"
started=$SECONDS
run_setup silent-service --auto --skip-registration --packages-bundle="$container"
took=$((SECONDS - started))
expect_status 0
((took >= timeout)) ||
    fail "silent-service: ended after ${took}s, before the request could have timed out"
((took <= timeout + slack)) || fail "silent-service: took ${took}s, more than ${timeout}s + ${slack}s"
# The fake saw the request it never answered.
grep -q '"path": "/api' -- "$E2E_CORE_STATE/requests.log" ||
    fail "silent-service: the service got no request: $(cat "$E2E_CORE_STATE/requests.log" 2>&1)"
# The log names the request and its time-out; the install goes on without the check.
run_log_text | grep -qE "failed to perform request GET /api/agent/v1/status: 'Operation timed out after ${timeout}0[0-9]{2} milliseconds with 0 bytes received'" ||
    fail "silent-service: the log does not say that the status request timed out"
expect_log "Failed to request enhanced security password"
expect_finished 0xFFFFFFFF
expect_report_end "[Result] Success [Code] 0 [Description] "
grep -qF "has been successfully installed in the system." -- "$E2E_WORK/silent-service.out" ||
    fail "silent-service: the final text is not the install's: $(tail -n 3 "$E2E_WORK/silent-service.out")"
expect_installed 24.10.38801
expect_record 24.10.38801
grep -F 'level=' -- "$E2E_WORK/silent-service.out" "$E2E_WORK/silent-service.err" &&
    fail "silent-service: the client library wrote to the output"
E2E_CORE_REPLIES=
run_setup after-silent-service --uninstall --auto
expect_status 0
expect_no_product_package

e2e_finish
