#!/bin/bash
# What another local user can lock, or an admin can name, steers no run (inside
# tests/system/machine). As user nobody, flock (shared, exclusive) and fcntl read locks on every
# directory and file the program locks, writes or removes, and on each run directory as it
# appears, held during an upgrade with a proxy, a re-run and a purge: each run ends as the same
# run does without the locks (status, packages, record, proxy setting; the purge leaves what
# the unlocked purge leaves), within a bound far above its usual time, and nobody gets a lock
# on a run directory. Root-owned look-alikes of the run directories in /var/tmp survive an
# install, a failed install and a purge.
# usage: lock_table_test.sh SETUP CONTAINER OLDER_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
container=$2 older=$3
current=24.10.38801
proxy=(--http-proxy-host=127.0.0.1 --http-proxy-port=3128)
install=(--auto --skip-registration --strict)
proxy_file=/opt/veltrano/var/vantel/http-proxy.yaml
# Far above the usual time of a run (well under a minute), far below the harness's bound;
# LOCK_TABLE_BOUND sets another, for a quick look at a build whose runs hang.
bound=${LOCK_TABLE_BOUND:-300}
family=debian
[[ -e /etc/redhat-release ]] && family=rpm

# What the program locks, writes or removes, as nobody may try to lock it. A "/*" entry stands
# for the run directories that appear in that directory during the run.
targets=(
    /var/tmp/* /var/lib/Veltrano/Temp/*
    /var/run/agentsetup.lock
    /opt/veltrano/var/vantel /opt/veltrano/var/vantel/reg.yml /opt/veltrano/var/vantel/oauth.yml
    "$proxy_file" /opt/veltrano/var/.vantel.lock
    "$E2E_RECORD" "${E2E_RECORD%/*}"
    /etc/Veltrano /var/lib/Veltrano /usr/lib/Veltrano /opt/veltrano
)
# Of these, what any user can open once the product is installed, so nobody surely holds it.
must_hold=(/opt/veltrano/var/vantel /usr/lib/Veltrano /opt/veltrano "$E2E_RECORD")
# The product's own rpm database and rpm's lock file in it (Debian family). These cases need
# the database directory at mode 0700, which a run makes of it; until then a read lock on the
# 0644 .rpm.lock fails every later install ("can't create transaction lock").
own_db_targets=("$E2E_OWN_DB" "$E2E_OWN_DB/.rpm.lock")

# A directory of nobody's own, with its copy of the holder (the work directory and the
# checkout may be out of its reach).
nobody_dir=$(mktemp -d /run/lock-table.XXXXXX) || exit 1
cp -- "$here/hold_locks.py" "$nobody_dir/" && chown -R 65534:65534 -- "$nobody_dir" &&
    chmod 0755 -- "$nobody_dir" || { echo "cannot prepare $nobody_dir" >&2; exit 1; }

# Starts nobody's holder of KIND locks on the paths; the lines it prints go to the run's file.
hold_as_nobody() {
    local kind=$1
    shift
    local ready=$nobody_dir/ready
    rm -f -- "$ready"
    setpriv --reuid=65534 --regid=65534 --clear-groups \
        /usr/bin/python3 "$nobody_dir/hold_locks.py" "$kind" "$ready" "$@" \
        </dev/null >"$E2E_WORK/$E2E_NEXT.locks" 2>&1 &
    E2E_HOLDER=$!
    local waited=0
    until [[ -e $ready ]]; do
        if ! kill -0 "$E2E_HOLDER" 2>/dev/null || ((waited++ >= 300)); then
            fail "$E2E_NEXT: nobody's locks were never taken: $(cat -- "$E2E_WORK/$E2E_NEXT.locks")"
            release_holder
            return 1
        fi
        sleep 0.1
    done
}

release_holder() {
    [[ -n ${E2E_HOLDER:-} ]] || return 0
    kill "$E2E_HOLDER" 2>/dev/null
    wait "$E2E_HOLDER" 2>/dev/null
    E2E_HOLDER=
}

# Runs NAME with ARGS while nobody holds KIND locks on the paths of the array named TARGETS;
# the run must end within the bound.
run_locked() {
    local kind=$1 targets_name=$2 name=$3
    shift 3
    local -n list=$targets_name
    E2E_NEXT=$name
    hold_as_nobody "$kind" "${list[@]}" || return
    start_setup "$name" "$@"
    local waited=0
    while kill -0 "$E2E_PID" 2>/dev/null && ((waited < bound * 10)); do
        sleep 0.1
        waited=$((waited + 1))
    done
    if kill -0 "$E2E_PID" 2>/dev/null; then
        fail "$name: still running after $bound s while nobody held $kind locks"
        kill_setup
    else
        finish_setup
    fi
    release_holder
    # The locks were there to steer the run: nobody held those on the places anyone can open.
    local path
    for path in "${must_hold[@]}"; do
        [[ $targets_name != targets ]] || grep -qxF "held $path" -- "$E2E_WORK/$name.locks" ||
            fail "$name: nobody's $kind lock on $path was never held: $(grep -F " $path" -- "$E2E_WORK/$name.locks")"
    done
    # A run directory is the run's alone: nobody could not even open one.
    local run_dirs
    run_dirs=$(grep -E '^held .*/(RPMS|rpmkey|def_config|blinkio26_modules\.lst|fsguard\.lst|agentsetup)\.[A-Za-z0-9]{6}$' \
        -- "$E2E_WORK/$name.locks" | grep -vxF -f <(printf 'held /var/tmp/%s\n' "${lookalikes[@]}"))
    [[ -z $run_dirs ]] || fail "$name: nobody locked a run directory:"$'\n'"$run_dirs"
}

