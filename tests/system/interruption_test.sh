#!/bin/bash
# Interrupted runs, each followed by the run an administrator makes next and a final uninstall
# (inside tests/system/machine): a first install, an upgrade from the older container and an
# uninstall, each ended by the signal given (KILL, TERM or HUP, sent to the run's whole session as
# an operator or a dropped ssh session would; INT as Ctrl-C at a terminal sends it, the runs then
# started with it at its default action) inside the agent package's scriptlets, right after
# the uninstall removed the product's files, or after a random delay. A run ended by TERM or HUP
# exits 128 + the signal, its report ends with its failed result and it leaves no extracted
# file; whatever any of them leaves, the next run repairs, and the final uninstall leaves no
# product package in either database, no /usr/lib/Veltrano, no /etc/Veltrano and no temporary
# directory of the product. With TERM and HUP, the setup process alone is also signalled inside
# a scriptlet of the install and of the uninstall: it ends only after what it started ended, and
# the same command run at once completes. With KILL, an install started during an uninstall
# waits for it.
# usage: interruption_test.sh KILL|TERM|HUP|INT SETUP HOOKED_CONTAINER OLDER_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
signal=$1
e2e_init "$2"
# A run at a terminal has the terminal's keys at their default action.
[[ $signal == INT ]] && E2E_TERMINAL_SIGNALS=1
hooked=$3 older=$4
install=(--auto --skip-registration --strict "--packages-bundle=$hooked")
install_older=(--auto --skip-registration --strict "--packages-bundle=$older")
current=24.10.38801 old=24.10.37000
number=$(kill -l "$signal")
interrupted_started=0
RANDOM=$((number * 7919))

# The run's report ends with a result of its own (uninstall runs report nothing).
expect_own_result() {
    local last
    last=$(tail -n 1 -- "$E2E_WORK/$E2E_RUN.report" 2>/dev/null)
    [[ $last == "[Result] "* ]] || fail "$E2E_RUN: the report's last line is not its result: '$last'"
    [[ $(tail -n 1 -- "$E2E_REPORT") == "$last" ]] || fail "$E2E_RUN: the report goes on after its result"
}

# The processes of the run's session that still live (zombies about to be reaped aside).
session_left() {
    ps -eo pid=,sid=,stat= | awk -v s="$E2E_PID" '$2 == s && $3 !~ /^Z/ { print $1 }'
}

# Ends the run of start_setup with the signal and reaps what its session still runs. With
# "alone", the signal goes to the setup process alone (kill PID, timeout, a service manager),
# and the run must have ended what it started before it ended itself.
interrupt_setup() {
    local target=${1:-session}
    if [[ $signal == KILL ]]; then
        kill_setup
        return
    fi
    local name=$E2E_RUN waited=0
    if [[ $target == alone ]]; then
        kill "-$signal" "$E2E_PID" 2>/dev/null
    else
        kill "-$signal" -- "-$E2E_PID" 2>/dev/null
    fi
    while kill -0 "$E2E_PID" 2>/dev/null && ((waited < 300)); do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill -0 "$E2E_PID" 2>/dev/null && fail "$name: still running 30 s after SIG$signal"
    local pids
    # A scriptlet that outlives the run must not outlive the case.
    pids=$(session_left)
    [[ $target == alone && -n $pids ]] &&
        fail "$name: what the run started outlived it: $(ps -o pid=,args= -p "$(paste -sd, <<<"$pids")")"
    [[ -n $pids ]] && kill -KILL $pids 2>/dev/null
    wait "$E2E_PID"
    E2E_STATUS=$?
    tail -c +"$((E2E_LOG_START + 1))" -- "$E2E_LOG" >"$E2E_WORK/$name.log" 2>/dev/null
    tail -c +"$((E2E_REPORT_START + 1))" -- "$E2E_REPORT" >"$E2E_WORK/$name.report" 2>/dev/null
    # Ended before the signal came (a late random moment), or the signal came before the run
    # opened its log (an early one, as on a loaded machine): nothing more to see.
    interrupted_started=0
    [[ $E2E_STATUS == 0 ]] && return
    run_log_text | grep -qx "Start $E2E_VERSION" || return
    interrupted_started=1
    expect_status "$((128 + number))"
    expect_log "Ended by SIG$signal"
    check_temp_clean "$name"
}

# The interruption of an install: its report ends with the signal's result (TERM, HUP).
expect_install_interrupted() {
    [[ $signal == KILL || $interrupted_started == 0 ]] && return
    expect_report_end "[Result] Failed [Code] $((128 + number)) [Description] The setup program was ended by the signal SIG$signal before it finished; run it again to complete the work."
}

