#!/bin/bash
# Checks the end-to-end machine: every fake is in place at each path and records its calls, the
# private cgroup directory, both families, the refusal when a piece is missing, the exit status,
# processes of its own (the sandbox's PID namespace: ps lists the machine's alone), and that
# nothing of it reaches the host.
# usage: machine_test.sh <machine> <sandbox>

set -u
machine=$1
sandbox=$2

if [[ $EUID -ne 0 ]]; then
    echo "SKIP: the machine needs root" >&2
    exit 77
fi

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

tools=(reboot systemctl service chkconfig modprobe insmod rmmod lsmod depmod modinfo mokutil)
host_paths=(/etc/redhat-release /etc/pki/rpm-gpg /usr/bin/yum /run/fake-tools /etc/rpm/macros
    /var/lib/rpm/rpmdb.sqlite "/lib/modules/$(uname -r)/kernel/kernel")
for tool in "${tools[@]}"; do host_paths+=(/sbin/"$tool" /usr/sbin/"$tool" /usr/bin/"$tool"); done

# What the host has at each path, and its cgroup mounts.
host_state() {
    local p
    for p in "${host_paths[@]}"; do
        if [[ -L $p ]]; then
            echo "$p -> $(readlink -- "$p")"
        elif [[ -f $p ]]; then
            echo "$p $(sha256sum <"$p")"
        elif [[ -e $p ]]; then
            echo "$p exists"
        else
            echo "$p missing"
        fi
    done
    findmnt -R -n -o TARGET,FSTYPE /sys/fs/cgroup
}
before=$(host_state)

