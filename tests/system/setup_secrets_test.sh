#!/bin/bash
# Passwords and tokens of the setup program's command line and options file, in every spelling
# the parser takes, in unattended installs that succeed, never show: not in the program's
# /proc/<pid>/cmdline once it has logged its arguments, nor while it waits for another run, not in the argument vector or environment of any process while it runs (the
# machine's recording tools keep those of its children), not in the setup log or the report,
# and no file the runs left (the sandbox's upper layer) holds one, plain, URL-escaped or in
# Base64, unless it is root's with mode 0600. Runs inside tests/system/machine.
# usage: setup_secrets_test.sh SETUP CONTAINER
set -u
setup=$1 container=$2
here=$(dirname -- "$(readlink -f -- "$0")")
log=/var/log/mirrobel-setup.log
report=/var/log/VeltranoRemoteInstall/ruvarari2_bootstrap.out
work=$(mktemp -d /run/setup-secrets.XXXXXX) || exit 1
# A fresh server for the product with the agent-core service's fake (shared end-to-end helpers).
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_prepare
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The runs get an administrator's usual umask; the test's own files holding secrets are 0600.
umask 022
mkdir -p -- "${report%/*}" && : >"$report" && chmod 0644 -- "$report"
marker=$work/marker
: >"$marker"
sleep 1 # files changed from here on are newer than the marker

# Secrets with characters that URL escaping changes; each run has its own.
secrets=$work/secrets
secret() { printf 'Pw%s@x&y%%z+%s/%s' "$1" "$RANDOM$RANDOM" "$1"; }
install -m 0600 /dev/null "$secrets"
declare -a S
for n in 1 2 3 4 5 6 7 8 9 10 11; do
    S[n]=$(secret "$n")
    printf '%s\n' "${S[n]}" >>"$secrets"
done

# The recording tools keep every caller's environment too.
for tool in reboot systemctl service chkconfig modprobe insmod rmmod lsmod depmod modinfo; do
    : >"$FAKE_TOOL_DIR/$tool.env"
done

common=(--auto --skip-registration --packages-bundle="$container")
# Scans every process's argument vector and environment while the run lasts, from the moment
# the program has logged its (masked) arguments.
watch_processes() {
    local pid=$1 start=$2 hits=$3
    until tail -c +"$((start + 1))" -- "$log" 2>/dev/null | grep -q "Cmd line opt:"; do
        kill -0 "$pid" 2>/dev/null || return
        sleep 0.02
    done
    while kill -0 "$pid" 2>/dev/null; do
        "$here/find_secrets.py" "$secrets" /proc/[0-9]*/cmdline /proc/[0-9]*/environ >>"$hits"
        sleep 0.05
    done
}

# run NAME ARGS...: one run of the program, watched.
run() {
    local name=$1
    shift
    local start hits=$work/$name.hits
    start=$(stat -c %s -- "$log" 2>/dev/null || echo 0)
    : >"$hits"
    start_agent_core || exit 1
    "$setup" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" &
    local pid=$!
    watch_processes "$pid" "$start" "$hits"
    wait "$pid"
    local status=$?
    echo "$name: exit status $status" >>"$work/statuses"
    [[ $status -eq 0 ]] || fail "$name: exit status $status"
    tail -c +"$((start + 1))" -- "$log" >"$work/$name.log"
    grep -q "Cmd line opt:" "$work/$name.log" || fail "$name: the arguments were not logged"
    grep -q "Unattended install mode\." "$work/$name.log" || fail "$name: ended before the install"
    [[ -s $hits ]] && fail "$name: a process showed a secret: $(sort -u "$hits" | head -3)"
    "$here/find_secrets.py" "$secrets" "$work/$name.out" "$work/$name.err" >/dev/null ||
        fail "$name: the program printed a secret"
}

# First, on the fresh machine: the token goes to the registration tool (the agent package's
# stand-in) in an options file; the later runs reinstall with the registration skipped.
# The agent's own package would bring the directory of the tool's options files.
install -d -m 0700 /var/run/Veltrano
run token --auto --packages-bundle="$container" --sorvane=https://127.0.0.1:9 --token "${S[8]}"
grep -aq "RegisterAgent -f " /var/lib/veltrano-standin/calls.log ||
    fail "token: the registration tool was not run with its options file"
proxy=(--http-proxy-host=127.0.0.1 --http-proxy-port=3128 --http-proxy-login=pl)
run password-equals "${common[@]}" --login=L1 --password="${S[1]}" "${proxy[@]}" \
    --http-proxy-password="${S[2]}"
run w-separate "${common[@]}" --login L2 -w "${S[3]}" "${proxy[@]}" --http-proxy-password "${S[4]}"
run w-joined "${common[@]}" --login L3 -w"${S[5]}"
run cluster-joined --skip-registration --packages-bundle="$container" --login L4 -aw"${S[6]}"
run cluster-separate --skip-registration --packages-bundle="$container" --login L5 -aw "${S[7]}"
install -m 0600 /dev/null "$work/options"
printf '%s\n' "${common[@]}" --login L6 --password="${S[9]}" "${proxy[@]}" \
    --http-proxy-password "${S[10]}" >"$work/options"
run options-file --options-file "$work/options"
grep -q "File opt:'--http-proxy-password'" "$work/options-file.log" ||
    fail "options-file: the options were not logged"

# A run that waits for another one (the test holds the run lock) shows no secret while it
# waits: its argument vector is masked before it waits for anything.
E2E_WORK=$work
start=$(stat -c %s -- "$log" 2>/dev/null || echo 0)
start_agent_core || exit 1
hold_run_lock
"$setup" "${common[@]}" --login L7 --password="${S[11]}" </dev/null >"$work/waiting.out" \
    2>"$work/waiting.err" &
pid=$!
until tail -c +"$((start + 1))" -- "$log" 2>/dev/null | grep -q "Waiting for another run"; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
done
"$here/find_secrets.py" "$secrets" "/proc/$pid/cmdline" >"$work/waiting.hits" ||
    fail "waiting: its argument vector showed a secret while it waited: $(head -1 "$work/waiting.hits")"
release_run_lock
wait "$pid"
status=$?
echo "waiting: exit status $status" >>"$work/statuses"
[[ $status -eq 0 ]] || fail "waiting: exit status $status"

# The log, the report and what the recording tools kept of the children.
"$here/find_secrets.py" "$secrets" "$log" "$report" "$FAKE_TOOL_DIR"/* >"$work/kept" ||
    fail "secrets kept: $(head -5 "$work/kept")"

# Every file the runs left where a program writes on the machine's root layer (the test's work
# directory aside); files the host changed meanwhile in the lower layer are looked at too.
roots=()
for dir in /etc /var /usr /opt /tmp /run /root /home /srv /boot; do
    [[ -d $dir && ! -L $dir ]] && roots+=("$dir")
done
find "${roots[@]}" -xdev -path "$work" -prune -o -type f -cnewer "$marker" -print0 2>/dev/null |
    xargs -0 -r "$here/find_secrets.py" "$secrets" --private-ok >"$work/files"
[[ -s $work/files ]] && fail "files holding a secret: $(head -5 "$work/files")"

if ((failures)); then
    echo "$failures failure(s); the runs:" >&2
    cat "$work/statuses" >&2
    exit 1
fi
rm -rf -- "$work"
echo "no secret shown"
