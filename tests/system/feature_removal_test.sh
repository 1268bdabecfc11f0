#!/bin/bash
# Features removed with --ud, as an administrator's options say "make sure X is absent" (inside
# tests/system/machine): only what rpm holds is removed, at the version it holds, the record
# follows every removal, and the uninstall after any of them leaves nothing of the product.
#   - two features installed, one removed with --ud, then the uninstall;
#   - --ud of a feature that was never installed;
#   - an upgrade from the older container with --ud of a feature installed at the old version;
#   - a record naming a package that is no longer installed, then the uninstall;
#   - a run that fails after it stopped the services starts them again.
# usage: feature_removal_test.sh SETUP CONTAINER OLDER_CONTAINER HOOKED_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
container=$2 older=$3 hooked=$4
install=(--auto --skip-registration --strict)
current=24.10.38801 old=24.10.37000

# The product's packages of the name, NAME-VERSION-RELEASE one a line.
packages_named() { product_packages | grep -E "^$1-[^-]+-[^-]+$"; }

expect_package() {
    local name=$1 version=$2
    packages_named "$name" | grep -qx -- "$name-$version-1" ||
        fail "$E2E_RUN: $name $version is not installed; rpm lists: $(product_packages)"
}

expect_no_package() {
    [[ -z $(packages_named "$1") ]] || fail "$E2E_RUN: $1 is still installed: $(packages_named "$1")"
}

expect_recorded() {
    grep -q "name=\"$1\"" -- "$E2E_RECORD" || fail "$E2E_RUN: the record does not name $1"
}

expect_not_recorded() {
    grep -q "name=\"$1\"" -- "$E2E_RECORD" && fail "$E2E_RUN: the record still names $1"
}

# The uninstall ends 0 and leaves nothing of the product.
uninstall_all() {
    run_setup "$1" --uninstall --auto
    expect_status 0
    expect_no_product_package
    local path
    for path in /usr/sbin/veltcmd /usr/sbin/veltpsh /usr/lib/Veltrano /etc/Veltrano; do
        [[ -e $path ]] && fail "$1: $path is left"
    done
}

# Two features, then one of them removed.
run_setup two-features "${install[@]}" --packages-bundle="$container" --id=RestorviaAgent,MySQLAgentFeature
expect_status 0
expect_package MySQLAgentFeature "$current"
expect_recorded MySQLAgentFeature
run_setup remove-one "${install[@]}" --packages-bundle="$container" --id=RestorviaAgent --ud=MySQLAgentFeature
expect_status 0
expect_installed "$current"
expect_no_package MySQLAgentFeature
expect_record "$current"
expect_not_recorded MySQLAgentFeature
expect_recorded RestorviaAgent
uninstall_all remove-one-uninstall

# A feature never installed: nothing to remove, and the install is done.
run_setup absent-feature "${install[@]}" --packages-bundle="$container" --ud=OracleAgentFeature
expect_status 0
expect_installed "$current"
expect_record "$current"
expect_log "Package OracleAgentFeature is not installed, skipped."
expect_report_end "[Install] [Progress] 100" "[Result] Success [Code] 0 [Description] "
uninstall_all absent-feature-uninstall

# An upgrade whose --ud names a feature installed at the older version.
run_setup older-two-features "${install[@]}" --packages-bundle="$older" --id=RestorviaAgent,MySQLAgentFeature
expect_status 0
expect_package MySQLAgentFeature "$old"
run_setup upgrade-removing "${install[@]}" --packages-bundle="$container" --id=RestorviaAgent --ud=MySQLAgentFeature
expect_status 0
expect_installed "$current"
expect_no_package MySQLAgentFeature
expect_record "$current"
expect_not_recorded MySQLAgentFeature
run_log_text | grep -qE "^Running 'rpm -e .*'MySQLAgentFeature-$old-1'" ||
    fail "upgrade-removing: MySQLAgentFeature $old was not erased by its installed version"
uninstall_all upgrade-removing-uninstall

# The record names a package that someone erased by hand: the uninstall goes on without it.
run_setup stale-record "${install[@]}" --packages-bundle="$container" --id=RestorviaAgent,MySQLAgentFeature
expect_status 0
db=()
[[ -d $E2E_OWN_DB ]] && db=(--dbpath "$E2E_OWN_DB")
rpm "${db[@]}" -e --force-debian MySQLAgentFeature 2>/dev/null || rpm "${db[@]}" -e MySQLAgentFeature ||
    fail "stale-record: cannot erase MySQLAgentFeature by hand"
expect_recorded MySQLAgentFeature
uninstall_all stale-record-uninstall
expect_log "Package MySQLAgentFeature is not installed, skipped."

# A run that fails once it stopped the services: the agent's package fails in %pre. The
# services it stopped are started again before it ends.
run_setup services-install "${install[@]}" --packages-bundle="$hooked"
expect_status 0
services=(veltrano_agent vantel emergency-updater)
for service in "${services[@]}"; do
    printf '[Service]\nExecStart=/bin/true\n' >"/etc/systemd/system/$service.service"
done
set_hook "[[ \$1 == pre ]] && exit 1; exit 0"
explain_errors "scriptlet failed, exit status 1" "RestorviaAgent-24.10.38801-1.x86_64: install failed" \
    "RestorviaAgent-24.10.38801-1.x86_64: erase skipped"
run_setup failing-after-stop "${install[@]}" --packages-bundle="$hooked"
set_hook ""
expect_status 1
for service in "${services[@]}"; do
    calls=$(run_calls | grep -E "^systemctl (stop|start) $service\.service" | cut -d' ' -f2 | tr '\n' ' ')
    [[ $calls == "stop start " ]] ||
        fail "failing-after-stop: $service was called with: '${calls}' instead of 'stop start '"
done
for service in "${services[@]}"; do rm -f -- "/etc/systemd/system/$service.service"; done
uninstall_all services-uninstall

e2e_finish
