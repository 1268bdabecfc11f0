#!/bin/bash
# What a run says of itself (inside tests/system/machine): its status, its report's result line
# and its final text tell what happened.
#   - an --ud of the agent's own feature, on a fresh machine and over an installed product, and
#     of a feature the same run installs: refused before anything changes;
#   - settings given that cannot be applied: warnings, which --strict fails on;
#   - features removed with --ud are told as removed, not among those installed;
#   - an uninstall whose purge cannot remove the signing key: with --strict it ends 1 and names
#     the key; it writes no report.
# usage: outcomes_test.sh SETUP CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
container=$2
install=(--auto --skip-registration --packages-bundle="$container")
current=24.10.38801
wrapper=${E2E_RECORD%/*}/uninstall
key_dir=/var/lib/sb

expect_out() {
    grep -qF -- "$1" "$E2E_WORK/$E2E_RUN.out" ||
        fail "$E2E_RUN: standard output does not hold '$1':"$'\n'"$(cat -- "$E2E_WORK/$E2E_RUN.out")"
}

expect_no_out() {
    grep -qF -- "$1" "$E2E_WORK/$E2E_RUN.out" &&
        fail "$E2E_RUN: standard output holds '$1':"$'\n'"$(cat -- "$E2E_WORK/$E2E_RUN.out")"
}

# Standard error is exactly the one line.
expect_err() {
    local got
    got=$(cat -- "$E2E_WORK/$E2E_RUN.err")
    [[ $got == "$1" ]] || fail "$E2E_RUN: standard error is"$'\n'"$got"$'\n'"instead of"$'\n'"$1"
}

own_feature="Cannot remove RestorviaAgent with --ud: every install of the product installs it. Use --uninstall to remove the product."

# A fresh machine: nothing is installed, and neither the record nor the wrapper is written.
explain_errors "$own_feature"
run_setup fresh-own-feature "${install[@]}" --ud=RestorviaAgent
expect_status 1
expect_err "$own_feature"
expect_report_end "[Result] Failed [Code] 1 [Description] $own_feature"
expect_no_product_package
[[ -e $E2E_RECORD ]] && fail "$E2E_RUN: the record was written"
[[ -e $wrapper ]] && fail "$E2E_RUN: the uninstall wrapper was written"
expect_no_out "Congratulations"

# A fresh install with a port the agent's settings do not hold yet: the report and the final
# text name it, and --strict fails on it.
run_setup fresh-port "${install[@]}" --strict --port=7780
expect_status 1
expect_installed "$current"
port="The option --port was not applied: the setting Software\\Policies\\Veltrano\\Agent / ServerTCPPort does not exist."
expect_report_end "[Result] Failed [Code] 1 [Description] Warning: $port"
expect_out "- $port"
expect_no_out "Congratulations"

# Over the installed product: the agent's feature, and a feature both chosen and removed.
packages=$(product_packages)
record=$(cat -- "$E2E_RECORD")
explain_errors "$own_feature"
run_setup installed-own-feature "${install[@]}" --ud=RestorviaAgent
expect_status 1
expect_err "$own_feature"
expect_report_end "[Result] Failed [Code] 1 [Description] $own_feature"
both="Cannot remove OracleAgentFeature with --ud: the same run installs it."
explain_errors "$both"
run_setup chosen-and-removed "${install[@]}" --id=RestorviaAgent,OracleAgentFeature --ud=OracleAgentFeature
expect_status 1
expect_err "$both"
expect_report_end "[Result] Failed [Code] 1 [Description] $both"
[[ $(product_packages) == "$packages" ]] || fail "$E2E_RUN: the packages changed: $(product_packages)"
[[ $(cat -- "$E2E_RECORD") == "$record" ]] || fail "$E2E_RUN: the record changed"

# A feature removed is told under its own title, before the packages installed.
run_setup two-features "${install[@]}" --strict --id=RestorviaAgent,MySQLAgentFeature
expect_status 0
run_setup remove-one "${install[@]}" --strict --id=RestorviaAgent --ud=MySQLAgentFeature
expect_status 0
out=$(cat -- "$E2E_WORK/remove-one.out")
before=${out%%Installing Tarvellion Agent Packages*}
[[ $before == *"Removing Tarvellion Agent Features"*MySQLAgentFeature* ]] ||
    fail "remove-one: MySQLAgentFeature is not told as removed before the install:"$'\n'"$out"
[[ ${out#*Installing Tarvellion Agent Packages} == *MySQLAgentFeature* ]] &&
    fail "remove-one: MySQLAgentFeature is listed among the packages installed:"$'\n'"$out"
grep -q 'name="MySQLAgentFeature"' -- "$E2E_RECORD" && fail "remove-one: the record names MySQLAgentFeature"

# The purge cannot remove the signing key (a directory with something in it holds its name):
# --strict ends 1, no report, and the final text names what stayed.
mkdir -p -- "$key_dir/MOK.secdata/inside"
explain_errors "Cannot remove $key_dir/MOK.secdata" "could not be removed completely"
run_setup uninstall-key-stays --uninstall --auto --strict
expect_status 1
expect_no_product_package
expect_no_result
expect_out "- The product's module-signing key could not be removed completely"
expect_no_out "successfully removed"
rm -rf -- "$key_dir"
run_setup uninstall-again --uninstall --auto --strict
expect_status 0

e2e_finish
