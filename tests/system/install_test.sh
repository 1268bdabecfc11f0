#!/bin/bash
# Install, uninstall and upgrade on one machine (run inside tests/system/machine):
#   - an uninstall before anything is installed: a plain message, exit 0, nothing stopped;
#   - an unattended strict install of the container: its packages, the record, the stored
#     language, the log's and the report's last lines, exit 0; after these two runs under
#     umask 0, nothing they made is writable by others;
#   - the uninstall: no product package, exit 0, no "Finished" line and no result;
#   - a second install over the first: it finds the product's rpm database, logs no error;
#   - an install of the older container and the upgrade to the current one: the packages at
#     the new version, each once, and a record that parses; on the Debian family the older
#     install's database is first moved to root's home, where it lay before the product kept
#     its own, and the upgrade copies it back and upgrades what it records;
#   - the final uninstall.
# On the Debian family the program keeps its own rpm database; on the RPM family the packages
# go into the system's, and the uninstall takes them out of it.
# usage: install_test.sh SETUP CONTAINER OLDER_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
container=$2 older=$3
common=(--auto --skip-registration)
family=debian
[[ -e /etc/redhat-release ]] && family=rpm

# Which rpm database the run used, and that it found it: the product's own where the system
# does not use rpm; the system's, untouched by the program, on the RPM family.
expect_database() {
    if [[ $family == rpm ]]; then
        expect_log "Will use system RPM DB"
        [[ ! -e $E2E_OWN_DB ]] || fail "$E2E_RUN: an own rpm database on an RPM-family machine"
    else
        expect_log "Will use custom RPM DB"
        expect_log "RPM DB was found in ${1:-/var/lib/Veltrano.}"
    fi
}

# The packages in the system database of the RPM family: the agent package as given (or none),
# and always the base packages of the machine.
expect_in_system_db() {
    [[ $family == rpm ]] || return 0
    local listed
    listed=$(rpm -q RestorviaAgent --qf '%{VERSION}\n' 2>/dev/null) || listed=
    [[ $listed == "$1" ]] || fail "$E2E_RUN: the system database has RestorviaAgent '$listed', expected '$1'"
    rpm -q sed bash glibc >/dev/null || fail "$E2E_RUN: base packages left the system database"
}

# Under a caller's umask 0 the runs still make nothing that others can change.
umask 0
run_setup nothing-installed --uninstall --auto
expect_status 0
grep -qF "Tarvellion Agent is not installed on this system" -- "$E2E_WORK/nothing-installed.out" ||
    fail "nothing-installed: no message: $(cat -- "$E2E_WORK/nothing-installed.out")"
expect_log "Nothing to uninstall: "
expect_no_log "Registry cleanup"
[[ -z $(fake_calls) ]] || fail "nothing-installed: tools were called: $(fake_calls)"
# The settings' directory that the run's start made is gone again, empty.
[[ ! -e /etc/Veltrano ]] || fail "nothing-installed: left /etc/Veltrano: $(ls -A /etc/Veltrano)"

run_setup install "${common[@]}" --strict --packages-bundle="$container"
umask 022
expect_status 0
writable=$(find /var/lib/Veltrano /var/log/mirrobel-setup.log /var/log/VeltranoRemoteInstall \
    -perm /022 ! -type l 2>/dev/null)
[[ -z $writable ]] || fail "install: made writable by others under umask 0: $writable"
expect_installed 24.10.38801
expect_record 24.10.38801
expect_stored_language
expect_maps_taken
expect_finished 0xFFFFFFFF
expect_report_end "[Install] [Progress] 100" "[Result] Success [Code] 0 [Description] "
[[ -x /usr/lib/Veltrano/Restorvia/uninstall/uninstall ]] || fail "install: no uninstall wrapper"
expect_in_system_db 24.10.38801
# What the run asked ahead it took: every question was asked once.
expect_no_log "Started ahead and not needed"

run_setup rerun "${common[@]}" --strict --packages-bundle="$container"
expect_status 0
expect_database
expect_installed 24.10.38801
expect_finished 0xFFFFFFFF

expect_no_log "Started ahead and not needed"

run_setup uninstall --uninstall --auto
expect_status 0
expect_database
expect_no_log "Started ahead and not needed"
expect_no_product_package
expect_in_system_db ""
expect_no_log "Finished $E2E_VERSION"
expect_no_result

run_setup install-older "${common[@]}" --strict --packages-bundle="$older"
expect_status 0
expect_installed 24.10.37000
expect_record 24.10.37000
upgraded_from=
if [[ $family == debian ]]; then
    # It replaces the empty database that Debian's rpm makes there when asked without one.
    rm -rf /root/.rpmdb && mv -- "$E2E_OWN_DB" /root/.rpmdb || fail "cannot move the database to /root"
    upgraded_from="/root directory."
fi

run_setup upgrade "${common[@]}" --strict --packages-bundle="$container"
expect_status 0
expect_database "$upgraded_from"
if [[ $family == debian ]]; then
    expect_log "RPM DB successfully copied to /var/lib/Veltrano."
    # The database found stays where it was, as the older install left it.
    [[ $(rpm -q RestorviaAgent --dbpath /root/.rpmdb) == RestorviaAgent-24.10.37000-1.x86_64 ]] ||
        fail "upgrade: /root/.rpmdb changed: $(rpm -qa --dbpath /root/.rpmdb)"
fi
expect_in_system_db 24.10.38801
expect_installed 24.10.38801
product_packages | grep -q -- '-24\.10\.37000-' && fail "upgrade: older packages left: $(product_packages)"
expect_record 24.10.38801
grep -q '24\.10\.37000' -- "$E2E_RECORD" && fail "upgrade: the record still names 24.10.37000"
expect_finished 0xFFFFFFFF
expect_report_end "[Install] [Progress] 100" "[Result] Success [Code] 0 [Description] "

run_setup uninstall-upgraded --uninstall --auto
expect_status 0
expect_no_product_package
expect_in_system_db ""

e2e_finish
