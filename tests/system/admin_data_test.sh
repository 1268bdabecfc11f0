#!/bin/bash
# What belongs to the administrator stays (inside tests/system/machine, either family):
#   - an uninstall that keeps the configuration (--no-purge), with the agent directory moved to
#     another disk and linked back, leaves every file behind the link; the link itself goes
#     only with a purge, which leaves what it leads to;
#   - root's crontab with the old scheduler section's start marker but no end marker (one
#     `crontab -e` that deleted the end line) keeps every line through an upgrade, and the
#     report warns;
#   - on the Debian family the product's own rpm database is root's alone (0700); one an older
#     version left open, whose transaction lock a local user holds a read lock on, is
#     tightened and the install goes through;
#   - on the Debian family a prerequisite that dpkg has only half configured (gcc, its postinst
#     failed) is installed by apt-get like a missing one;
#   - on the Debian family, where the install switches dkms's autoinstaller off, an uninstall
#     whose `chkconfig dkms_autoinstaller on` fails leaves the record, and the next uninstall
#     (after a new install, which finds the service off) switches it on and drops the record.
#   - on the RPM family the system's rpm database keeps its mode, and one that rpm cannot open
#     (damaged) stops the install with an error that names it; no database of the product's own
#     is made.
# usage: admin_data_test.sh SETUP MODULES_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
modules=$2
common=(--auto --skip-registration --packages-bundle="$modules")
readonly AGENT_DIR=/opt/veltrano/management_agent
readonly ELSEWHERE=/data/ma
debian=1
[[ -e /etc/redhat-release ]] && debian=0

give_kernel_headers
((debian)) || system_db_mode=$(stat -c %a -- /var/lib/rpm)
explain_modules_unsupported() {
    explain_errors "Cannot open /proc/modules. kernel doesnt have modules support."
    ((debian)) || explain_errors "Failed to install package gcc using YUM" \
        "Failed to install the required packages by using YUM."
}

# The install's record that it switched dkms's autoinstaller off, in the registry's hive.
autoinstaller_recorded() {
    grep -rqa "DkmsAutoinstallerSwitchedOff" /etc/Veltrano 2>/dev/null
}

install_product() {
    explain_modules_unsupported
    run_setup "$1" "${common[@]}"
    expect_status 0
    expect_installed 24.10.38801
}

# --- the agent directory on another disk ----------------------------------------------------
install_product linked-install
mkdir -p -- "$ELSEWHERE"
[[ -d $AGENT_DIR ]] && cp -a -- "$AGENT_DIR"/. "$ELSEWHERE"/ && rm -rf -- "$AGENT_DIR"
mkdir -p -- "$ELSEWHERE/logs" "$ELSEWHERE/var/vantel" "${AGENT_DIR%/*}"
echo "the admin's log" >"$ELSEWHERE/logs/a.log"
echo "other: 1" >"$ELSEWHERE/var/vantel/other.yml"
echo "registration: 1" >"$ELSEWHERE/var/vantel/reg.yml"
ln -s -- "$ELSEWHERE" "$AGENT_DIR"
before=$(cd "$ELSEWHERE" && find . -print0 | LC_ALL=C sort -z | xargs -0 md5sum 2>/dev/null)
run_setup linked-keep --uninstall --auto --no-purge
expect_status 0
expect_no_product_package
after=$(cd "$ELSEWHERE" && find . -print0 | LC_ALL=C sort -z | xargs -0 md5sum 2>/dev/null)
[[ $after == "$before" ]] ||
    fail "linked-keep: behind the link: $(diff <(echo "$before") <(echo "$after") | head -20)"
[[ -L $AGENT_DIR ]] || fail "linked-keep: the link to the agent directory is gone"

install_product linked-reinstall
run_setup linked-purge --uninstall --auto
expect_status 0
[[ -e $ELSEWHERE/logs/a.log && -e $ELSEWHERE/var/vantel/other.yml ]] ||
    fail "linked-purge: the purge took files behind the link: $(find "$ELSEWHERE" | head)"
rm -rf -- "$ELSEWHERE" "$AGENT_DIR"

