#!/bin/bash
# Install, uninstall and upgrade on one machine (run inside tests/system/machine):
#   - an uninstall before anything is installed: a plain message, exit 0, nothing stopped;
#   - an unattended strict install of the container: its packages, the record, the stored
#     language, the log's and the report's last lines, exit 0;
#   - the uninstall: no product package, exit 0, no "Finished" line and no result;
#   - an install of the older container and the upgrade to the current one: the packages at
#     the new version, each once, and a record that parses;
#   - the final uninstall.
# usage: install_test.sh SETUP CONTAINER OLDER_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
container=$2 older=$3
common=(--auto --skip-registration)

run_setup nothing-installed --uninstall --auto
expect_status 0
grep -qF "Tarvellion Agent is not installed on this system" -- "$E2E_WORK/nothing-installed.out" ||
    fail "nothing-installed: no message: $(cat -- "$E2E_WORK/nothing-installed.out")"
expect_log "Nothing to uninstall: "
expect_no_log "Registry cleanup"
[[ -z $(fake_calls) ]] || fail "nothing-installed: tools were called: $(fake_calls)"

run_setup install "${common[@]}" --strict --packages-bundle="$container"
expect_status 0
expect_installed 24.10.38801
expect_record 24.10.38801
expect_stored_language
expect_maps_taken
expect_finished 0xFFFFFFFF
expect_report_end "[Install] [Progress] 100" "[Result] Success [Code] 0 [Description] "
[[ -x /usr/lib/Veltrano/Restorvia/uninstall/uninstall ]] || fail "install: no uninstall wrapper"

run_setup uninstall --uninstall --auto
expect_status 0
expect_no_product_package
expect_no_log "Finished $E2E_VERSION"
expect_no_result

run_setup install-older "${common[@]}" --strict --packages-bundle="$older"
expect_status 0
expect_installed 24.10.37000
expect_record 24.10.37000

run_setup upgrade "${common[@]}" --strict --packages-bundle="$container"
expect_status 0
expect_installed 24.10.38801
product_packages | grep -q -- '-24\.10\.37000-' && fail "upgrade: older packages left: $(product_packages)"
expect_record 24.10.38801
grep -q '24\.10\.37000' -- "$E2E_RECORD" && fail "upgrade: the record still names 24.10.37000"
expect_finished 0xFFFFFFFF
expect_report_end "[Install] [Progress] 100" "[Result] Success [Code] 0 [Description] "

run_setup uninstall-upgraded --uninstall --auto
expect_status 0
expect_no_product_package

e2e_finish
