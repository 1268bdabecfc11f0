#!/bin/bash
# Bad input given as an administrator would give it (inside tests/system/machine):
#   - a --tmp-dir holding a blank, an apostrophe and a "$(...)": the install works below it, and
#     nothing in the name is run by a shell; one another user owns or may write is refused, and
#     one another user watches below a sticky bit changes nothing;
#   - kernel lists planted by an unprivileged user at their names in /var/tmp: left as they were;
#   - bundles that cannot be read, and no bundle at all: status 1, nothing installed, and the
#     message names the bundle and the cause (or the option to give) instead of a package that
#     cannot be found;
#   - a proxy host written with its port, ports that differ, numbers out of range and an options
#     file past its limit: taken as written, or refused with the reason before anything changes;
#   - full disks under the log and the report, under /var/lib and under /opt with a proxy given:
#     each said plainly, a failure as a failure; an uninstall that fails so early, in any
#     spelling, reports nothing.
# usage: bad_input_test.sh SETUP CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
container=$2
common=(--auto --skip-registration)
scratch=$(mktemp -d /run/bad-input.XXXXXX) || exit 1

# The run said the text: on standard output, standard error or in its log.
expect_said() {
    cat -- "$E2E_WORK/$E2E_RUN.out" "$E2E_WORK/$E2E_RUN.err" "$E2E_WORK/$E2E_RUN.log" |
        grep -qF -- "$1" || fail "$E2E_RUN: nothing says '$1'"
}

# Planted by nobody before the runs: a list of its own and a directory.
setpriv --reuid=65534 --regid=65534 --clear-groups \
    sh -c 'echo planted-kernel >/var/tmp/fsguard.lst && mkdir /var/tmp/blinkio26_modules.lst' ||
    fail "nobody could not plant the lists"

tmp="/var/tmp/it's a \$(touch /run/bad-input-ran) dir"
mkdir -p -- "$tmp"
run_setup hostile-tmp-dir "${common[@]}" --strict --tmp-dir="$tmp" --packages-bundle="$container"
expect_status 0
expect_installed 24.10.38801
[[ ! -e /run/bad-input-ran ]] || fail "hostile-tmp-dir: a shell ran the \$(...) of the --tmp-dir"
expect_no_log "Create temp file"
[[ $(cat /var/tmp/fsguard.lst) == planted-kernel ]] ||
    fail "the planted list was written: $(cat /var/tmp/fsguard.lst)"
[[ -d /var/tmp/blinkio26_modules.lst && -z $(ls -A /var/tmp/blinkio26_modules.lst) ]] ||
    fail "the planted directory was written into"
run_setup after-hostile-tmp-dir --uninstall --auto
expect_status 0
rm -rf -- "$tmp" /var/tmp/fsguard.lst /var/tmp/blinkio26_modules.lst

# A --tmp-dir another user can change: the run unpacks the packages' key and the packages
# there, so it is refused before anything changes. Under a sticky one, another user's watcher
# that tries to swap each run directory for its own changes nothing: the sticky bit keeps
# root's entries.
mkdir -p -- /var/tmp/nob-tmp /var/tmp/open-tmp /var/tmp/sticky-tmp &&
    chown 65534:65534 /var/tmp/nob-tmp && chmod 0755 /var/tmp/nob-tmp &&
    chmod 0777 /var/tmp/open-tmp && chmod 1777 /var/tmp/sticky-tmp ||
    fail "cannot make the temporary directories"
for dir in nob-tmp open-tmp; do
    explain_errors "'--tmp-dir' names /var/tmp/$dir, which"
    run_setup "tmp-dir-$dir" "${common[@]}" --tmp-dir="/var/tmp/$dir" --packages-bundle="$container"
    expect_status 1
    expect_said "'--tmp-dir' names /var/tmp/$dir, which"
    expect_no_product_package
    [[ -z $(ls -A "/var/tmp/$dir") ]] || fail "tmp-dir-$dir: the run wrote into /var/tmp/$dir"
done
expect_said "which users other than root may write (mode 0777)"
# Where the watcher notes each swap that worked: a file it can write outside the run's reach.
swaps=/run/bad-input-swaps
: >"$swaps" && chmod 0666 -- "$swaps"
setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '
    while :; do
        for d in /var/tmp/sticky-tmp/rpmkey.* /var/tmp/sticky-tmp/RPMS.*; do
            [ -d "$d" ] || continue
            mv -- "$d" "$d.away" 2>/dev/null && echo "$d" >>"$1" && mkdir -- "$d"
        done
    done' watcher "$swaps" &
watcher=$!
run_setup sticky-tmp-dir "${common[@]}" --strict --tmp-dir=/var/tmp/sticky-tmp \
    --packages-bundle="$container"
