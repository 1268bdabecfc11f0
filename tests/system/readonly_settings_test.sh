#!/bin/bash
# A read-only /etc (inside tests/system/machine): the re-run of the install and the uninstall
# that cannot write the settings name the file and the system's reason, and show no bare code
# or source line; once /etc is writable again the purge removes the product.
# usage: readonly_settings_test.sh SETUP HOOKED_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
hooked=$2
install=(--auto --skip-registration --strict "--packages-bundle=$hooked")
current=24.10.38801

# The run ended with a failure whose text names a file below /etc and "Read-only file system".
expect_named_failure() {
    local text
    text=$(cat -- "$E2E_WORK/$E2E_RUN.out" "$E2E_WORK/$E2E_RUN.err" 2>/dev/null)
    [[ $E2E_STATUS != 0 ]] || fail "$E2E_RUN: ended 0 with /etc read-only"
    grep -qE '/etc/[^ ]*: Read-only file system' <<<"$text" ||
        fail "$E2E_RUN: the failure does not name the file and the reason: $text"
    grep -qE '\.cpp:[0-9]' <<<"$text" && fail "$E2E_RUN: a message shows a source line"
    grep -qE 'Return code: [0-9]+$' <<<"$text" && fail "$E2E_RUN: a bare return code: $text"
}

etc_read_only() { mount --bind /etc /etc && mount -o remount,bind,ro /etc; }

run_setup ro-install "${install[@]}"
expect_status 0
expect_installed "$current"

etc_read_only || fail "cannot make /etc read-only"
explain_errors "Read-only file system" "Failed to initialize fips mode"
run_setup ro-rerun "${install[@]}"
if [[ $E2E_STATUS != 0 ]]; then expect_named_failure; fi
# The log has the whole chain, with its codes and source lines.
explain_errors "Read-only file system" "Registry cleanup internal error" \
    "The file is read-only." "src/core/error.cpp"
run_setup ro-uninstall --uninstall --auto
expect_named_failure
umount /etc

run_setup ro-final --uninstall --auto
expect_status 0
expect_nothing_left

e2e_finish