# The product's directories after a purge, as a listing.
product_tree() {
    find /etc/Veltrano /var/lib/Veltrano /usr/lib/Veltrano /opt/veltrano 2>/dev/null | LC_ALL=C sort
}

expect_proxy_saved() {
    grep -q '127\.0\.0\.1:3128' -- "$proxy_file" 2>/dev/null ||
        fail "$E2E_RUN: the proxy is not in $proxy_file: $(cat -- "$proxy_file" 2>&1)"
}

expect_upgraded() {
    expect_status 0
    expect_installed "$current"
    expect_record "$current"
    grep -q '24\.10\.37000' -- "$E2E_RECORD" && fail "$E2E_RUN: the record still names 24.10.37000"
    expect_proxy_saved
    expect_report_end "[Install] [Progress] 100" "[Result] Success [Code] 0 [Description] "
}

# Root-owned directories in /var/tmp whose names begin like a run's, with an admin's files,
# and one of a run's name but not its mode.
lookalikes=(RPMS.admin-mirror rpmkey.backup def_config.orig RPMS.ABCDEF)
for name in "${lookalikes[@]}"; do
    mkdir -p -- "/var/tmp/$name/inner" && echo "admin's" >"/var/tmp/$name/inner/file" &&
        chmod 0755 -- "/var/tmp/$name" || fail "cannot make /var/tmp/$name"
done
expect_lookalikes() {
    local name
    for name in "${lookalikes[@]}"; do
        [[ $(cat -- "/var/tmp/$name/inner/file" 2>/dev/null) == "admin's" ]] ||
            fail "$E2E_RUN: /var/tmp/$name lost what it held"
    done
}

# Without the locks: what each run does, and what the purge leaves.
run_setup unlocked-older "${install[@]}" "${proxy[@]}" --packages-bundle="$older"
expect_status 0
expect_lookalikes
run_setup unlocked-upgrade "${install[@]}" "${proxy[@]}" --packages-bundle="$container"
expect_upgraded
run_setup unlocked-purge --uninstall --purge --auto
expect_status 0
expect_no_product_package
expect_lookalikes
product_tree >"$E2E_WORK/purged-tree"
# A failed install (its bundle cannot be read) keeps them too.
explain_errors "/run/no-such-bundle"
run_setup failed-install "${install[@]}" --packages-bundle=/run/no-such-bundle
expect_status 1
expect_lookalikes

for kind in flock-shared flock-exclusive fcntl-read; do
    # With the proxy, so that its settings directory is there to be locked by the upgrade.
    run_setup "$kind-older" "${install[@]}" "${proxy[@]}" --packages-bundle="$older"
    expect_status 0
    run_locked "$kind" targets "$kind-upgrade" "${install[@]}" "${proxy[@]}" --packages-bundle="$container"
    expect_upgraded
    run_locked "$kind" targets "$kind-rerun" "${install[@]}" "${proxy[@]}" --packages-bundle="$container"
    expect_status 0
    expect_installed "$current"
    expect_record "$current"
    expect_proxy_saved
    run_locked "$kind" targets "$kind-purge" --uninstall --purge --auto
    expect_status 0
    expect_no_product_package
    product_tree | cmp -s - "$E2E_WORK/purged-tree" ||
        fail "$E2E_RUN: the purge left what the unlocked purge does not:"$'\n'"$(
            product_tree | comm -13 "$E2E_WORK/purged-tree" -)"
    expect_lookalikes
done

# The own database (Debian family; on the RPM family the system's is the distribution's).
if [[ $family == debian ]]; then
    run_setup own-db-install "${install[@]}" --packages-bundle="$container"
    expect_status 0
    for kind in flock-shared flock-exclusive fcntl-read; do
        run_locked "$kind" own_db_targets "own-db-$kind-rerun" "${install[@]}" --packages-bundle="$container"
        expect_status 0
        expect_installed "$current"
    done
    # The fcntl-read case above passes only with a private database: say so where it fails.
    mode=$(stat -c %a -- "$E2E_OWN_DB" 2>/dev/null)
    [[ $mode == 700 ]] || fail "own database: $E2E_OWN_DB has mode $mode; the runs must keep it 0700" \
        "(without that, own-db-fcntl-read-rerun fails: nobody's read lock on its .rpm.lock stops rpm)"
    run_setup own-db-uninstall --uninstall --purge --auto
    expect_status 0
fi
expect_lookalikes

rm -rf -- "$nobody_dir"
e2e_finish
