#!/bin/bash
# The demo's setup steps (tools/demo.sh --setup-steps), each case on a fresh machine: with the
# container they end 0, through the agent-core fake's stop on the way out; with a bundle the
# install cannot use, they still show the status and the uninstall, then end 1 naming the
# failed install.
# usage: demo_steps_test.sh MACHINE SETUP CONTAINER
set -u
machine=$1 setup=$2 container=$3
demo=$(dirname -- "$(readlink -f -- "$0")")/../../tools/demo.sh
failures=0

# case: name, bundle, expected status, text the output must hold, text it must not (if any)
cases=(
    "installs|$container|0|exit status: 0|FAIL:"
    "bad-bundle|$container.missing|1|FAIL: ${setup##*/} --auto|"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name bundle want holds lacks <<<"$entry"
    out=$("$machine" -- bash "$demo" --setup-steps "$setup" "$bundle" 2>&1)
    status=$?
    fail() { echo "FAIL: $name: $*"; echo "$out" | tail -n 30; failures=$((failures + 1)); }
    [[ $status == "$want" ]] || fail "exit status $status, expected $want"
    grep -qF -- "$holds" <<<"$out" || fail "the output holds no '$holds'"
    [[ -n $lacks ]] && grep -qF -- "$lacks" <<<"$out" && fail "the output holds '$lacks'"
    # Every case gets as far as the uninstall.
    grep -q '^=== Unattended uninstall ===$' <<<"$out" || fail "the uninstall step was not shown"
done
((failures == 0)) && echo "all checks passed"
((failures == 0))
