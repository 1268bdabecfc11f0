#!/bin/bash
# Fleet use: ten machines, each given the same options file, run unattended installs at once, as
# configuration-management tools drive a fleet. Every exit status is 0, every bootstrap report
# ends in "Success", every setup log holds no error line that a fresh machine does not explain
# (e2e_lib.sh), no run makes or locks anything in what the machines share with the host
# (/dev, /proc, /sys), and no two runs make or lock the same temporary file: the names that one
# run makes under /tmp, /var/tmp, /run and the product's temporary directory are its own, so the
# runs could even share those directories. (Each machine has process IDs of its own; each run
# is given a range of its own, so the runs differ in process ID as runs on one host do.)
# usage: fleet_test.sh MACHINE SETUP CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
readonly NODES=10

# Inside a machine: one traced run, then its outcome on standard output.
if [[ ${1:-} == --node ]]; then
    setup=$2 options=$3 node=$4
    # shellcheck source=e2e_lib.sh
    source "$here/e2e_lib.sh"
    e2e_init "$setup"
    start_agent_core || exit 1
    report=$E2E_REPORT
    trace=$(mktemp /run/fleet-trace.XXXXXX)
    explain_fresh_machine
    # The run's processes take IDs from a range of this node's own in the machine's namespace.
    range=$(($(cat /proc/sys/kernel/pid_max) / (NODES + 1)))
    echo $((range * node)) >/proc/sys/kernel/ns_last_pid || exit 1
    # LeakSanitizer cannot work under ptrace; the untraced runs of the other tests check leaks.
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -y -o "$trace" \
        -e trace=open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,symlink,symlinkat,fcntl,flock \
        "$setup" --options-file="$options" </dev/null >/run/fleet-out 2>&1
    status=$?
    echo "status $status"
    ((status == 0)) || sed 's/^/output: /' /run/fleet-out | tail -n 20
    echo "result $(grep '^\[Result\]' "$report" | tail -1)"
    run_log_text "$E2E_LOG" | unexplained_errors | sed 's/^/error: /'
    /usr/bin/python3 "$here/trace_paths.py" "$trace"
    exit 0
fi

machine=$1 setup=$2 container=$3
# In the working directory (the build tree under ctest): the machines see the host's files
# there, and their own /tmp instead of the host's.
work=$(mktemp -d "$PWD/fleet.XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT
# The one options file, read by every machine from the host's tree.
printf '%s\n' --auto --strict --skip-registration "--packages-bundle=$container" >"$work/options"
chmod 0644 "$work/options"

pids=()
for ((i = 1; i <= NODES; i++)); do
    "$machine" -- "$here/fleet_test.sh" --node "$setup" "$work/options" "$i" >"$work/node$i" 2>&1 &
    pids+=($!)
done
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
for ((i = 1; i <= NODES; i++)); do
    wait "${pids[i - 1]}" || fail "machine $i ended with $?: $(tail -5 "$work/node$i")"
    grep "^output: " "$work/node$i" >&2
    grep -qx 'status 0' "$work/node$i" || fail "machine $i: $(grep -m1 '^status' "$work/node$i")"
    grep -q '^result \[Result\] Success ' "$work/node$i" ||
        fail "machine $i: $(grep -m1 '^result' "$work/node$i")"
    ! grep -q '^error: ' "$work/node$i" ||
        fail "machine $i: error lines in the log:"$'\n'"$(grep '^error: ' "$work/node$i")"
    shared=$(grep -E '^(made|locked) /(dev|proc|sys)/' "$work/node$i" | grep -v ' /dev/null$' |
        grep -v ' /sys/fs/cgroup/')
    [[ -z $shared ]] || fail "machine $i made or locked host-shared paths: $shared"
    # /run/agentsetup.lock is the one name every run shares on purpose: the lock that makes an
    # install wait for an uninstall, in a directory only root writes.
    grep -E '^(made|locked) /(tmp|var/tmp|run|var/lib/Veltrano/Temp)/' "$work/node$i" |
        grep -vE ' /run/(fleet-|fake-tools/|e2e-|agent-core/|agentsetup\.lock$)' | cut -d' ' -f2- |
        LC_ALL=C sort -u >"$work/temp$i"
done
# A temporary name made or locked by two runs.
common=$(cat "$work"/temp* | LC_ALL=C sort | uniq -d)
[[ -z $common ]] || fail "temporary files or locks of more than one run: $common"
made=$(cat "$work"/temp* | wc -l)
((made > 0)) || fail "no run made a temporary file (the trace saw nothing)"

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "fleet: $NODES machines installed at once; $made temporary names, none shared, such as:"
head -n 12 "$work/temp1"
