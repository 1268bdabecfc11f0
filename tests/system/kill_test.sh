#!/bin/bash
# Kill -9, then run again (inside tests/system/machine): the install killed inside an rpm
# scriptlet, right after the record is rewritten and during the module build, the uninstall
# killed during removal. Each run after a kill ends 0 with every package listed once and a
# record that parses; the uninstall that follows leaves no product package.
# usage: kill_test.sh SETUP HOOKED_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
container=$2
install=(--auto --skip-registration --strict "--packages-bundle=$container")
standin=$VELTRANO_STANDIN_DIR

# The run after a kill, and the uninstall after it.
rerun_and_uninstall() {
    local case=$1
    run_setup "$case-rerun" "${install[@]}"
    expect_status 0
    expect_installed 24.10.38801
    expect_record 24.10.38801
    run_setup "$case-uninstall" --uninstall --auto
    expect_status 0
    expect_no_product_package
}

# Inside the agent package's %pre scriptlet.
set_hook "[[ \$1 == pre ]] && { touch $E2E_HOOK_DIR/in-pre; sleep 600; }; exit 0"
start_setup kill-in-scriptlet "${install[@]}"
wait_for_file "$E2E_HOOK_DIR/in-pre" || fail "kill-in-scriptlet: the scriptlet never ran"
kill_setup
set_hook ""
rerun_and_uninstall kill-in-scriptlet

# Right after the record is rewritten: the first moment the record is there.
start_setup kill-after-record "${install[@]}"
# A busy wait: the kill must come before the run goes much further.
deadline=$((SECONDS + 900))
while [[ ! -s $E2E_RECORD ]] && kill -0 "$E2E_PID" 2>/dev/null && ((SECONDS < deadline)); do
    :
done
[[ -s $E2E_RECORD ]] || fail "kill-after-record: the record was never written"
kill_setup
rerun_and_uninstall kill-after-record

# During the module build: the machine's kernel takes modules, and the agent's stand-in dkms
# blocks in "dkms install" (which builds the module set for the running kernel before it
# installs it) on a FIFO. The module sets are chosen explicitly.
give_module_support
modules=(--id=RestorviaAgent,RestorviaBootableComponents,dkms,fsguard,blinkio26_modules)
mkdir -p -- "$standin"
mkfifo -- "$standin/dkms.install.out"
start_setup kill-in-module-build "${install[@]}" "${modules[@]}"
waited=0
until grep -q 'dkms install' -- "$standin/calls.log" 2>/dev/null; do
    kill -0 "$E2E_PID" 2>/dev/null && ((waited < 3000)) || break
    sleep 0.1
    waited=$((waited + 1))
done
grep -q 'dkms install' -- "$standin/calls.log" 2>/dev/null ||
    fail "kill-in-module-build: no module build"
kill_setup
rm -f -- "$standin/dkms.install.out"
run_setup kill-in-module-build-rerun "${install[@]}" "${modules[@]}"
expect_status 0
expect_installed 24.10.38801
expect_record 24.10.38801
expect_log "Successfully installed kernel module blinkio26"
run_setup kill-in-module-build-uninstall --uninstall --auto
expect_status 0
expect_no_product_package

# The uninstall during removal: inside the agent package's %preun scriptlet.
run_setup install-for-removal "${install[@]}"
expect_status 0
set_hook "[[ \$1 == preun ]] && { touch $E2E_HOOK_DIR/in-preun; sleep 600; }; exit 0"
start_setup kill-in-removal --uninstall --auto
wait_for_file "$E2E_HOOK_DIR/in-preun" || fail "kill-in-removal: the removal scriptlet never ran"
kill_setup
set_hook ""
run_setup removal-rerun --uninstall --auto
expect_status 0
expect_no_product_package

e2e_finish
