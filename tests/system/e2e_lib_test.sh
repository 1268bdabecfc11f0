#!/bin/bash
# The end-to-end harness's check of a run's setup log (e2e_lib.sh, check_error_lines): a table
# of logs, each with the texts explained for its run and whether the check fails the run; and
# the launcher of its runs, which starts them at a terminal's signal actions when asked.
# usage: e2e_lib_test.sh
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/e2e-lib-test.XXXXXX") || exit 1
trap 'rm -rf -- "$E2E_WORK"' EXIT
stamp=2026-12-27T23:12:25+0000:
failures=0

# case: lines of the log (separated by "|"; a line without "raw " gets a time stamp), the
# explained texts (separated by "|"), and "fails" or "passes"
cases=(
    "Location of RPM DB was not detected.||fails"
    "Location of RPM DB was not detected.|Location of RPM DB was not detected.|passes"
    "RPM DB was found in /var/lib/Veltrano.|Try to run command: set -o pipefail; df -k /tmp||passes"
    "Cannot open /usr/lib/Veltrano/system_libs/config.||passes"
    "Failed to copy RPM DB to /var/lib/Veltrano.||fails"
    "Error:|raw Error 0x2d20004: Failed to connect||fails"
    "Running 'rpm -U x.rpm':|raw error: x-1-1.x86_64: install failed||fails"
    "raw error: x-1-1.x86_64: install failed|install failed|passes"
    "Could not detect location of RPM database on Debian system during update.|Location of RPM DB|fails"
    "Executing upgrade tool FAILED after-start||fails"
)
run=0
for entry in "${cases[@]}"; do
    want=${entry##*|}
    rest=${entry%|*}
    explained=${rest##*|}
    lines=${rest%|*}
    run=$((run + 1))
    E2E_RUN=case$run
    IFS='|' read -r -a log_lines <<<"$lines"
    for line in "${log_lines[@]}"; do
        if [[ $line == "raw "* ]]; then echo "${line#raw }"; else echo "$stamp$line"; fi
    done >"$E2E_WORK/$E2E_RUN.log"
    E2E_EXPLAINED=()
    if [[ -n $explained ]]; then
        IFS='|' read -r -a texts <<<"$explained"
        explain_errors "${texts[@]}"
    fi
    before=$e2e_failures
    check_error_lines "$E2E_RUN" 2>/dev/null
    got=passes
    ((e2e_failures > before)) && got=fails
    [[ $got == "$want" ]] || { echo "FAIL: '$lines' explained by '$explained': $got" >&2; failures=$((failures + 1)); }
    ((${#E2E_EXPLAINED[@]} == 0)) || { echo "FAIL: '$lines': the explanations outlived the run" >&2; failures=$((failures + 1)); }
done

# A run without the agent-core service: the client's failed connect is explained whatever time
# curl took (a loaded machine takes a millisecond and more); another peer's failure is not.
check_agent_core_down() {
    local name=$1 want=$2 text=$3 before got
    E2E_RUN=$name
    printf '%s\n' "${stamp}level=err; message=failed to perform request GET /api/agent/v1/status: '$text'" \
        "Error 0x2d20004: $text" >"$E2E_WORK/$E2E_RUN.log"
    E2E_EXPLAINED=()
    explain_agent_core_down
    before=$e2e_failures
    check_error_lines "$E2E_RUN" 2>/dev/null
    got=passes
    ((e2e_failures > before)) && got=fails
    [[ $got == "$want" ]] || { echo "FAIL: agent-core down, '$text': $got" >&2; failures=$((failures + 1)); }
}
for took in 0 1 27; do
    check_agent_core_down "down-$took" passes \
        "Failed to connect to localhost port 80 after $took ms: Couldn't connect to server"
done
check_agent_core_down other-peer fails \
    "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"

# The runs' launcher, started in the background as start_setup starts a run: SIGINT and SIGQUIT
# (bits 2 and 3 of the ignored mask) stay ignored, or are at their default action at a terminal.
for terminal in "" 1; do
    E2E_TERMINAL_SIGNALS=$terminal
    e2e_launcher
    "${E2E_LAUNCHER[@]}" A=1 /bin/sh -c 'grep "^SigIgn:" /proc/self/status' >"$E2E_WORK/launched" &
    wait $!
    mask=$(awk '{ print $2 }' "$E2E_WORK/launched")
    ignored=$(((16#${mask:-0} >> 1) & 3))
    want=3
    [[ -n $terminal ]] && want=0
    [[ $ignored == "$want" ]] ||
        { echo "FAIL: launcher '${terminal:-background}': SIGINT/SIGQUIT ignored bits $ignored, expected $want" >&2; failures=$((failures + 1)); }
done
unset E2E_TERMINAL_SIGNALS

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "all checks passed"
