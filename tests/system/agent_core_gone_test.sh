#!/bin/bash
# An install whose local agent-core service answers until the client has connected and then
# stops while the registration query waits (inside tests/system/machine). The client gives up
# on reconnecting after its budget (15 seconds) and the Compliance-mode check fails with the
# warning a run gives when the service is down from the start: the run ends 0 within the
# budget, its report ends with its own Success and the terminal's final text is the install's.
# Without the budget the run waits for weeks.
# usage: agent_core_gone_test.sh SETUP CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
container=$2
# What the rest of an install may take beside the client's reconnection budget.
slack=240

E2E_CORE_REPLIES='{"rules": [{"method": "GET", "path": "/api/agent/v1/registration", "stop": true}]}'
# What the client library and the check log of the request whose service went away.
explain_errors "failed to perform request GET /api/agent/v1/registration" \
    "Failed to connect" "level=err; message=tav error: " "Error Code: " \
    "Failed to request enhanced security password:"
started=$SECONDS
run_setup service-gone --auto --skip-registration --packages-bundle="$container"
took=$((SECONDS - started))
expect_status 0
((took <= 15 + slack)) || fail "service-gone: took ${took}s, more than 15s + ${slack}s"
# The service stopped at the query, after the requests before it had been answered.
grep -q '"stopped": "/api/agent/v1/registration"' -- "$E2E_CORE_STATE/requests.log" ||
    fail "service-gone: the service did not stop at the query: $(cat "$E2E_CORE_STATE/requests.log" 2>&1)"
grep -q '"path": "/api/agent/v1/status"' -- "$E2E_CORE_STATE/requests.log" ||
    fail "service-gone: the client had not connected before the service stopped"
expect_log "Failed to request enhanced security password"
expect_finished 0xFFFFFFFF
expect_report_end "[Result] Success [Code] 0 [Description] "
grep -qF "has been successfully installed in the system." -- "$E2E_WORK/service-gone.out" ||
    fail "service-gone: the final text is not the install's: $(tail -n 3 "$E2E_WORK/service-gone.out")"
grep -F 'level=' -- "$E2E_WORK/service-gone.out" "$E2E_WORK/service-gone.err" &&
    fail "service-gone: the client library wrote to the output"
E2E_CORE_REPLIES=
run_setup after-service-gone --uninstall --auto
expect_status 0
expect_no_product_package

e2e_finish
