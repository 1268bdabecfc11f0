# Helpers of the end-to-end runs of the setup program, sourced by the scripts that run inside a
# machine (tests/system/machine). A run keeps what it did under $E2E_WORK/<name>.*: its exit
# status, standard output and error, the log lines it added and the report lines it added.
#
#   e2e_init SETUP            the program under test; makes the work directory and the report's
#   run_setup NAME ARGS...    runs it unattended (no terminal), then checks what every run must
#                             leave: no extracted file in the temporary directories, and each
#                             library mapped once into the program (its memory maps are taken
#                             whenever it runs one of the machine's recording tools)
#   expect ...                the checks; failures are counted and the script ends with
#   e2e_finish                1 when any failed
#   explain_errors TEXT...    error lines that the next run may log, because of what the test
#                             makes it meet; every other error line in a run's log fails it
#   E2E_TERMINAL_SIGNALS=1    the runs start with SIGINT and SIGQUIT at their default action

E2E_LOG=/var/log/mirrobel-setup.log
E2E_REPORT=/var/log/VeltranoRemoteInstall/ruvarari2_bootstrap.out
E2E_RECORD=/usr/lib/Veltrano/Restorvia/uninstall/uninstall.xml
E2E_OWN_DB=/var/lib/Veltrano/.rpmdb
E2E_HOOK_DIR=/var/lib/agent-e2e
E2E_VERSION=25.5.40077
E2E_FAKES=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/../fakes
E2E_CORE_STATE=/run/agent-core
E2E_MAPS=/run/e2e-maps
E2E_TOOLS=(reboot systemctl service chkconfig modprobe insmod rmmod lsmod depmod modinfo mokutil)
# Settings of the setup program's environment for the runs (give_module_support).
E2E_SETUP_ENV=()
# Texts of the error lines that the next run may log (explain_errors).
E2E_EXPLAINED=()
# The log marks no level, so its error lines are told by their words, as an administrator who
# searches it tells them; lines that state a plain fact in such words are known by their text.
E2E_ERROR_WORDS='(^|[^[:alnum:]])(error|errors|fail|failed|failure|fatal|cannot|could not|unable to|not detected)([^[:alnum:]]|$)'
E2E_NOT_ERRORS=("Cannot open /usr/lib/Veltrano/system_libs/config.")
e2e_failures=0

fail() {
    echo "FAIL: $*" >&2
    e2e_failures=$((e2e_failures + 1))
}

e2e_init() {
    E2E_SETUP=$1
    # The machine's /tmp and /var/tmp are its own (the sandbox's), so what the runs leave there
    # is theirs alone.
    E2E_WORK=$(mktemp -d /run/e2e-work.XXXXXX) || exit 1
    e2e_prepare
}

# The machine as a fresh server for the product, without touching its temporary directories.
e2e_prepare() {
    # A fresh machine has none of the product's directories: what the host has there (left by
    # whatever ran on it) is taken out of the copy, and stays out.
    rm -rf /var/lib/Veltrano /usr/lib/Veltrano /etc/Veltrano /opt/veltrano /var/log/VeltranoRemoteInstall
    mkdir -p -- "${E2E_REPORT%/*}" "$E2E_HOOK_DIR"
    # The agent's own tools (from its packages) record into a directory the tests read.
    export VELTRANO_STANDIN_DIR=/var/lib/veltrano-standin
    # The agent's upgrade tool reports a successful completion.
    mkdir -p -- "$VELTRANO_STANDIN_DIR"
    echo '{"CtrlType":1,"CompletionStatus":0}' >"$VELTRANO_STANDIN_DIR/UpgradeTool.out"
    mkdir -p -- "$E2E_MAPS"
    local tool
    for tool in "${E2E_TOOLS[@]}"; do set_fake_answer "$tool" ""; done
    # reboot keeps the setup log as it stands when it is called.
    set_fake_answer reboot "cp -- $E2E_LOG \"\$FAKE_TOOL_DIR/log-at-reboot\""
}

