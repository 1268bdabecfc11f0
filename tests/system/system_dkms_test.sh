#!/bin/bash
# The system's own dkms on a Debian-family server (inside tests/system/machine):
#   - with Debian's dkms installed by dpkg, an install and an uninstall of the modules container
#     (whose agent package requires dkms) leave it as it was: `dpkg -V dkms` reports nothing,
#     `dkms --version` answers as before, and the product's dkms never enters its database;
#   - on a machine without dkms the product's dkms is installed and removed as before.
# usage: system_dkms_test.sh SETUP MODULES_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
modules=$2
common=(--auto --skip-registration --packages-bundle="$modules")

[[ $(dpkg-query -W -f='${db:Status-Status}' dkms 2>/dev/null) == installed ]] ||
    { echo "system_dkms_test.sh: the machine has no dkms of dpkg's" >&2; exit 1; }
[[ -z $(dpkg -V dkms) ]] || { echo "system_dkms_test.sh: dkms is altered before the test" >&2; exit 1; }
version=$(dkms --version)

# The running kernel's headers, but no module table: the module sets stop before any dkms
# run (this machine's stand-in module sources are for the product's stand-in dkms alone).
give_kernel_headers
explain_modules_unsupported() {
    explain_errors "Cannot open /proc/modules. kernel doesnt have modules support."
}
# The system's dkms, whatever state the packaging scripts leave it in.
check_system_dkms() {
    local changed
    changed=$(dpkg -V dkms 2>&1)
    [[ -z $changed ]] || fail "$E2E_RUN: dpkg -V dkms reports: $changed"
    [[ $(dkms --version 2>&1) == "$version" ]] ||
        fail "$E2E_RUN: dkms --version answers '$(dkms --version 2>&1)', not '$version'"
    product_packages | grep -q '^dkms-' && fail "$E2E_RUN: the product's dkms is installed: $(product_packages)"
}

explain_modules_unsupported
run_setup own-dkms "${common[@]}"
expect_status 0
expect_installed 24.10.38801
expect_log "The system's own package 'dkms' is used"
check_system_dkms
grep -q '<package name="dkms"' -- "$E2E_RECORD" && fail "own-dkms: the uninstall record holds dkms"

run_setup own-dkms-uninstall --uninstall --auto
expect_status 0
expect_no_product_package
check_system_dkms

# A machine without dkms of its own: the product brings and takes its stand-in.
dpkg --purge --force-all dkms >/dev/null 2>&1 || { echo "cannot purge dkms" >&2; exit 1; }
explain_modules_unsupported
run_setup product-dkms "${common[@]}"
expect_status 0
product_packages | grep -qx 'dkms-3.0.3.3-99' ||
    fail "product-dkms: the product's dkms is not installed: $(product_packages)"
[[ -x /usr/sbin/dkms ]] || fail "product-dkms: no /usr/sbin/dkms"
run_setup product-dkms-uninstall --uninstall --auto
expect_status 0
product_packages | grep -q '^dkms-' && fail "product-dkms-uninstall: dkms is left: $(product_packages)"
[[ -e /usr/sbin/dkms ]] && fail "product-dkms-uninstall: /usr/sbin/dkms is left"

e2e_finish
