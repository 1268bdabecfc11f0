#!/bin/bash
# The system's own dkms (inside tests/system/machine, either family):
#   - with a dkms of the system's package manager (Debian's, installed by dpkg; on the RPM
#     family a distribution package of another vendor in the system rpm database), an install
#     and an uninstall of the modules container (whose agent package requires dkms) leave it as
#     it was: `dpkg -V dkms` / `rpm -V dkms` report nothing, `dkms --version` answers as before,
#     and the product's dkms is never installed;
#   - the same with dpkg's dkms half configured (its postinst failed) on the Debian family, and
#     with a /usr/sbin/dkms that no package owns on the RPM family: the file stays as it was;
#   - on a machine without dkms the product's dkms is installed and removed as before.
# usage: system_dkms_test.sh SETUP MODULES_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
modules=$2
common=(--auto --skip-registration --packages-bundle="$modules")
readonly PRODUCT_DKMS=dkms-3.0.3.3-99

if [[ -e /etc/redhat-release ]]; then
    # The distribution's dkms: a package of its own vendor owning /usr/sbin/dkms.
    work=$(mktemp -d /run/e2e-dkms.XXXXXX) || exit 1
    mkdir -p -- "$work/top" "$work/rpms" "$work/tmp"
    printf '#!/bin/sh\necho "dkms-3.0.12"\n' >"$work/dkms"
    cat >"$work/dkms.spec" <<SPEC
Name: dkms
Version: 3.0.12
Release: 1.el9
Summary: Dynamic Kernel Module Support of the distribution
License: GPLv2+
Vendor: Fedora Project
BuildArch: noarch
AutoReqProv: no
%description
The distribution's dkms on the end-to-end machine.
%install
install -D -m 0755 $work/dkms %{buildroot}/usr/sbin/dkms
%files
/usr/sbin/dkms
SPEC
    HOME=$work rpmbuild -bb --quiet --define "_topdir $work/top" --define "_tmppath $work/tmp" \
        --define "_rpmdir $work/rpms" --define "_build_name_fmt %%{NAME}.rpm" \
        "$work/dkms.spec" >"$work/build.log" 2>&1 </dev/null &&
        rpm -U --replacefiles --quiet "$work/rpms/dkms.rpm" >"$work/install.log" 2>&1 ||
        { cat "$work/build.log" "$work/install.log" >&2; echo "cannot install the system's dkms" >&2; exit 1; }
    rm -rf -- "$work"
    verify_dkms() { rpm -V dkms 2>&1; }
    remove_system_dkms() { rpm -e --nodeps dkms >/dev/null 2>&1; }
else
    [[ $(dpkg-query -W -f='${db:Status-Status}' dkms 2>/dev/null) == installed ]] ||
        { echo "system_dkms_test.sh: the machine has no dkms of dpkg's" >&2; exit 1; }
    verify_dkms() { dpkg -V dkms 2>&1; }
    remove_system_dkms() { dpkg --purge --force-all dkms >/dev/null 2>&1; }
fi
[[ -z $(verify_dkms) ]] || { echo "system_dkms_test.sh: dkms is altered before the test" >&2; exit 1; }
version=$(dkms --version)

# The running kernel's headers, but no module table: the module sets stop before any dkms
# run (this machine's stand-in module sources are for the product's stand-in dkms alone).
give_kernel_headers
explain_modules_unsupported() {
    explain_errors "Cannot open /proc/modules. kernel doesnt have modules support."
    # The RPM-family machine's database has no compiler, and YUM reaches no repository.
    [[ -e /etc/redhat-release ]] && explain_errors "Failed to install package gcc using YUM" \
        "Failed to install the required packages by using YUM."
}
# The system's dkms, whatever state the packaging scripts leave it in.
check_system_dkms() {
    local changed
    changed=$(verify_dkms)
    [[ -z $changed ]] || fail "$E2E_RUN: the system's dkms is altered: $changed"
    [[ $(dkms --version 2>&1) == "$version" ]] ||
        fail "$E2E_RUN: dkms --version answers '$(dkms --version 2>&1)', not '$version'"
    product_packages | grep -qx "$PRODUCT_DKMS" &&
        fail "$E2E_RUN: the product's dkms is installed: $(product_packages)"
}