# The running kernel's headers package with the build tree, a package made here that links the
# tree of Debian's headers package, when the machine has none of its own.
give_kernel_headers() {
    local release package tree root
    release=$(uname -r)
    package=linux-headers-$release
    if [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) != "install ok installed" ]]; then
        for tree in /usr/src/linux-headers-*; do
            [[ -x $tree/scripts/sign-file && -d $tree/include ]] && break
            tree=
        done
        [[ -n $tree ]] || { echo "no kernel headers in /usr/src" >&2; exit 1; }
        root=$(mktemp -d /run/e2e-headers.XXXXXX) || exit 1
        mkdir -p -- "$root/DEBIAN" "$root/lib/modules/$release"
        ln -s -- "$tree" "$root/lib/modules/$release/build"
        printf '%s\n' "Package: $package" "Version: 1" "Architecture: all" \
            "Maintainer: End-to-end tests <root@localhost>" \
            "Description: build tree of the running kernel for the end-to-end machine" \
            >"$root/DEBIAN/control"
        dpkg-deb --build --root-owner-group "$root" "$root.deb" >/dev/null &&
            dpkg -i "$root.deb" >/dev/null ||
            { echo "cannot install $package" >&2; exit 1; }
        rm -rf -- "$root" "$root.deb"
    fi
}

# The machine as a Debian server whose kernel takes the agent's modules:
#   - the kernel's module table, which the setup program reads through the library
#     E2E_MODULE_TABLE_LIB names (tests/fakes/module_table.c), preloaded;
#   - the running kernel's headers package (give_kernel_headers);
#   - the files that a dkms install leaves for the snapshot modules (the agent's stand-in dkms
#     builds nothing), objects made by gcc, for the signing step;
#   - no dkms of dpkg's: the product's stand-in is installed only where the system has none.
give_module_support() {
    [[ -f ${E2E_MODULE_TABLE_LIB:-} ]] ||
        { echo "E2E_MODULE_TABLE_LIB names no library: ${E2E_MODULE_TABLE_LIB:-}" >&2; exit 1; }
    if [[ $(dpkg-query -W -f='${db:Status-Status}' dkms 2>/dev/null) == installed ]]; then
        dpkg --purge --force-all dkms >/dev/null 2>&1 || { echo "cannot purge dkms" >&2; exit 1; }
    fi
    printf '%s\n' 'ext4 1003520 1 - Live 0x0000000000000000' >"$FAKE_TOOL_DIR/modules"
    E2E_SETUP_ENV=("LD_PRELOAD=$E2E_MODULE_TABLE_LIB"
        "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
    give_kernel_headers
    local dir=/lib/modules/$(uname -r)/updates/dkms module
    mkdir -p -- "$dir"
    for module in blinkio26 kestbd26; do
        printf 'int %s_init(void) { return 0; }\n' "$module" | gcc -x c -c -o "$dir/$module.ko" - ||
            { echo "cannot make $dir/$module.ko" >&2; exit 1; }
    done
}

# Secure Boot on, the setup program's key not enrolled yet: mokutil says so, and queues the
# enrolment with the root password when asked.
secure_boot_on() {
    set_fake_answer mokutil 'case $1 in
--sb-state) echo "SecureBoot enabled" ;;
--test-key) echo "$2 is not enrolled" ;;
esac'
}

# The answer of a recording tool of the machine: the bash fragment, after the memory maps of
# the setup program that runs the tool are kept in $E2E_MAPS.
set_fake_answer() {
    local tool=$1 fragment=$2
    cat >"$FAKE_TOOL_DIR/$tool.answer" <<EOF
e2e_p=\$PPID
while [[ \$e2e_p -gt 1 ]]; do
    if [[ \$(cat /proc/\$e2e_p/comm 2>/dev/null) == agentsetup* ]]; then
        cp /proc/\$e2e_p/maps "$E2E_MAPS/\$e2e_p.\$RANDOM" 2>/dev/null
        break
    fi
    e2e_p=\$(awk '/^PPid:/ { print \$2 }' /proc/\$e2e_p/status 2>/dev/null)
    [[ -n \$e2e_p ]] || break
done
$fragment
EOF
}

e2e_finish() {
    if ((e2e_failures)); then
        echo "$e2e_failures failure(s); the runs are in $E2E_WORK:" >&2
        local f
        for f in "$E2E_WORK"/*.log; do
            [[ -s $f ]] && { echo "--- ${f##*/}" >&2; tail -n 40 -- "$f" >&2; }
        done
        for f in "$E2E_WORK"/*.err "$E2E_WORK"/*.out; do
            [[ -s $f ]] && { echo "--- ${f##*/}" >&2; tail -n 20 -- "$f" >&2; }
        done
        exit 1
    fi
    echo "all checks passed"
    exit 0
}