kill "$watcher"
wait "$watcher" 2>/dev/null
expect_status 0
expect_installed 24.10.38801
[[ ! -s $swaps ]] || fail "sticky-tmp-dir: the watcher swapped $(head -3 "$swaps")"
run_setup after-sticky-tmp-dir --uninstall --auto
expect_status 0
rm -rf -- /var/tmp/nob-tmp /var/tmp/open-tmp /var/tmp/sticky-tmp "$swaps"

# Bundles spoiled as disks and copies spoil them.
python3 - "$container" "$scratch" <<'PY' || fail "the spoiled bundles could not be made"
import struct, sys
data = open(sys.argv[1], "rb").read()
out = sys.argv[2]
open(out + "/truncated", "wb").write(data[: len(data) * 2 // 3])
end = data.rfind(b"PK\x05\x06")
open(out + "/end-record", "wb").write(data[:end] + b"QK\x05\x06" + data[end + 4 :])
# The first package member of the central directory, spoiled 1024 bytes into its data.
at = data.find(b"PK\x01\x02")
while at >= 0:
    size, = struct.unpack_from("<I", data, at + 20)
    name_length, = struct.unpack_from("<H", data, at + 28)
    name = data[at + 46 : at + 46 + name_length]
    if name.endswith(b".rpm") and size > 4096:
        local = data.find(b"PK\x03\x04" + data[at + 6 : at + 8])
        while local >= 0 and data[local + 30 : local + 30 + name_length] != name:
            local = data.find(b"PK\x03\x04", local + 4)
        local_name, local_extra = struct.unpack_from("<HH", data, local + 26)
        start = local + 30 + local_name + local_extra + 1024
        spoiled = bytearray(data)
        for i in range(start, start + 16):
            spoiled[i] ^= 0xFF
        open(out + "/member", "wb").write(spoiled)
        open(out + "/member-name", "w").write(name.decode())
        break
    at = data.find(b"PK\x01\x02", at + 4)
PY
member=$(cat -- "$scratch/member-name" 2>/dev/null)
printf '%s\n' --auto --skip-registration "--packages-bundle=\"$container\"" >"$scratch/options"

# row NAME TEXT ARGS...: the run fails with status 1, installs nothing and says TEXT.
row() {
    local name=$1 text=$2
    shift 2
    explain_errors "$text"
    run_setup "$name" "$@"
    expect_status 1
    expect_said "$text"
    expect_no_product_package
}
row missing-bundle "Cannot open the packages bundle $scratch/none: No such file or directory." \
    "${common[@]}" --packages-bundle="$scratch/none"
row quoted-in-options-file \
    "Cannot open the packages bundle \"$container\": No such file or directory." \
    --options-file "$scratch/options"
row no-bundle "This run needs the packages bundle: give it with --packages-bundle=FILE." \
    "${common[@]}"
row truncated-bundle "The packages bundle $scratch/truncated is damaged" \
    "${common[@]}" --packages-bundle="$scratch/truncated"
row end-record "The packages bundle $scratch/end-record is damaged" \
    "${common[@]}" --packages-bundle="$scratch/end-record"
row damaged-member \
    "The packages bundle $scratch/member is damaged: its member $member fails its check." \
    "${common[@]}" --packages-bundle="$scratch/member"
# Command lines that cannot be taken as given: refused before anything is installed.
row proxy-ports-differ \
    "The HTTP proxy '127.0.0.1:3128' names the port 3128, but '--http-proxy-port' gives 8080." \
    "${common[@]}" --packages-bundle="$container" --http-proxy-host=127.0.0.1:3128 \
    --http-proxy-port=8080
row port-out-of-range "Invalid argument '99999': invalid numeric value" \
    "${common[@]}" --packages-bundle="$container" --port=99999
{
    printf '%s\n' --auto --skip-registration "--packages-bundle=$container"
    printf -- '--debug\n%.0s' {1..96}
} >"$scratch/too-many"
row options-file-too-many-rows \
    "The options file $scratch/too-many has more than 98 rows with options; line 99 is one too many." \
    --options-file "$scratch/too-many"

# A proxy host written with its port: saved as that host and port, and the agent-core's proxy
# text carries that port alone.
run_setup proxy-host-with-port "${common[@]}" --packages-bundle="$container" \
    --http-proxy-host=127.0.0.1:3128
expect_status 0
hive=$(find /etc/Veltrano -name Global.config 2>/dev/null | head -1)
grep -qF '<value name="Host" type="TString">"127.0.0.1"</value>' -- "$hive" ||
    fail "proxy-host-with-port: the saved host is not 127.0.0.1: $(grep -F '"Host"' -- "$hive")"
grep -qF '<value name="Port" type="Tdword">"3128"</value>' -- "$hive" ||
    fail "proxy-host-with-port: the saved port is not 3128: $(grep -F '"Port"' -- "$hive")"
proxy_text=$(cat /opt/veltrano/var/vantel/http-proxy.yaml 2>/dev/null)
[[ $proxy_text == *127.0.0.1:3128* && $proxy_text != *3128:* ]] ||
    fail "proxy-host-with-port: the agent-core proxy is '$proxy_text'"
run_setup after-proxy-host-with-port --uninstall --auto
expect_status 0

# Full disks: small file systems mounted over the directories the run writes, filled first.
fill() {
    mount -t tmpfs -o size="$2" bad-input-full "$1" || fail "cannot mount a file system at $1"
    mkdir -p -- "$1/VeltranoRemoteInstall"
    dd if=/dev/zero of="$1/.fill" bs=4k status=none 2>/dev/null
}

# A full /var/log: neither the log nor the report takes a line, and the run says so, once each.
fill /var/log 64k
run_setup full-var-log "${common[@]}" --packages-bundle="$container"
for file in "setup log $E2E_LOG" "report $E2E_REPORT"; do
    [[ $(grep -cF "Cannot write the $file: No space left on device" "$E2E_WORK/full-var-log.err") == 1 ]] ||
        fail "full-var-log: not said once that the $file cannot be written"
done
# With --strict a run that kept no whole log fails.
run_setup full-var-log-strict "${common[@]}" --strict --packages-bundle="$container"
expect_status 1
# Its final text says so instead of a success.
grep -qF "Congratulations" -- "$E2E_WORK/full-var-log-strict.out" &&
    fail "full-var-log-strict: the final text says Congratulations while the status is 1"
grep -qF -- "- The setup log $E2E_LOG could not be written whole." "$E2E_WORK/full-var-log-strict.out" ||
    fail "full-var-log-strict: the final text does not name the setup log"
umount /var/log
run_setup after-full-var-log --uninstall --auto
expect_status 0

# A full /var/lib: the libraries cannot be extracted; a failed run with its reason and result.
mkdir -p /var/lib/Veltrano
fill /var/lib/Veltrano 64k
text="Failed to write the file '/var/lib/Veltrano/Temp/agentsetup."
explain_errors "$text"
run_setup full-var-lib "${common[@]}" --packages-bundle="$container"
expect_status 1
expect_said "$text"
grep -q "^\[Result\] Failed \[Code\] 1 \[Description\] $text" -- "$E2E_WORK/full-var-lib.report" ||
    fail "full-var-lib: no failed result in the report: $(cat -- "$E2E_WORK/full-var-lib.report")"
grep -qF "| file: " -- "$E2E_WORK/full-var-lib.err" && fail "full-var-lib: a raw error chain"
# The same failure before the options are parsed: an uninstall in any spelling, a cluster of
# short options included, writes nothing to the report; a "u" that is the value of -w is a
# password, so that run is an install and reports its failure.
for spelling in "-u --auto" "-au" "-ua" "--purge --auto"; do
    explain_errors "$text"
    # shellcheck disable=SC2086  # the spelling is its words
    run_setup "full-var-lib-uninstall$(tr -d ' ' <<<"$spelling")" $spelling
    expect_status 1
    expect_no_result
done
explain_errors "$text"
run_setup full-var-lib-password-u -awu --skip-registration --packages-bundle="$container"
expect_status 1
grep -q "^\[Result\] Failed \[Code\] 1 " -- "$E2E_WORK/full-var-lib-password-u.report" ||
    fail "full-var-lib-password-u: no failed result: $(cat -- "$E2E_WORK/full-var-lib-password-u.report")"
umount /var/lib/Veltrano

# A full /opt with a proxy given: the proxy setting the run could not save is a warning in the
# report's result line.
mkdir -p /opt
fill /opt 64k
explain_errors "Failed to save" "Error:" "Error message:" "No space left on device" \
    "level=err; message=tav error: " "Error Code: 6"
run_setup full-opt "${common[@]}" --packages-bundle="$container" --http-proxy-host=127.0.0.1 \
    --http-proxy-port=3128
grep -q "^\[Result\] .*Warning: Failed to save HTTP proxy configuration into vantel config" -- \
    "$E2E_WORK/full-opt.report" ||
    fail "full-opt: no warning in the report: $(tail -n 1 -- "$E2E_WORK/full-opt.report")"
# With --strict the warning fails the run.
explain_errors "Failed to save" "Error:" "Error message:" "No space left on device" \
    "level=err; message=tav error: " "Error Code: 6"
run_setup full-opt-strict "${common[@]}" --strict --packages-bundle="$container" \
    --http-proxy-host=127.0.0.1 --http-proxy-port=3128
expect_status 1
grep -q "^\[Result\] Failed \[Code\] 1 .*Warning: Failed to save HTTP proxy configuration" -- \
    "$E2E_WORK/full-opt-strict.report" ||
    fail "full-opt-strict: $(tail -n 1 -- "$E2E_WORK/full-opt-strict.report")"
umount --lazy /opt  # the agent-core stand-in may still hold it
run_setup after-full-opt --uninstall --auto
expect_status 0

rm -rf -- "$scratch"
e2e_finish
