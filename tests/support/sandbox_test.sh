#!/bin/bash
# Checks the sandbox script: writes stay inside, exit status and environment pass through, a
# test program from the build tree runs inside, and it refuses when it cannot isolate.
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

scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
chmod 755 "$scratch"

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

# Refusals: not root, and no command.
cp -- "$sandbox" "$scratch/sandbox"
chmod 755 "$scratch/sandbox"
err=$(cd / && setpriv --reuid=65534 --regid=65534 --clear-groups "$scratch/sandbox" \
    touch "$scratch/$name" 2>&1)
status=$?
[[ $status -eq 125 ]] || fail "as nobody: exit status $status, expected 125"
[[ $err == *"refusing to run"*root* ]] || fail "as nobody: unclear message '$err'"
[[ -e $scratch/$name ]] && fail "as nobody: the command ran"
expect_status 125 "no command" "$sandbox" 2>/dev/null
expect_status 125 "only --" "$sandbox" -- 2>/dev/null

if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all sandbox checks passed"