# The local agent-core service that the agent's package would bring: the fake of tests/fakes on
# its socket under the product's home (an uninstall removes that home, so every run gets a
# fresh one), and on a loopback port of its own.
start_agent_core() {
    stop_agent_core
    # It must not outlive the script (it would hold the machine's namespace).
    trap stop_agent_core EXIT
    mkdir -p /opt/veltrano/var/run/vantel "$E2E_CORE_STATE"
    rm -f -- "$E2E_CORE_STATE/port"
    # The agent is not registered (the runs skip the registration), unless E2E_CORE_REPLIES
    # gives the fake's rules.
    if [[ -n ${E2E_CORE_REPLIES:-} ]]; then
        printf '%s\n' "$E2E_CORE_REPLIES" >"$E2E_CORE_STATE/replies.json"
    else
        cat >"$E2E_CORE_STATE/replies.json" <<'EOF'
{"rules": [{"method": "GET", "path": "/api/agent/v1/registration", "status": 200,
            "body": "{\"cloud\": false, \"server\": \"\", \"tenantId\": \"\", \"tenantUUID\": \"\"}"}]}
EOF
    fi
    /usr/bin/python3 "$E2E_FAKES/agent_core_service.py" /opt/veltrano "$E2E_CORE_STATE" \
        </dev/null >>"$E2E_CORE_STATE/out" 2>&1 &
    E2E_CORE_PID=$!
    local waited=0
    until [[ -s $E2E_CORE_STATE/port ]]; do
        ((waited++ < 300)) || { echo "the agent-core fake did not start" >&2; return 1; }
        sleep 0.1
    done
}

stop_agent_core() {
    if [[ -n ${E2E_CORE_PID:-} ]]; then
        # The fake ends by the signal (or had ended): neither is a failure of the script, which
        # may run set -e and, from the EXIT trap, would end with that status.
        kill "$E2E_CORE_PID" 2>/dev/null || true
        wait "$E2E_CORE_PID" 2>/dev/null || true
        E2E_CORE_PID=
    fi
}

# Size of a file, 0 when it is missing.
size_of() { stat -c %s -- "$1" 2>/dev/null || echo 0; }

# What the temporary directories hold (the extracted files of a run go there, and into the
# product's own temporary directory). A tree the machine binds back below them (a checkout in
# /tmp) is another file system, and is not looked into.
temp_entries() {
    find /tmp /var/tmp /var/lib/Veltrano/Temp -xdev -mindepth 1 -maxdepth 2 2>/dev/null | LC_ALL=C sort
}