# Waits for the hook's mark (the scriptlet runs), at most 5 minutes.
wait_for_mark() {
    wait_for_file "$E2E_HOOK_DIR/$1" || fail "$E2E_RUN: the $1 scriptlet never ran"
}

# A moment after a random delay up to 1.5 s; it is logged for the case.
wait_random() {
    local delay
    delay=$(printf '0.%02d' $((RANDOM % 100)))
    ((RANDOM % 2)) && delay=1${delay#0}
    echo "$E2E_RUN: signal after ${delay}s" >>"$E2E_WORK/delays"
    sleep "$delay"
}

# Waits until the uninstall removed the product's files below /usr/lib (at most 5 minutes).
wait_files_removed() {
    local deadline=$((SECONDS + 300))
    while [[ -e /usr/lib/Veltrano ]] && kill -0 "$E2E_PID" 2>/dev/null && ((SECONDS < deadline)); do
        :
    done
    [[ -e /usr/lib/Veltrano ]] && fail "$E2E_RUN: the product's files were never removed"
}

# The install NAME, run now, completes: status 0, the current version once with its record,
# and its own Success at the end of the report.
install_completes() {
    run_setup "$1" "${install[@]}"
    expect_status 0
    expect_installed "$current"
    expect_record "$current"
    expect_own_result
    expect_report_end "[Install] [Progress] 100" "[Result] Success [Code] 0 [Description] "
}

# The run after the interruption: the same install again, or an uninstall.
next_run() {
    local case=$1 next=$2
    [[ $next == again ]] && install_completes "$case-again"
    run_setup "$case-uninstall" --uninstall --auto
    expect_status 0
    expect_nothing_left
}

# interrupt_install CASE MOMENT NEXT: the install interrupted at the moment, then the next run.
interrupt_install() {
    local case=$1 moment=$2 next=$3
    set_hook "[[ \$1 == $moment ]] && { touch $E2E_HOOK_DIR/$moment; sleep 600; }; exit 0"
    rm -f -- "$E2E_HOOK_DIR/$moment"
    start_setup "$case" "${install[@]}"
    if [[ $moment == random ]]; then wait_random; else wait_for_mark "$moment"; fi
    interrupt_setup
    expect_install_interrupted
    set_hook ""
    next_run "$case" "$next"
}

# case MOMENT NEXT: a first install interrupted at the moment.
first_install() {
    interrupt_install "first-$1-$2" "$1" "$2"
}

# An upgrade from the older container interrupted at the moment.
upgrade() {
    local case=upgrade-$1-$2
    set_hook ""
    run_setup "$case-older" "${install_older[@]}"
    expect_status 0
    expect_installed "$old"
    interrupt_install "$case" "$1" "$2"
}

# An uninstall interrupted at the moment, then the uninstall again.
uninstall() {
    local case=uninstall-$1
    set_hook ""
    run_setup "$case-install" "${install[@]}"
    expect_status 0
    # A slower removal of the product's directories, so the moment after /usr/lib is caught.
    mkdir -p /var/lib/Veltrano/slow && (cd /var/lib/Veltrano/slow && seq 3000 | xargs touch)
    [[ $1 == preun ]] && set_hook "[[ \$1 == preun ]] && { touch $E2E_HOOK_DIR/preun; sleep 600; }; exit 0"
    rm -f -- "$E2E_HOOK_DIR/preun"
    start_setup "$case" --uninstall --auto
    case $1 in
    preun) wait_for_mark preun ;;
    files) wait_files_removed ;;
    random) wait_random ;;
    esac
    interrupt_setup
    set_hook ""
    next_run "$case" uninstall
}

first_install pre again
first_install post uninstall
first_install post again
first_install random again
first_install random uninstall
upgrade post uninstall
upgrade post again
upgrade random again
uninstall preun
uninstall files
uninstall random

# signal_alone_in CASE MOMENT ARGS...: the run with ARGS, its setup process alone signalled
# while the agent package's scriptlet of the moment sleeps.
signal_alone_in() {
    local case=$1 moment=$2
    shift 2
    set_hook "[[ \$1 == $moment ]] && { touch $E2E_HOOK_DIR/$moment; sleep 600; }; exit 0"
    rm -f -- "$E2E_HOOK_DIR/$moment"
    start_setup "$case" "$@"
    wait_for_mark "$moment"
    interrupt_setup alone
}

# The setup process alone signalled while a scriptlet of the install sleeps, then the same
# command at once: it finds no transaction of the earlier run at work and completes.
alone_install() {
    local case=alone-install-$1
    signal_alone_in "$case" "$1" "${install[@]}"
    expect_install_interrupted
    set_hook ""
    install_completes "$case-same"
    next_run "$case" uninstall
}

