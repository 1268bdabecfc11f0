#!/bin/bash
# interactive_run.sh RESULTS SCENARIO: the setup program on the pane's terminal, for the
# interactive end-to-end test, on a machine prepared as the unattended runs prepare it (with
# the agent-core fake); "result <exit status>" goes to RESULTS when it ends, followed by an
# "error: <line>" for each error line of the setup log that nothing explains (e2e_lib.sh).
#   install                      an install of $E2E_CONTAINER
#   install-without-agent-core   the same with the agent-core service down
#   secure-boot                  the same on a machine whose kernel takes modules and has Secure
#                                Boot on (e2e_lib.sh: give_module_support, secure_boot_on), for
#                                a container whose agent package brings the module sets
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
results=$1 scenario=$2
e2e_prepare
explain_fresh_machine
log_start=$(size_of "$E2E_LOG")
if [[ $scenario == install-without-agent-core ]]; then
    explain_agent_core_down
else
    start_agent_core || exit 1
fi
install=(--skip-registration --packages-bundle="$E2E_CONTAINER")
case $scenario in
install | install-without-agent-core) "$E2E_SETUP" "${install[@]}" ;;
secure-boot)
    give_module_support
    secure_boot_on
    env "${E2E_SETUP_ENV[@]}" "$E2E_SETUP" "${install[@]}"
    ;;
*) exit 2 ;;
esac
status=$?
stop_agent_core
errors=$(tail -c +"$((log_start + 1))" -- "$E2E_LOG" | run_log_text /dev/stdin | unexplained_errors |
    sed 's/^/error: /')
# In one write: the test reads the results as soon as the result line is there.
{
    echo "result $status"
    [[ -z $errors ]] || printf '%s\n' "$errors"
} >"$results.new" && mv -- "$results.new" "$results"