# Starts the program in a session of its own, output to the run's files; prints nothing. The
# caller waits with finish_setup.
# The command that starts a run with the settings given as its first words (env's form): with
# E2E_TERMINAL_SIGNALS, SIGINT and SIGQUIT at their default action, as at a terminal; a
# background job of this shell would start with them ignored.
e2e_launcher() {
    E2E_LAUNCHER=(/usr/bin/env)
    [[ -n ${E2E_TERMINAL_SIGNALS:-} ]] && E2E_LAUNCHER=(/usr/bin/python3 -c 'import os, signal, sys
for number in (signal.SIGINT, signal.SIGQUIT):
    signal.signal(number, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' /usr/bin/env)
    return 0
}

start_setup() {
    local name=$1
    shift
    E2E_RUN=$name
    E2E_LOG_START=$(size_of "$E2E_LOG")
    E2E_REPORT_START=$(size_of "$E2E_REPORT")
    temp_entries >"$E2E_WORK/$name.temp-before"
    rm -f -- "$E2E_MAPS"/* "$FAKE_TOOL_DIR/log-at-reboot"
    explain_fresh_machine
    E2E_CALLS_START=$(fake_calls | wc -l)
    # E2E_WITHOUT_AGENT_CORE: the run finds no service, as on a machine where it is down.
    if [[ -n ${E2E_WITHOUT_AGENT_CORE:-} ]]; then
        stop_agent_core
        explain_agent_core_down
    else
        start_agent_core
    fi
    printf '%q ' "${E2E_SETUP_ENV[@]}" "$E2E_SETUP" "$@" >"$E2E_WORK/$name.cmd"
    e2e_launcher
    setsid "${E2E_LAUNCHER[@]}" "${E2E_SETUP_ENV[@]}" "$E2E_SETUP" "$@" </dev/null \
        >"$E2E_WORK/$name.out" 2>"$E2E_WORK/$name.err" &
    E2E_PID=$!
}

# Waits for the run of start_setup (at most 15 minutes), keeps its status, new log and report
# lines, and checks that it left no extracted file behind.
finish_setup() {
    local name=$E2E_RUN waited=0
    while kill -0 "$E2E_PID" 2>/dev/null && ((waited < 9000)); do
        sleep 0.1
        waited=$((waited + 1))
    done
    if kill -0 "$E2E_PID" 2>/dev/null; then
        fail "$name: still running after 15 minutes"
        kill -KILL -- "-$E2E_PID" 2>/dev/null
    fi
    wait "$E2E_PID"
    E2E_STATUS=$?
    echo "$E2E_STATUS" >"$E2E_WORK/$name.status"
    tail -c +"$((E2E_LOG_START + 1))" -- "$E2E_LOG" >"$E2E_WORK/$name.log" 2>/dev/null
    tail -c +"$((E2E_REPORT_START + 1))" -- "$E2E_REPORT" >"$E2E_WORK/$name.report" 2>/dev/null
    check_temp_clean "$name"
    check_maps "$name"
    check_error_lines "$name"
}

explain_errors() { E2E_EXPLAINED+=("$@"); }

# A run on a machine without the product finds no database of the product to prepare, and says
# so: that is what a fresh machine is.
explain_fresh_machine() {
    [[ -d /usr/lib/Veltrano ]] || E2E_EXPLAINED+=("Location of RPM DB was not detected.")
}

# A run that finds no agent-core service: the client library's errors and the request that
# needed it. The first request goes over the service's unix socket, which is missing; curl names
# the URL's host and default port all the same ("localhost port 80"), and the milliseconds it
# took, which are the machine's timing (1 ms and more on a loaded one), not the program's.
explain_agent_core_down() {
    E2E_EXPLAINED+=("Failed to connect to localhost port 80 after "
        "level=err; message=tav error: " "Error Code: 3"
        "Failed to request enhanced security password:")
}

# The error lines of the log text on standard input that nothing explains.
unexplained_errors() {
    grep -iE -- "$E2E_ERROR_WORDS" |
        grep -vF -f <(printf '%s\n' "${E2E_EXPLAINED[@]}" "${E2E_NOT_ERRORS[@]}" | grep -v '^$')
}

# The run's log holds no error line but those explained for it; the explanations end with it.
check_error_lines() {
    local name=$1 unexplained
    unexplained=$(run_log_text | unexplained_errors)
    [[ -z $unexplained ]] || fail "$name: error lines in the log:"$'\n'"$unexplained"
    E2E_EXPLAINED=()
}

# In every memory map taken during the run, each shared library comes from one file.
check_maps() {
    local name=$1 maps twice
    for maps in "$E2E_MAPS"/*; do
        [[ -f $maps ]] || continue
        twice=$(awk '$6 ~ /\.so/ { print $6 }' "$maps" | sort -u |
            sed -E 's#.*/##; s/\.so.*/.so/' | sort | uniq -d)
        [[ -z $twice ]] || fail "$name: libraries mapped from more than one file: $twice"$'\n'"$(
            awk '$6 ~ /\.so/ { print $6, $7 }' "$maps" | sort -u)"
    done
    cp -r -- "$E2E_MAPS" "$E2E_WORK/$name.maps" 2>/dev/null
}

# The run's memory maps were taken at least once (it ran one of the machine's tools).
expect_maps_taken() {
    compgen -G "$E2E_WORK/$E2E_RUN.maps/*" >/dev/null ||
        fail "$E2E_RUN: no memory maps were taken (no recording tool ran)"
}

run_setup() {
    start_setup "$@"
    finish_setup
}

# Every run removes what it extracted: nothing new is left in the temporary directories.
check_temp_clean() {
    local name=$1 left
    left=$(comm -13 "$E2E_WORK/$name.temp-before" <(temp_entries))
    [[ -z $left ]] || fail "$name: left in the temporary directories: $left"
}

expect_status() {
    local want=$1
    [[ $E2E_STATUS == "$want" ]] || fail "$E2E_RUN: exit status $E2E_STATUS, expected $want"
}

# The run's log (or the log file given), without the time stamps of its lines.
run_log_text() {
    sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[-+][0-9]{4}://' "${1:-$E2E_WORK/$E2E_RUN.log}"
}

expect_log() {
    run_log_text | grep -qF -- "$1" || fail "$E2E_RUN: no log line holding '$1'"
}

expect_no_log() {
    run_log_text | grep -qF -- "$1" && fail "$E2E_RUN: a log line holds '$1'"
}

# The install's final log line with the status word, "Finished <version> status=0x...", then
# the empty line its text ends with, and after it nothing but the free space of the directories.
expect_finished() {
    local want="Finished $E2E_VERSION status=$1" text after rest
    text=$(run_log_text)
    grep -qxF -- "$want" <<<"$text" || { fail "$E2E_RUN: no log line '$want'"; return; }
    after=$(awk -v want="$want" 'found { print } $0 == want { found = 1 }' <<<"$text")
    [[ -z $(head -n 1 <<<"$after") ]] || fail "$E2E_RUN: no empty line after '$want'"
    rest=$(tail -n +2 <<<"$after" |
        grep -vE '^(Try to run command: .*df -k .*|ret: [0-9]+|Output: [0-9]*|Available space for|/[a-z/]+ : [0-9]+|)$')
    [[ -z $rest ]] || fail "$E2E_RUN: the log goes on after '$want':"$'\n'"$rest"
}

# The last lines of what the run added to the report are exactly these.
expect_report_end() {
    local want got
    want=$(printf '%s\n' "$@")
    got=$(tail -n "$#" -- "$E2E_WORK/$E2E_RUN.report")
    [[ $got == "$want" ]] || fail "$E2E_RUN: the report ends"$'\n'"$got"$'\n'"instead of"$'\n'"$want"
}

expect_no_result() {
    grep -q '^\[Result\]' -- "$E2E_WORK/$E2E_RUN.report" &&
        fail "$E2E_RUN: the report got a result: $(grep '^\[Result\]' "$E2E_WORK/$E2E_RUN.report")"
}

# The product's packages as rpm lists them, NAME-VERSION-RELEASE one a line, sorted: from the
# system's database on the RPM family, from the product's own one elsewhere (none when the
# program made none; root's home holds Debian rpm's default database, not the product's).
product_packages() {
    local db=()
    if [[ ! -e /etc/redhat-release ]]; then
        [[ -d $E2E_OWN_DB ]] || return 0
        db=(--dbpath "$E2E_OWN_DB")
    fi
    rpm "${db[@]}" -qa --queryformat '%{NAME}-%{VERSION}-%{RELEASE}\n' 2>/dev/null | LC_ALL=C sort
}

# The installed packages hold the version of the agent package given, each package once.
expect_installed() {
    local version=$1 listed
    listed=$(product_packages)
    grep -qx "RestorviaAgent-$version-1" <<<"$listed" ||
        fail "$E2E_RUN: RestorviaAgent $version is not installed; rpm lists: $listed"
    local twice
    twice=$(sed -E 's/-[^-]+-[^-]+$//' <<<"$listed" | uniq -d)
    [[ -z $twice ]] || fail "$E2E_RUN: packages listed more than once: $twice"
}

expect_no_product_package() {
    local left
    left=$(product_packages | grep -E '^(Restorvia|VeruzAzaVUV|DudorOzeDudarar|MySQLAgent|OracleAgent)')
    [[ -z $left ]] || fail "$E2E_RUN: product packages left: $left"
}

# Nothing of the product is left, in either database or on disk.
expect_nothing_left() {
    local left db
    for db in "$E2E_OWN_DB" /var/lib/rpm; do
        [[ -d $db ]] || continue
        left=$(rpm --dbpath "$db" -qa --queryformat '%{NAME}-%{VERSION}-%{RELEASE}\n' 2>/dev/null |
            grep -E '^(Restorvia|VeruzAzaVUV|DudorOzeDudarar|MySQLAgent|OracleAgent)')
        [[ -z $left ]] || fail "$E2E_RUN: product packages left in $db: $left"
    done
    local path
    for path in /usr/lib/Veltrano /etc/Veltrano /usr/sbin/veltcmd /usr/sbin/veltpsh; do
        [[ -e $path ]] && fail "$E2E_RUN: $path is left: $(find "$path" | head -5)"
    done
    left=$(find /var/tmp /var/lib/Veltrano/Temp -mindepth 1 -maxdepth 1 \
        \( -name 'RPMS.*' -o -name 'agentsetup.*' -o -name 'rpmkey.*' -o -name 'def_config.*' \) 2>/dev/null)
    [[ -z $left ]] || fail "$E2E_RUN: temporary directories left: $left"
}

# The uninstall record parses and names the agent package at the version given.
expect_record() {
    local version=$1
    if ! xmllint --noout "$E2E_RECORD" 2>"$E2E_WORK/$E2E_RUN.xmllint"; then
        fail "$E2E_RUN: $E2E_RECORD does not parse: $(head -3 "$E2E_WORK/$E2E_RUN.xmllint")"
        return
    fi
    grep -q "RestorviaAgent" -- "$E2E_RECORD" && grep -q "$version" -- "$E2E_RECORD" ||
        fail "$E2E_RUN: $E2E_RECORD does not record RestorviaAgent $version"
}

# The stored user-interface language: a "language" value in the registry's Global.config.
expect_stored_language() {
    local hive
    hive=$(find /etc/Veltrano -name Global.config 2>/dev/null | head -1)
    [[ -n $hive ]] && grep -q '<value name="language" type="TString">"[a-zA-Z_]*"</value>' -- "$hive" ||
        fail "$E2E_RUN: no \"language\" in Global.config (${hive:-missing})"
}

# Calls of the system tools the machine's fakes recorded.
fake_calls() { cat -- "$FAKE_TOOL_DIR/calls.log" 2>/dev/null; }

# The calls recorded since the last run started.
run_calls() { fake_calls | tail -n +"$((E2E_CALLS_START + 1))"; }

# No reboot in the run: no call, and no "Calling reboot" in its log.
expect_no_reboot() {
    run_calls | grep -q '^reboot' && fail "$E2E_RUN: reboot was called"
    expect_no_log "Calling reboot"
}

# A hook that the hooked agent package's scriptlets run: a bash fragment, given the scriptlet's
# name as $1 and rpm's argument as $2. Empty removes it.
set_hook() {
    if [[ -z $1 ]]; then
        rm -f -- "$E2E_HOOK_DIR/hook"
        return
    fi
    printf '#!/bin/bash\n%s\n' "$1" >"$E2E_HOOK_DIR/hook.new" &&
        chmod 0755 "$E2E_HOOK_DIR/hook.new" && mv -f -- "$E2E_HOOK_DIR/hook.new" "$E2E_HOOK_DIR/hook"
}

# Waits (at most 5 minutes) until the file exists; false when the run ended or time ran out.
wait_for_file() {
    local file=$1 waited=0
    while [[ ! -e $file ]] && ((waited < 3000)); do
        kill -0 "$E2E_PID" 2>/dev/null || { [[ -e $file ]]; return; }
        sleep 0.1
        waited=$((waited + 1))
    done
    [[ -e $file ]]
}

# Holds the setup program's run lock, as another run would, until release_run_lock: a process
# of its own, so no run started meanwhile inherits the lock's descriptor.
hold_run_lock() {
    local ready=$E2E_WORK/lock-held
    rm -f -- "$ready"
    /usr/bin/python3 -c 'import fcntl, sys, time
f = open("/var/run/agentsetup.lock", "a")
fcntl.flock(f, fcntl.LOCK_EX)
open(sys.argv[1], "w").close()
time.sleep(900)' "$ready" </dev/null >/dev/null 2>&1 &
    E2E_LOCK_PID=$!
    local waited=0
    until [[ -e $ready ]]; do
        ((waited++ < 300)) || { fail "the run lock could not be held"; return 1; }
        sleep 0.1
    done
}

release_run_lock() {
    [[ -n ${E2E_LOCK_PID:-} ]] || return 0
    kill "$E2E_LOCK_PID" 2>/dev/null
    wait "$E2E_LOCK_PID" 2>/dev/null
    E2E_LOCK_PID=
}

# Waits (at most 5 minutes) until the run of start_setup logs that it waits for another run.
wait_for_run_lock_wait() {
    local waited=0
    until tail -c +"$((E2E_LOG_START + 1))" -- "$E2E_LOG" 2>/dev/null |
        grep -q "Waiting for another run of the setup program to end"; do
        kill -0 "$E2E_PID" 2>/dev/null && ((waited++ < 3000)) || return 1
        sleep 0.1
    done
}

# Kills the run's whole session with SIGKILL, as a crash or an operator would, and reaps it.
kill_setup() {
    kill -KILL -- "-$E2E_PID" 2>/dev/null
    # What the session started in the meantime (rpm's scriptlets, tools) goes too.
    local pids
    pids=$(ps -eo pid=,sid= | awk -v s="$E2E_PID" '$2 == s { print $1 }')
    [[ -n $pids ]] && kill -KILL $pids 2>/dev/null
    wait "$E2E_PID" 2>/dev/null
    E2E_STATUS=killed
    tail -c +"$((E2E_LOG_START + 1))" -- "$E2E_LOG" >"$E2E_WORK/$E2E_RUN.log" 2>/dev/null
    check_error_lines "$E2E_RUN"
}