# Every tool, by name (the lookup of /sbin and /usr/sbin before PATH) and at each path, records
# its arguments; the cgroup directory takes a task id.
# shellcheck disable=SC2016 # expanded inside the machine
got=$("$machine" bash -c '
    for tool in "$@"; do
        PATH=/sbin:/usr/sbin:$PATH "$tool" --by-name "a b" || exit 1
        for dir in /sbin /usr/sbin /usr/bin; do "$dir/$tool" "--at=$dir" || exit 1; done
    done
    echo $$ >/sys/fs/cgroup/systemd/tasks || exit 2
    [[ $(findmnt -n -o FSTYPE --mountpoint /sys/fs/cgroup/systemd | tail -1) == tmpfs ]] || exit 3
    [[ ! -e /etc/redhat-release ]] || exit 4
    cat -- "$FAKE_TOOL_DIR/calls.log"' machine "${tools[@]}")
status=$?
[[ $status -eq 0 ]] || fail "the fakes on a Debian-family machine: exit status $status"
want=$(for tool in "${tools[@]}"; do
    echo "$tool --by-name a b"
    for dir in /sbin /usr/sbin /usr/bin; do echo "$tool --at=$dir"; done
done)
[[ $got == "$want" ]] || fail "recorded calls:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"

# A fake answers as the test tells it.
# shellcheck disable=SC2016 # expanded inside the machine
got=$("$machine" bash -c '
    echo "echo loaded; exit 3" >"$FAKE_TOOL_DIR/lsmod.answer"
    lsmod; echo "status=$?"')
[[ $got == $'loaded\nstatus=3' ]] || fail "a fake's answer: $got"

# The machine's temporary directories and network are its own (the sandbox's): tmpfs mounts
# that hold nothing but the way to the checkout when it lies below them, whatever the host's
# hold, and the loopback alone.
touch -- /tmp/machine-test.$$ /var/tmp/machine-test.$$
# shellcheck disable=SC2016 # expanded inside the machine
got=$(cd / && "$machine" bash -c '
    for dir in /tmp /var/tmp; do
        echo "$dir $(findmnt -n -o FSTYPE --mountpoint "$dir" | tail -1):$(ls -A -- "$dir")"
    done
    ip -o link show | awk -F": " "{ print \$2 }"')
rm -f -- /tmp/machine-test.$$ /var/tmp/machine-test.$$
checkout=$(cd -- "$(dirname -- "$(readlink -f -- "$machine")")/../.." && pwd -P)
want=
for dir in /tmp /var/tmp; do
    top=
    [[ $checkout == "$dir"/* ]] && { top=${checkout#"$dir"/}; top=${top%%/*}; }
    want+="$dir tmpfs:$top"$'\n'
done
want+=lo
[[ $got == "$want" ]] || fail "the machine's temporary directories and network: '$got', expected '$want'"

# The machine's processes are its own: ps lists the sandbox's init, the command and ps, and none
# of the host's, such as this test's own.
# shellcheck disable=SC2016 # expanded inside the machine
got=$("$machine" bash -c '
    ps -eo pid=,ppid=,comm= >"$FAKE_TOOL_DIR/ps" || exit 1
    while read -r pid ppid comm; do
        [[ $pid == "$$" ]] && pid=self
        [[ $ppid == "$$" ]] && { ppid=self; pid=child; }
        echo "$pid $ppid $comm"
    done <"$FAKE_TOOL_DIR/ps"')
[[ $got == $'1 0 bash
self 1 bash
child self ps' ]] || fail "the machine's processes: '$got'"

# The RPM family.
# shellcheck disable=SC2016 # expanded inside the machine
got=$("$machine" --family rpm bash -c '
    [[ -d /etc/pki/rpm-gpg ]] || exit 1
    [[ $(readlink -f /usr/bin/yum) == "$(readlink -f "$(command -v dnf)")" ]] || exit 2
    PATH=/sbin:/usr/sbin:$PATH systemctl is-active x || exit 3
    [[ ! -e /root/.rpmdb ]] || exit 4
    cat /etc/redhat-release')
status=$?
[[ $status -eq 0 && $got == *"release 9"* ]] ||
    fail "an RPM-family machine: exit status $status, release '$got'"

# Its system rpm database answers what the setup program asks, as an RPM-family server's does:
# each question and the owner it names, from /var/lib/rpm; the files are the machine's own and
# verify. The Debian family has none of it.
# shellcheck disable=SC2016 # expanded inside the machine
rpm_questions='
    libc=$(ldd /usr/bin/ls | awk "\$1 == \"libc.so.6\" { print \$3 }")
    for question in "-q sed" "-q --whatprovides /bin/sh" "-q --whatprovides libc.so.6()(64bit)" \
        "-q -f $libc" "-q -f /lib/modules/$(uname -r)/kernel/kernel"; do
        # shellcheck disable=SC2086 # the question is its words
        echo "$question: $(rpm $question --qf "%{NAME}\n" 2>&1)"
    done
    rpm -V sed bash coreutils glibc kernel-core >&2 && echo verified
    ls /var/lib/rpm'
got=$("$machine" --family rpm bash -c "$rpm_questions")
libc=$(ldd /usr/bin/ls | awk '$1 == "libc.so.6" { print $3 }')
want="-q sed: sed
-q --whatprovides /bin/sh: bash
-q --whatprovides libc.so.6()(64bit): glibc
-q -f $libc: glibc
-q -f /lib/modules/$(uname -r)/kernel/kernel: kernel-core
verified"
[[ $got == "$want"$'\n'* && $got == *rpmdb.sqlite* ]] ||
    fail "the RPM-family database answers"$'\n'"$got"$'\n'"instead of"$'\n'"$want"
got=$("$machine" bash -c 'rpm -q sed 2>&1; echo "status=$?"')
[[ $got == *$'\nstatus=1' ]] || fail "a Debian-family machine knows sed: $got"

# Where the host's cgroup tree has no systemd directory, the machine keeps what is there and
# adds its own (inside a sandbox whose /sys/fs/cgroup is a tmpfs of one directory and one link).
# shellcheck disable=SC2016 # expanded inside
got=$("$sandbox" bash -c '
    mount -t tmpfs outer /sys/fs/cgroup && mkdir /sys/fs/cgroup/cpu &&
        touch /sys/fs/cgroup/cpu/marker && ln -s cpu /sys/fs/cgroup/cpuacct || exit 90
    "$1" bash -c "
        [[ -e /sys/fs/cgroup/cpu/marker && \$(readlink /sys/fs/cgroup/cpuacct) == cpu ]] || exit 1
        findmnt -n -o FSTYPE --mountpoint /sys/fs/cgroup/systemd | tail -1"
    echo "status=$?"
    [[ -e /sys/fs/cgroup/systemd ]] && echo "leaked"' inner "$machine")
[[ $got == $'tmpfs\nstatus=0' ]] || fail "a cgroup tree without systemd: $got"

# The machine refuses, and runs nothing, when any piece is missing.
breaks=(
    "rm /usr/sbin/modprobe"
    "rm /usr/bin/systemctl"
    "cp /usr/bin/bash /usr/sbin/reboot"
    "rm /usr/sbin/chkconfig /usr/bin/chkconfig"
    "umount /sys/fs/cgroup/systemd"
    "rm -r /run/fake-tools"
    "mkdir /root/.rpmdb"
)
for break in "${breaks[@]}"; do
    out=$(MACHINE_TEST_BREAK=$break "$machine" echo RAN 2>/dev/null)
    status=$?
    [[ $status -eq 125 && $out != *RAN* ]] ||
        fail "after '$break': exit status $status, output '$out'"
done
for break in "rm /usr/bin/yum" "rm /etc/redhat-release" "rmdir /etc/pki/rpm-gpg" \
    "rpm -e --justdb sed" "rm /etc/rpm/macros" "mkdir /root/.rpmdb"; do
    out=$(MACHINE_TEST_BREAK=$break "$machine" --family rpm echo RAN 2>/dev/null)
    status=$?
    [[ $status -eq 125 && $out != *RAN* ]] ||
        fail "rpm family after '$break': exit status $status, output '$out'"
done
out=$(MACHINE_TEST_BREAK="touch /etc/redhat-release" "$machine" echo RAN 2>/dev/null)
[[ $? -eq 125 && $out != *RAN* ]] || fail "a Debian-family machine with /etc/redhat-release ran"
"$machine" --family solaris true 2>/dev/null
[[ $? -eq 125 ]] || fail "an unknown family was accepted"

# The command's exit status and arguments pass through.
"$machine" -- sh -c 'exit 7'
status=$?
[[ $status -eq 7 ]] || fail "exit status $status, expected 7"

after=$(host_state)
[[ $before == "$after" ]] ||
    fail "the host changed:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "machine: all checks passed"