# On the Debian family dkms's autoinstaller breaks the product's modules: the install switches
# it off (the machine's chkconfig answers that it was on) and the uninstall switches it on
# again. The RPM-family machine's distribution leaves it alone.
check_autoinstaller() {
    if [[ -e /etc/redhat-release ]]; then
        run_calls | grep -q 'dkms_autoinstaller' &&
            fail "$E2E_RUN: dkms_autoinstaller was switched: $(run_calls | grep dkms_autoinstaller)"
    else
        run_calls | grep -qx "chkconfig dkms_autoinstaller $1" ||
            fail "$E2E_RUN: no 'chkconfig dkms_autoinstaller $1' among the calls: $(run_calls)"
    fi
}

explain_modules_unsupported
run_setup own-dkms "${common[@]}"
expect_status 0
expect_installed 24.10.38801
expect_log "The system's own package 'dkms' is used"
check_system_dkms
check_autoinstaller off
grep -q '<package name="dkms"' -- "$E2E_RECORD" && fail "own-dkms: the uninstall record holds dkms"

run_setup own-dkms-uninstall --uninstall --auto
expect_status 0
expect_no_product_package
check_system_dkms
check_autoinstaller on

# The system's dkms in a state its package manager does not call installed: on the Debian
# family one whose configuration failed (dpkg has it half configured); on the RPM family a
# /usr/sbin/dkms that no package owns (built from source: the distribution's record dropped, its
# file left). Either is the system's: never installed over, never removed.
if [[ -e /etc/redhat-release ]]; then
    rpm -e --justdb --nodeps dkms >/dev/null 2>&1 || { echo "cannot drop dkms's record" >&2; exit 1; }
    rpm -q dkms >/dev/null 2>&1 && { echo "dkms is still recorded" >&2; exit 1; }
    verify_dkms() { rpm -qf /usr/sbin/dkms 2>&1 | grep -v 'is not owned by any package'; }
else
    # dpkg's own record of a postinst that failed.
    sed -i '/^Package: dkms$/,/^$/ s/^Status: install ok installed$/Status: install ok half-configured/' \
        /var/lib/dpkg/status
    [[ $(dpkg-query -W -f='${db:Status-Status}' dkms) == half-configured ]] ||
        { echo "cannot leave dkms half configured" >&2; exit 1; }
fi
sum=$(md5sum /usr/sbin/dkms)
check_unchanged_dkms() {
    check_system_dkms
    [[ $(md5sum /usr/sbin/dkms 2>&1) == "$sum" ]] || fail "$E2E_RUN: /usr/sbin/dkms changed"
}
explain_modules_unsupported
run_setup unowned-dkms "${common[@]}"
expect_status 0
expect_installed 24.10.38801
check_unchanged_dkms
run_setup unowned-dkms-uninstall --uninstall --auto
expect_status 0
expect_no_product_package
check_unchanged_dkms
[[ -e /etc/redhat-release ]] && rm -f /usr/sbin/dkms

# A machine without dkms of its own: the product brings and takes its stand-in.
if [[ ! -e /etc/redhat-release ]]; then
    remove_system_dkms || { echo "cannot remove the system's dkms" >&2; exit 1; }
fi
explain_modules_unsupported
run_setup product-dkms "${common[@]}"
expect_status 0
product_packages | grep -qx "$PRODUCT_DKMS" ||
    fail "product-dkms: the product's dkms is not installed: $(product_packages)"
[[ -x /usr/sbin/dkms ]] || fail "product-dkms: no /usr/sbin/dkms"
run_setup product-dkms-uninstall --uninstall --auto
expect_status 0
product_packages | grep -q '^dkms-' && fail "product-dkms-uninstall: dkms is left: $(product_packages)"
[[ -e /usr/sbin/dkms ]] && fail "product-dkms-uninstall: /usr/sbin/dkms is left"

e2e_finish