# --- root's crontab with a section that lost its end ----------------------------------------
crontab_text=$'# m h dom mon dow command\n0 1 * * * /bin/before\n'
crontab_text+=$'# Start of Veltrano scheduler section. Please don\'t edit it manually.\n'
crontab_text+=$'30 2 * * * /usr/sbin/veltrano_schedule_job\n0 3 * * * /bin/after\n'
crontab_text+=$'15 4 * * * /bin/more --admin\n'
# The section is looked for when another version of the product is there: the installed
# uninstall program says it is an older build of this version.
install_product crontab-first
uninstaller=${E2E_RECORD%/*}/uninstall
mv -- "$uninstaller" "$uninstaller.real"
printf '#!/bin/bash\n[[ ${1:-} == --product-info ]] && { echo "AB_CLOUD 25.5.40000 VENDOR_VELTRANO"; exit 0; }\nexec %q "$@"\n' \
    "$uninstaller.real" >"$uninstaller"
chmod 0755 -- "$uninstaller"
printf '%s' "$crontab_text" | crontab -u root - || { echo "cannot write root's crontab" >&2; exit 1; }
crontab_before=$(crontab -l -u root)
explain_errors "The old scheduler section could not be removed from root's crontab"
install_product crontab-upgrade
expect_log "root's crontab holds the start of the old scheduler section but not its end"
[[ $(crontab -l -u root) == "$crontab_before" ]] ||
    fail "crontab-upgrade: root's crontab changed: $(diff <(echo "$crontab_before") <(crontab -l -u root))"
grep -qF "The old scheduler section could not be removed from root's crontab" -- \
    "$E2E_WORK/crontab-upgrade.report" ||
    fail "crontab-upgrade: the report does not warn: $(cat -- "$E2E_WORK/crontab-upgrade.report")"
run_setup crontab-uninstall --uninstall --auto
expect_status 0
[[ $(crontab -l -u root) == "$crontab_before" ]] ||
    fail "crontab-uninstall: root's crontab changed: $(diff <(echo "$crontab_before") <(crontab -l -u root))"
crontab -r -u root

if ((debian)); then
    # --- the own rpm database as an older version left it: open to all, a user's read lock on
    # its transaction lock file ---------------------------------------------------------------
    install_product loose-install
    [[ $(stat -c %a -- "$E2E_OWN_DB") == 700 ]] ||
        fail "loose-install: the own rpm database is $(stat -c %a -- "$E2E_OWN_DB"), not 700"
    chmod 0755 -- "$E2E_OWN_DB"
    touch -- "$E2E_OWN_DB/.rpm.lock" && chmod 0644 -- "$E2E_OWN_DB/.rpm.lock"
    nobody_dir=$(mktemp -d /run/e2e-nobody.XXXXXX) && chown 65534 -- "$nobody_dir"
    ready=$nobody_dir/locked
    /usr/bin/python3 -c 'import fcntl, os, sys, time
os.setgid(65534); os.setuid(65534)
f = open(sys.argv[1])
fcntl.lockf(f, fcntl.LOCK_SH)
open(sys.argv[2], "w").close()
time.sleep(900)' "$E2E_OWN_DB/.rpm.lock" "$ready" </dev/null >/dev/null 2>&1 &
    nobody_pid=$!
    waited=0
    until [[ -e $ready ]]; do
        ((waited++ < 300)) || { fail "nobody could not lock"; break; }
        sleep 0.1
    done
    install_product loose-reinstall
    expect_no_log "is still held by process"
    [[ $(stat -c %a -- "$E2E_OWN_DB") == 700 ]] ||
        fail "loose-reinstall: the own rpm database stays $(stat -c %a -- "$E2E_OWN_DB")"
    kill "$nobody_pid" 2>/dev/null
    wait "$nobody_pid" 2>/dev/null
    rm -rf -- "$nobody_dir"
    run_setup loose-uninstall --uninstall --auto
    expect_status 0

    # --- gcc removed but not purged / half configured: apt-get puts it right ------------------
    [[ $(dpkg-query -W -f='${db:Status-Status}' gcc) == installed ]] ||
        { echo "admin_data_test.sh: the machine has no gcc of dpkg's" >&2; exit 1; }
    sed -i '/^Package: gcc$/,/^$/ s/^Status: install ok installed$/Status: install ok half-configured/' \
        /var/lib/dpkg/status
    [[ $(dpkg-query -W -f='${db:Status-Status}' gcc) == half-configured ]] ||
        { echo "cannot leave gcc half configured" >&2; exit 1; }
    # apt-get records its call and does nothing more.
    for tool in /usr/bin/apt-get; do
        mv -- "$tool" "$tool.real" && cp -- "$E2E_FAKES/recording_tool" "$tool"
    done
    set_fake_answer apt-get ""
    # The recording apt-get's empty answers to the descriptions asked for the consent.
    explain_errors "Cannot parse 'Description-en: ' attribute in apt-cache:"
    install_product gcc-install
    run_calls | grep -qE '^apt-get .*install gcc$' ||
        fail "gcc-install: apt-get did not install gcc: $(run_calls | grep apt-get)"
    run_setup gcc-uninstall --uninstall --auto
    expect_status 0
    mv -- /usr/bin/apt-get.real /usr/bin/apt-get
    sed -i '/^Package: gcc$/,/^$/ s/^Status: install ok half-configured$/Status: install ok installed/' \
        /var/lib/dpkg/status

    # --- a switch the uninstall could not put back -----------------------------------------
    install_product switch-install
    run_calls | grep -qx "chkconfig dkms_autoinstaller off" ||
        fail "switch-install: the autoinstaller was not switched off: $(run_calls)"
    autoinstaller_recorded || fail "switch-install: no record of the switch"
    set_fake_answer chkconfig "[[ \$* == 'dkms_autoinstaller on' ]] && exit 1"
    explain_errors "dkms_autoinstaller could not be switched on again"
    # The configuration stays, and with it the registry that holds the record.
    run_setup switch-fails --uninstall --auto --no-purge
    expect_no_product_package
    run_calls | grep -qx "chkconfig dkms_autoinstaller on" ||
        fail "switch-fails: no 'chkconfig dkms_autoinstaller on' among the calls: $(run_calls)"
    autoinstaller_recorded || fail "switch-fails: the record of the switch is gone"
    grep -q "dkms_autoinstaller could not be switched on again" "$E2E_WORK/switch-fails.out" ||
        fail "switch-fails: the final text does not name the switch: $(cat -- "$E2E_WORK/switch-fails.out")"
    grep -q "successfully removed" "$E2E_WORK/switch-fails.out" &&
        fail "switch-fails: the final text says all went well"
    # The service is off now: chkconfig's query says so; the new install keeps the record.
    set_fake_answer chkconfig "[[ \$# -eq 1 ]] && exit 1"
    install_product switch-reinstall
    autoinstaller_recorded || fail "switch-reinstall: the record of the switch is gone"
    set_fake_answer chkconfig ""
    run_setup switch-again --uninstall --auto
    expect_status 0
    run_calls | grep -qx "chkconfig dkms_autoinstaller on" ||
        fail "switch-again: no 'chkconfig dkms_autoinstaller on' among the calls: $(run_calls)"
    autoinstaller_recorded && fail "switch-again: the record of the switch stays"
fi

if ((!debian)); then
    # --- the system's rpm database, left as it is; one rpm cannot open is said, never taken
    # for a system without rpm --------------------------------------------------------------
    [[ $(stat -c %a -- /var/lib/rpm) == "$system_db_mode" ]] ||
        fail "the system's rpm database is $(stat -c %a -- /var/lib/rpm), was $system_db_mode"
    dd if=/dev/urandom of=/var/lib/rpm/rpmdb.sqlite bs=1k count=16 conv=notrunc 2>/dev/null
    explain_errors "The RPM DB /var/lib/rpm cannot be read" "Cannot open the RPM database /var/lib/rpm" \
        "error: sqlite failure: " "error: cannot open Packages "
    run_setup broken-db "${common[@]}"
    [[ $E2E_STATUS != 0 ]] || fail "broken-db: exit status 0 with a database rpm cannot open"
    grep -qF "Cannot open the RPM database /var/lib/rpm" -- "$E2E_WORK/broken-db.out" "$E2E_WORK/broken-db.err" ||
        fail "broken-db: the database is not named: $(cat -- "$E2E_WORK/broken-db.out" "$E2E_WORK/broken-db.err")"
    expect_no_log "Will use custom RPM DB"
    [[ ! -e $E2E_OWN_DB ]] || fail "broken-db: the product made a database of its own"
fi

e2e_finish
