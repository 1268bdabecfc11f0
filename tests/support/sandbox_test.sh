#!/bin/bash
# Checks the sandbox script and what it isolates: writes to every file system stay inside, the
# temporary directories are its own, the network is its own (the loopback alone), processes are
# its own (a PID namespace and /proc: kill -1 and ps see only the sandbox's) and so are device
# nodes (a /dev of its own: a mode changed inside is not the host's); exit status, environment and
# working directory pass through, a test program from the build tree runs inside, and it refuses
# when it cannot isolate.
# usage: sandbox_test.sh <sandbox> <a gtest program from the build tree>

set -u
sandbox=$1
test_program=$2

if [[ $EUID -ne 0 ]]; then
    echo "SKIP: the sandbox needs root" >&2
    exit 77
fi

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect_status <status> <description> <command...>
expect_status() {
    local want=$1 what=$2
    shift 2
    "$@"
    local got=$?
    [[ $got -eq $want ]] || fail "$what: exit status $got, expected $want"
}

# In the build tree, which the sandbox shows as the host has it (its /tmp is its own).
scratch=$(mktemp -d "$(dirname -- "$(readlink -f -- "$test_program")")/sandbox-test.XXXXXX")
temp=$(mktemp -d)
trap 'rm -rf -- "$scratch" "$temp"' EXIT
chmod 755 "$scratch" "$temp"

# Files written inside are there inside, and nowhere on the host afterwards.
name=sandbox-test.$$.$RANDOM
paths=(/etc/"$name" /var/log/"$name" /usr/lib/"$name" /tmp/"$name")
# shellcheck disable=SC2016 # expanded inside the sandbox
expect_status 0 "writing system paths" "$sandbox" /bin/bash -c '
    for p in "$@"; do echo inside >"$p" || exit 1; done
    for p in "$@"; do [[ $(cat "$p") == inside ]] || exit 2; done' writer "${paths[@]}"
for p in "${paths[@]}"; do
    [[ -e $p ]] && { fail "$p written inside the sandbox exists on the host"; rm -f -- "$p"; }
done

# Removing a host file inside leaves it on the host.
echo keep >"$scratch/keep"
expect_status 0 "removing a file" "$sandbox" rm -- "$scratch/keep"
[[ -e $scratch/keep ]] || fail "a file removed inside the sandbox is gone on the host"

# The exit status passes through, also for a command killed by a signal.
expect_status 0 "true" "$sandbox" true
expect_status 7 "exit 7" "$sandbox" sh -c 'exit 7'
expect_status 143 "killed by SIGTERM" "$sandbox" -- sh -c 'kill -TERM $$'
expect_status 127 "missing command" "$sandbox" /nonexistent/command 2>/dev/null

# Stdin, environment and working directory pass through, from any directory.
mkdir -p "$scratch/work dir"
for dir in / "$scratch/work dir" "$(dirname -- "$test_program")"; do
    # shellcheck disable=SC2016 # expanded inside the sandbox
    got=$(cd -- "$dir" && echo from-stdin | SANDBOX_TEST_VALUE='a b' "$sandbox" /bin/bash -c \
        'echo "$(pwd -P)|$SANDBOX_TEST_VALUE|$(cat)"')
    want="$(cd -- "$dir" && pwd -P)|a b|from-stdin"
    [[ $got == "$want" ]] || fail "from $dir: got '$got', expected '$want'"
done

# The copy's / has the host's owner and mode, whatever the caller's umask.
got=$(umask 077 && "$sandbox" stat -c %a:%u:%g /)
[[ $got == "$(stat -c %a:%u:%g /)" ]] || fail "/ inside is $got, on the host $(stat -c %a:%u:%g /)"

# A test program from the build tree runs inside.
expect_status 0 "test program" "$sandbox" "$test_program" --gtest_brief=1 \
    --gtest_filter='RunInChildTest.PassesTheExitCodeThrough' >/dev/null

# Nothing is left in the temporary directory on the host.
mkdir "$scratch/tmp"
expect_status 0 "with TMPDIR" env TMPDIR="$scratch/tmp" "$sandbox" true
leftover=$(ls -A "$scratch/tmp")
[[ -z $leftover ]] || fail "left behind in TMPDIR: $leftover"

