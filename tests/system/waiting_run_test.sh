#!/bin/bash
# An install started while another run installs the product (inside tests/system/machine): it
# waits for that run, then reads the machine's state again, so it goes on in the language the
# other run stored and stores that one at its end, never the one it found when it started.
# usage: waiting_run_test.sh SETUP HOOKED_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
hooked=$2
install=(--auto --skip-registration --strict "--packages-bundle=$hooked")
current=24.10.38801

# The language Global.config holds, or nothing.
stored_language() {
    find /etc/Veltrano -name Global.config -exec grep -ho \
        '<value name="language" type="TString">"[a-zA-Z_]*"</value>' {} + 2>/dev/null |
        sed -E 's/.*"([a-zA-Z_]*)".*/\1/'
}

set_hook "[[ \$1 == post ]] && { touch $E2E_HOOK_DIR/post; sleep 3; }; exit 0"
rm -f -- "$E2E_HOOK_DIR/post"
start_setup waiting-first "${install[@]}" --language=de
wait_for_file "$E2E_HOOK_DIR/post" || fail "waiting-first: the post scriptlet never ran"
first_pid=$E2E_PID
set_hook ""
run_setup waiting-second "${install[@]}"
expect_status 0
expect_installed "$current"
expect_log "Waiting for another run of the setup program to end"
wait "$first_pid" || fail "waiting-first: the install did not end 0"
language=$(stored_language)
[[ $language == de ]] ||
    fail "waiting-second: the stored language is '$language', not the 'de' the run it waited for stored"

run_setup waiting-final --uninstall --auto
expect_status 0
expect_nothing_left

e2e_finish
