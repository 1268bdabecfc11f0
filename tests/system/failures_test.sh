#!/bin/bash
# Failed installs (inside tests/system/machine):
#   - a failing %pre scriptlet: exit 1, the report's result "Failed" with code 1 (the install
#     flow shows the transaction's error and ends with the exit error 1 in its place), nothing
#     installed;
#   - a failed recorded step (the agent's service does not come up): the install status as the
#     report's code and exit 1 with --strict; "Success" and 0 without it;
#   - an install without the agent-core service: what the client library logs about it goes
#     into the setup log, not onto the output;
#   - Secure Boot on, the module sets built and signed and the key's enrolment queued: without
#     the full-screen interface nobody chooses to restart, so no reboot follows; the text says
#     what is left to do; without the kernel's headers the module sets fail, and --strict ends
#     with status 1 and the module failure's code and text;
#   - --auto-update with a small /opt: the free-space error's code 0x2E40004.
# usage: failures_test.sh SETUP CONTAINER HOOKED_CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
container=$2 hooked=$3
common=(--auto --skip-registration)

set_hook '[[ $1 == pre ]] && { echo "refusing the install" >&2; exit 1; }; exit 0'
explain_errors "error: %prein(RestorviaAgent-24.10.38801-1.x86_64) scriptlet failed, exit status 1" \
    "error: RestorviaAgent-24.10.38801-1.x86_64: install failed"
run_setup failing-scriptlet "${common[@]}" --strict --packages-bundle="$hooked"
expect_status 1
expect_report_end "[Result] Failed [Code] 1 [Description] Exit Error"
expect_no_log "Finished $E2E_VERSION"
expect_no_product_package
set_hook ""

# The agent's service has a unit, and systemctl reports it down after its start.
printf '[Service]\nExecStart=/bin/true\n' >/etc/systemd/system/veltrano_agent.service
set_fake_answer systemctl '[[ $1 == status && $2 == veltrano_agent.service ]] && exit 3' 
explain_errors "failed to start service 'veltrano_agent'."
run_setup failed-step-strict "${common[@]}" --strict --packages-bundle="$container"
expect_status 1
# Bit 0x2 (the agent's service) cleared: 0xFFFFFFFD.
expect_finished 0xFFFFFFFD
expect_report_end "[Result] Failed [Code] $((0xFFFFFFFD)) [Description] "
fake_calls | grep -qx 'systemctl start veltrano_agent.service' ||
    fail "failed-step-strict: the agent's service was not started"
explain_errors "failed to start service 'veltrano_agent'."
run_setup failed-step "${common[@]}" --packages-bundle="$container"
expect_status 0
expect_finished 0xFFFFFFFD
expect_report_end "[Result] Success [Code] 0 [Description] "
set_fake_answer systemctl ""
rm -f -- /etc/systemd/system/veltrano_agent.service
run_setup after-failed-step --uninstall --auto
expect_status 0

# The Compliance-mode check finds no service: it waits out the library's reconnect budget and
# the install goes on.
E2E_WITHOUT_AGENT_CORE=1 run_setup without-agent-core "${common[@]}" --strict \
    --packages-bundle="$container"
expect_status 0
expect_log "Failed to request enhanced security password"
expect_log "level=err; message="
grep -F 'level=' -- "$E2E_WORK/without-agent-core.out" "$E2E_WORK/without-agent-core.err" &&
    fail "without-agent-core: the client library wrote to the output"
run_setup after-without-agent-core --uninstall --auto
expect_status 0

# Secure Boot on, on a machine whose kernel takes the agent's modules (chosen explicitly).
give_module_support
secure_boot_on
modules=(--id=RestorviaAgent,RestorviaBootableComponents,dkms,fsguard,blinkio26_modules)
run_setup secure-boot "${common[@]}" --strict --packages-bundle="$container" "${modules[@]}"
expect_status 0
expect_finished 0xFFFFFFFF
expect_report_end "[Result] Success [Code] 0 [Description] "
expect_no_reboot
run_calls | grep -qx 'mokutil --import /var/lib/sb/MOK.2 -P' ||
    fail "secure-boot: the key's enrolment was not queued: $(run_calls | grep mokutil)"
grep -qF 'restart the machine and follow the instructions for enrolling the MOK' -- \
    "$E2E_WORK/secure-boot.out" || fail "secure-boot: no word of the enrolment"
for module in blinkio26 kestbd26; do
    [[ $(tail -c 28 -- "/lib/modules/$(uname -r)/updates/dkms/$module.ko") == "~Module signature appended~" ]] ||
        fail "secure-boot: $module.ko carries no signature"
done
run_setup after-secure-boot --uninstall --auto
expect_status 0

# Still with Secure Boot on, the running kernel's headers gone and APT unable to bring them: the
# module sets are not installed, which --strict reports as a failure naming the module. What APT
# answered for the missing package ("E: Unable to locate", a bare "Error:") is logged as it came.
dpkg --purge --force-all "linux-headers-$(uname -r)" >/dev/null 2>&1
explain_errors "is not installed due to error after executing LANG=C dpkg -s 'linux-headers-" \
    "to get linux-headers-" "attribute in empty apt-cache" "Unable to locate package linux-headers-" \
    "using APT" "Error:" \
    "that contains the kernel sources required for the installation."
run_setup no-headers "${common[@]}" --strict --packages-bundle="$container" "${modules[@]}"
expect_status 1
grep -q "^\[Result\] Failed \[Code\] $((0x2E40005)) \[Description\] .*failed to install the 'blinkio26' kernel module" \
    -- "$E2E_WORK/no-headers.report" ||
    fail "no-headers: not the module failure: $(tail -n 1 "$E2E_WORK/no-headers.report")"
run_setup after-no-headers --uninstall --auto
expect_status 0
give_kernel_headers

# An automatic update with too little room in /opt. The bundle of an automatic update is
# removed after use, so the run gets a copy.
mkdir -p /opt
mount -t tmpfs -o size=64k e2e-small-opt /opt
cp -- "$container" /var/lib/agent-e2e/bundle
# The chain of the error that ends the run is in the log.
explain_errors "No enough free space to install the product to directory '/opt'."
run_setup small-opt --auto-update --skip-registration --packages-bundle=/var/lib/agent-e2e/bundle
umount /opt
expect_status 1
grep -q "^\[Result\] Failed \[Code\] $((0x2E40004)) " -- "$E2E_WORK/small-opt.report" ||
    fail "small-opt: not the free-space code: $(tail -n 1 "$E2E_WORK/small-opt.report")"
expect_no_product_package

e2e_finish