# The top directory below temporary directory $2 of the path $1, if it lies below it.
temp_top() {
    [[ $1 == "$2"/* ]] || return 0
    local rest=${1#"$2"/}
    echo "${rest%%/*}"
}

# The temporary directories inside are tmpfs mounts that hold nothing but the way to the
# sandbox's checkout when it lies below them: no file of the host's shows there, neither one made
# before the run nor one made during it.
checkout=$(cd -- "$(dirname -- "$(readlink -f -- "$sandbox")")/../.." && pwd -P)
host_files=(/tmp/"$name".before /var/tmp/"$name".before)
touch -- "${host_files[@]}"
(for i in $(seq 20); do touch -- /tmp/"$name".during.$i /var/tmp/"$name".during.$i; sleep 0.05; done) &
writer=$!
# shellcheck disable=SC2016 # expanded inside the sandbox
got=$(cd / && "$sandbox" /bin/bash -c 'sleep 0.5
    for dir in /tmp /var/tmp; do
        echo "$dir $(findmnt -n -o FSTYPE --mountpoint "$dir" | tail -1):$(ls -A -- "$dir")"
    done')
wait "$writer"
rm -f -- "${host_files[@]}" /tmp/"$name".during.* /var/tmp/"$name".during.*
want="/tmp tmpfs:$(temp_top "$checkout" /tmp)"$'\n'"/var/tmp tmpfs:$(temp_top "$checkout" /var/tmp)"
[[ $got == "$want" ]] || fail "temporary directories inside: '$got', expected '$want'"

# A checkout and a build tree below /tmp are there at their own paths, as the host has them,
# and nothing else of /tmp is: the checkout is the one of the sandbox script that runs, the
# build tree the nearest one up from the working directory (one with a CMakeCache.txt).
mkdir -p "$temp/checkout/tests/support" "$temp/build/tests/x" "$temp/sibling"
cp -- "$sandbox" "$temp/checkout/tests/support/sandbox"
touch -- "$temp/checkout/source" "$temp/build/CMakeCache.txt" "$temp/sibling/other"
# shellcheck disable=SC2016 # expanded inside the sandbox
got=$(cd -- "$temp/build/tests/x" && "$temp/checkout/tests/support/sandbox" /bin/bash -c \
    'echo "$(pwd -P)"; find "$1" | LC_ALL=C sort' sandbox "$temp")
want=$(printf '%s\n' "$temp/build/tests/x" "$temp" "$temp/build" "$temp/build/CMakeCache.txt" \
    "$temp/build/tests" "$temp/build/tests/x" "$temp/checkout" "$temp/checkout/source" \
    "$temp/checkout/tests" "$temp/checkout/tests/support" "$temp/checkout/tests/support/sandbox")
[[ $got == "$want" ]] || fail "the trees kept below /tmp:"$'\n'"$got"$'\n'"instead of"$'\n'"$want"

# What is mounted below the host's /tmp and /var/tmp is no concern of a sandbox (its own are
# fresh), also when it starts inside another one, as the end-to-end tests do: there the host's
# mounts below them are hidden under the outer sandbox's fresh ones. And a mount that goes away
# while a sandbox starts is no refusal. All is made inside a sandbox, so nothing lands on this
# machine's own temporary directories; overlays stack only two deep, so the outer sandbox is
# played by mounts over the temporary directories.
# shellcheck disable=SC2016 # expanded inside the sandbox
expect_status 0 "mounts below /tmp, and one that goes away" "$sandbox" /bin/bash -c '
    # A copy of the script outside the temporary directories, started from /: a checkout or build
    # tree below /tmp would be kept inside, and the mounts over /tmp below would hide it.
    mkdir -p /mnt/copy/tests/support && cp -- "$1" /mnt/copy/tests/support/sandbox || exit 100
    sandbox=/mnt/copy/tests/support/sandbox
    cd / || exit 100
    for dir in /tmp /var/tmp; do
        mkdir -- "$dir/mounted" && mount -t tmpfs mounted -- "$dir/mounted" &&
            touch -- "$dir/mounted/file" || exit 100
    done
    got=$("$sandbox" /bin/bash -c "ls -A /tmp /var/tmp") || { echo "beside: $?" >&2; exit 1; }
    [[ $got == $'\''/tmp:\n\n/var/tmp:'\'' ]] || { echo "inside: $got" >&2; exit 1; }
    for dir in /tmp /var/tmp; do
        mount -t tmpfs outer -- "$dir" || exit 100
    done
    "$sandbox" true || { echo "hidden: $?" >&2; exit 2; }
    # Mounts that go away while a sandbox starts: one hidden under a later mount on its parent,
    # and ones whose directories are removed (which takes them out of every copy of the
    # namespace) between the sandbox listing them and copying them.
    mkdir -p /mnt/parent/hidden && mount -t tmpfs hidden /mnt/parent/hidden &&
        mount -t tmpfs parent /mnt/parent || exit 100
    "$sandbox" true || { echo "beside a hidden mount: $?" >&2; exit 3; }
    (while :; do
        mkdir /mnt/going && mount -t tmpfs going /mnt/going && sleep 0.1 &&
            umount /mnt/going && rmdir /mnt/going && sleep 0.2
    done) 2>/dev/null &
    racer=$!
    status=0
    for _ in $(seq 10); do "$sandbox" true 2>/dev/null || { status=$?; break; }; done
    kill "$racer"
    wait "$racer" 2>/dev/null
    [[ $status -eq 0 ]] || { echo "beside mounts that go away: $status" >&2; exit 4; }' \
    sandbox "$sandbox"

# Processes and device nodes are the sandbox's own. A command inside that sends SIGTERM to every
# process it may signal and changes the mode of /dev/null ends its own processes alone: a host
# process of this test's, the witness, lives on, and the host's /dev/null keeps its mode. The
# command does neither unless its PID namespace and its /dev/null are not the host's (a sandbox
# that shared them would end every process of this machine), and fails instead.
witness_arg=300.$$$RANDOM # a sleep's argument no other process has
sleep "$witness_arg" &
witness=$!
null_mode=$(stat -c %a /dev/null)
# shellcheck disable=SC2016 # expanded inside the sandbox
got=$(HOST_PID_NS=$(readlink /proc/self/ns/pid) HOST_NULL=$(stat -c %d:%i /dev/null) \
    "$sandbox" /bin/bash -c '
    [[ $(readlink /proc/self/ns/pid) != "$HOST_PID_NS" ]] || { echo "the host PID namespace"; exit 1; }
    [[ $(stat -c %d:%i /dev/null) != "$HOST_NULL" ]] || { echo "the host /dev/null"; exit 1; }
    sleep 300 &
    inside=$!
    kill -TERM -1
    wait "$inside"
    echo "inside: $?"
    chmod 0755 /dev/null && stat -c "mode: %a" /dev/null
    echo "witness seen: $(ps -eo args= | grep -Fxc "sleep $1")"' sandbox "$witness_arg")
kill -0 "$witness" 2>/dev/null || fail "the witness on the host did not outlive kill -1 inside"
kill "$witness" 2>/dev/null
wait "$witness" 2>/dev/null
if [[ $(stat -c %a /dev/null) != "$null_mode" ]]; then
    fail "the host's /dev/null changed mode to $(stat -c %a /dev/null) inside the sandbox"
    chmod "$null_mode" /dev/null
fi
[[ $got == $'inside: 143\nmode: 755\nwitness seen: 0' ]] ||
    fail "kill -1 and chmod of /dev/null inside: '$got'"

# Inside, ps lists the sandbox's init and what the command runs, nothing else; a group the
# command makes ends by its process-group ID, and what it leaves is reaped; the nodes a run needs
# are there and work, a terminal included; and whatever the command leaves running ends with it.
left_arg=30.$$$RANDOM
# shellcheck disable=SC2016 # expanded inside the sandbox
got=$("$sandbox" /bin/bash -c '
    ps -eo pid=,ppid=,comm= | while read -r pid ppid comm; do
        [[ $pid == "$$" ]] && pid=self
        [[ $ppid == "$$" ]] && ppid=self
        [[ $comm == ps || $comm == bash && $ppid == self ]] && pid=child
        echo "$pid $ppid $comm"
    done
    setsid /bin/bash -c "sleep 300 & sleep 300 & wait" &
    group=$!
    for _ in $(seq 100); do [[ $(ps -o pid= -s "$group" | wc -l) -eq 3 ]] && break; sleep 0.1; done
    echo "group: $(ps -o comm= -s "$group" | sort | paste -sd" ")"
    kill -TERM -- "-$group"
    wait "$group"
    for _ in $(seq 100); do [[ -z $(ps -o pid= -s "$group") ]] && break; sleep 0.1; done
    echo "after the kill: $(ps -o pid=,stat=,comm= -s "$group")"
    head -c 4 /dev/zero | od -An -tx1 | tr -d " "
    [[ $(head -c 16 /dev/urandom | wc -c) -eq 16 && $(head -c 16 /dev/random | wc -c) -eq 16 ]] &&
        echo random
    echo x >/dev/full 2>/dev/null || echo full
    [[ -c /dev/tty && -d /dev/shm && -k /dev/shm && $(readlink /dev/fd) == /proc/self/fd ]] && echo nodes
    /usr/bin/python3 -c "import os, pty; pid, fd = pty.fork()
if pid == 0: os.execlp(\"tty\", \"tty\")
print(os.read(fd, 100).decode().strip())"
    setsid sleep "$1" </dev/null >/dev/null 2>&1 &' sandbox "$left_arg")
want="1 0 bash
self 1 bash
child self ps
child self bash
group: bash sleep sleep
after the kill: 
00000000
random
full
nodes
/dev/pts/0"
[[ $got == "$want" ]] || fail "processes and nodes inside:"$'\n'"$got"$'\n'"instead of"$'\n'"$want"
# shellcheck disable=SC2009 # one exact command line, read only
ps -eo args= | grep -Fxq "sleep $left_arg" && fail "what the command left running outlived it"

# A sandbox killed as a whole takes its processes along: the namespace's init dies with the
# unshare that made it (a kill of the process tree, as ctest's time-out does, starts there).
killed_arg=30.$$$RANDOM
"$sandbox" sleep "$killed_arg" 2>/dev/null &
outer=$!
maker=
for _ in $(seq 300); do
    maker=$(ps -o pid=,comm= --ppid "$outer" | awk '$2 == "unshare" { print $1 }')
    # shellcheck disable=SC2009 # one exact command line, read only
    [[ -n $maker ]] && ps -eo args= | grep -Fxq "sleep $killed_arg" && break
    sleep 0.1
done
[[ -n $maker ]] && kill -KILL "$maker"
wait "$outer" 2>/dev/null
# shellcheck disable=SC2009 # one exact command line, read only
ps -eo args= | grep -Fxq "sleep $killed_arg" && fail "a sandbox's process outlived the sandbox"

# The network is the sandbox's own: the loopback alone, up, where a port the host holds is free
# (two sandboxes could hold it at once) and what listens on the host cannot be reached.
port_file=$scratch/port
/usr/bin/python3 -c '
import signal, socket, sys, time
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
time.sleep(60)' "$port_file" &
listener=$!
for _ in $(seq 100); do [[ -s $port_file ]] && break; sleep 0.05; done
port=$(cat -- "$port_file")
# shellcheck disable=SC2016 # expanded inside the sandbox
got=$("$sandbox" /bin/bash -c 'ip -o link show | awk -F": " "{ print \$2, (\$3 ~ /UP/ ? \"up\" : \"down\") }"
    /usr/bin/python3 -c "
import socket, sys
port = int(sys.argv[1])
try:
    socket.create_connection((\"127.0.0.1\", port), timeout=5)
    print(\"reached the host\")
except ConnectionRefusedError:
    print(\"refused\")
s = socket.socket()
s.bind((\"127.0.0.1\", port))
s.listen()
c = socket.create_connection((\"127.0.0.1\", port), timeout=5)
print(\"listened\")" "$1"' sandbox "$port")
kill "$listener" 2>/dev/null
wait "$listener" 2>/dev/null
[[ $got == $'lo up\nrefused\nlistened' ]] || fail "the network inside (port $port): '$got'"

# Refusals: not root, and no command. (The copy is where nobody can reach it: the build tree may
# lie in a directory only root may enter.)
cp -- "$sandbox" "$temp/sandbox"
chmod 755 "$temp/sandbox"
err=$(cd / && setpriv --reuid=65534 --regid=65534 --clear-groups "$temp/sandbox" \
    touch "$temp/$name" 2>&1)
status=$?
[[ $status -eq 125 ]] || fail "as nobody: exit status $status, expected 125"
[[ $err == *"refusing to run"*root* ]] || fail "as nobody: unclear message '$err'"
[[ -e $temp/$name ]] && fail "as nobody: the command ran"
expect_status 125 "no command" "$sandbox" 2>/dev/null
expect_status 125 "only --" "$sandbox" -- 2>/dev/null

if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all sandbox checks passed"
