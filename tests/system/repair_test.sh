#!/bin/bash
# Uninstalls that finish what they say whatever the run before left (inside tests/system/machine),
# each followed by the check that nothing of the product is left, its own database and
# /var/lib/Veltrano with it:
#   - the uninstall records deleted, or a first install killed in its %post before it wrote
#     them: the purge with --strict ends 0;
#   - a directory in the records' place: set aside, never an internal error;
#   - the setup file replaced by another program, or deleted, while the install runs: the
#     uninstaller is the program that ran, and removes the product;
#   - two --strict uninstalls at once: the other live run's private directory is no warning,
#     both end 0.
# usage: repair_test.sh SETUP HOOKED_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
hooked=$2
install=(--auto --skip-registration --strict "--packages-bundle=$hooked")
current=24.10.38801
record_dir=$(dirname -- "$E2E_RECORD")

installed() {
    run_setup "$1" "${install[@]}"
    expect_status 0
    expect_installed "$current"
}

# The strict purge NAME ends 0 with the product gone, its text saying so.
purge_removes_all() {
    run_setup "$1" --uninstall --auto --strict
    expect_status 0
    expect_nothing_left
    [[ -e /var/lib/Veltrano ]] && fail "$1: /var/lib/Veltrano is left: $(find /var/lib/Veltrano | head -5)"
    grep -qF "has been successfully removed from the system." "$E2E_WORK/$1.out" ||
        fail "$1: the text does not say the product was removed: $(cat "$E2E_WORK/$1.out")"
    grep -qE '\.cpp:[0-9]' "$E2E_WORK/$1.out" "$E2E_WORK/$1.err" &&
        fail "$1: a message shows a source line"
}

installed no-record-install
rm -f -- "$E2E_RECORD"
purge_removes_all no-record

set_hook "[[ \$1 == post ]] && { touch $E2E_HOOK_DIR/post; sleep 600; }; exit 0"
rm -f -- "$E2E_HOOK_DIR/post"
start_setup killed-in-post "${install[@]}"
wait_for_file "$E2E_HOOK_DIR/post" || fail "killed-in-post: the post scriptlet never ran"
kill_setup
set_hook ""
[[ -e $E2E_RECORD ]] && fail "killed-in-post: the records were written before the kill"
purge_removes_all killed-in-post-purge

installed record-directory-install
rm -f -- "$E2E_RECORD"
mkdir -p -- "$E2E_RECORD/inside"
explain_errors "$E2E_RECORD cannot be read"
purge_removes_all record-directory

# The setup program's file, copied aside, replaced or deleted while its install sits in %post;
# the uninstall wrapper the install left removes the product.
for change in replaced deleted; do
    copy=$E2E_WORK/agentsetup-$change
    cp -- "$E2E_SETUP" "$copy"
    setup=$E2E_SETUP
    E2E_SETUP=$copy
    set_hook "[[ \$1 == post ]] && { touch $E2E_HOOK_DIR/post; sleep 3; }; exit 0"
    rm -f -- "$E2E_HOOK_DIR/post"
    start_setup "setup-$change" "${install[@]}"
    wait_for_file "$E2E_HOOK_DIR/post" || fail "setup-$change: the post scriptlet never ran"
    if [[ $change == replaced ]]; then
        cp /bin/true "$copy.download" && mv -f -- "$copy.download" "$copy"
    else
        rm -f -- "$copy"
    fi
    finish_setup
    E2E_SETUP=$setup
    set_hook ""
    expect_status 0
    expect_installed "$current"
    E2E_RUN=setup-$change-wrapper
    "$record_dir/uninstall" --auto >"$E2E_WORK/$E2E_RUN.out" 2>&1
    E2E_STATUS=$?
    expect_status 0
    expect_nothing_left
done

# Two strict uninstalls at once: one removes the product while the other waits for it, with its
# private directory in place; that one then finds nothing to remove.
installed concurrent-install
start_setup concurrent-first --uninstall --auto --strict
first=$E2E_PID
start_setup concurrent-second --uninstall --auto --strict
second=$E2E_PID
wait "$first"
status_first=$?
wait "$second"
status_second=$?
E2E_RUN=concurrent
[[ $status_first == 0 && $status_second == 0 ]] ||
    fail "concurrent: the uninstalls ended $status_first and $status_second, expected 0 and 0"
expect_nothing_left

e2e_finish