# The same while a scriptlet of the uninstall sleeps; the same uninstall at once removes all.
alone_uninstall() {
    local case=alone-uninstall-$1
    set_hook ""
    run_setup "$case-install" "${install[@]}"
    expect_status 0
    signal_alone_in "$case" "$1" --uninstall --auto
    set_hook ""
    run_setup "$case-same" --uninstall --auto
    expect_status 0
    expect_nothing_left
}

# An uninstall in its other spelling, signalled while it waits for another run (the test holds
# the run lock): it reports nothing, as no uninstall run does.
purge_waiting() {
    local size
    set_hook ""
    size=$(size_of "$E2E_REPORT")
    hold_run_lock
    start_setup purge-waiting --purge --auto
    wait_for_run_lock_wait || fail "purge-waiting: it never waited for the run lock"
    interrupt_setup alone
    release_run_lock
    [[ $(size_of "$E2E_REPORT") == "$size" ]] ||
        fail "purge-waiting: the uninstall wrote to the report: $(tail -c +"$((size + 1))" -- "$E2E_REPORT")"
}

# An upgrade from the older container, the setup process alone signalled inside a scriptlet,
# after it stopped the services: it starts them again before it ends, as a failed run does.
alone_upgrade() {
    local case=alone-upgrade-$1 calls last
    set_hook ""
    run_setup "$case-older" "${install_older[@]}"
    expect_status 0
    expect_installed "$old"
    # The agent's service as systemd has it (the test packages bring none).
    printf '[Service]\nExecStart=/bin/true\n' >/etc/systemd/system/veltrano_agent.service
    signal_alone_in "$case" "$1" "${install[@]}"
    expect_install_interrupted
    calls=$(run_calls)
    grep -qx 'systemctl stop veltrano_agent.service' <<<"$calls" ||
        fail "$case: the services were not stopped before the scriptlet"
    last=$(grep -E '^systemctl (start|stop) veltrano_agent.service$' <<<"$calls" | tail -n 1)
    [[ $last == "systemctl start veltrano_agent.service" ]] ||
        fail "$case: the agent's service was left stopped (last call: '$last')"
    expect_log "starting them again"
    set_hook ""
    install_completes "$case-same"
    rm -f -- /etc/systemd/system/veltrano_agent.service
    next_run "$case" uninstall
}

if [[ $signal != KILL ]]; then
    purge_waiting
    alone_upgrade pre
    alone_install pre
    alone_install post
    alone_uninstall preun
fi
[[ $signal == INT ]] && alone_upgrade post

# The setup process alone killed while the removal scriptlet runs, and the uninstall at once:
# it waits for the rpm the killed run left at work, reads what rpm holds then, and removes the
# rest instead of asking rpm again for what is gone.
orphaned_removal() {
    set_hook ""
    run_setup orphan-install "${install[@]}"
    expect_status 0
    set_hook "[[ \$1 == preun ]] && { touch $E2E_HOOK_DIR/preun; sleep 5; }; exit 0"
    rm -f -- "$E2E_HOOK_DIR/preun"
    start_setup orphan-uninstall --uninstall --auto
    wait_for_mark preun
    kill -KILL "$E2E_PID" 2>/dev/null
    wait "$E2E_PID" 2>/dev/null
    set_hook ""
    run_setup orphan-at-once --uninstall --auto
    expect_status 0
    expect_nothing_left
}
[[ $signal == KILL ]] && orphaned_removal

# An install started while an uninstall runs waits for it, then installs; its report ends with
# its own result.
if [[ $signal == KILL ]]; then
    set_hook ""
    run_setup overlap-install "${install[@]}"
    expect_status 0
    set_hook "[[ \$1 == preun ]] && { touch $E2E_HOOK_DIR/preun; sleep 3; }; exit 0"
    rm -f -- "$E2E_HOOK_DIR/preun"
    start_setup overlap-uninstall --uninstall --auto
    wait_for_mark preun
    uninstall_pid=$E2E_PID
    # It starts while the product is still there, and installs after the uninstall removed it:
    # on the fresh machine it finds then (it reads the installed products again after its wait),
    # so it asks the agent-core service for the Compliance-mode password as a first install
    # does, and finds none, since the uninstall removes the service's home with its socket.
    explain_errors "Location of RPM DB was not detected."
    E2E_WITHOUT_AGENT_CORE=1 run_setup overlap-second "${install[@]}"
    expect_status 0
    expect_installed "$current"
    expect_own_result
    expect_log "Waiting for another run of the setup program to end"
    expect_log "Already installed product version: AB_NONE 0.0.0 VENDOR_NONE"
    wait "$uninstall_pid"
    [[ $? == 0 ]] || fail "overlap-uninstall: the uninstall did not end 0"
    set_hook ""
    run_setup overlap-final --uninstall --auto
    expect_status 0
    expect_nothing_left
fi

e2e_finish
