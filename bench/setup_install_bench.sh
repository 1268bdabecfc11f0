#!/bin/bash
# An unattended install of the test container whose agent package carries 200 MiB
# (tests/system) by the setup program against a bare "rpm -U" of the same package files, measured in the same run on one throwaway machine
# (tests/system/machine), five rounds each, the medians compared. The goal is a ratio of at
# most 1.25: what the setup program does beyond rpm (its checks, records, settings, services
# and modules) should cost no more than a quarter of the packages' own install. Beside the ratio
# it prints how many programs the install started (goal: at most 100) and how long they ran.
# It never fails on either. Run as root:
#
#   bench/setup_install_bench.sh build
set -u
readonly ROUNDS=5
# Seconds any one run may take: a run that hangs ends the benchmark instead of stalling it.
readonly LIMIT=600

if [[ ${1:-} == --in-machine ]]; then
    setup=$2 container=$3 key=$4
    own_db=/var/lib/Veltrano/.rpmdb bare_db=/var/lib/bench-rpmdb
    files=$(mktemp -d /run/bench-packages.XXXXXX)
    unzip -qq "$container" '*.rpm' -d "$files" 2>/dev/null
    # The machine as the end-to-end tests prepare it, with the agent-core fake.
    here=$(dirname -- "$(readlink -f -- "$0")")
    # shellcheck source=../tests/system/e2e_lib.sh
    source "$here/../tests/system/e2e_lib.sh"
    e2e_init "$setup"
    # The recording tools only record: the end-to-end runs also have them copy the setup
    # program's memory maps, which is the harness's work, not the program's.
    for tool in "${E2E_TOOLS[@]}"; do rm -f -- "$FAKE_TOOL_DIR/$tool.answer"; done
    # Microseconds, from bash's clock.
    now() { echo "${EPOCHREALTIME/./}"; }
    setup_times=() rpm_times=()
    for ((round = 1; round <= ROUNDS; round++)); do
        start_agent_core
        start=$(now)
        timeout "$LIMIT" "$setup" --auto --skip-registration --packages-bundle="$container" \
            </dev/null >/dev/null 2>&1 ||
            { echo "could not measure: the setup program failed in round $round" >&2; exit 1; }
        setup_times+=($(($(now) - start)))
        # The same packages the program installed, as files of the container.
        names=$(rpm --dbpath "$own_db" -qa --queryformat '%{NAME}-%{VERSION}-%{RELEASE}.\n' |
            grep -v '^gpg-pubkey-')
        timeout "$LIMIT" "$setup" --uninstall --auto </dev/null >/dev/null 2>&1 ||
            { echo "could not measure: the uninstall failed in round $round" >&2; exit 1; }
        chosen=()
        for name in $names; do chosen+=("$files/$name"*.rpm); done
        ((${#chosen[@]})) && [[ -e ${chosen[0]} ]] || { echo "could not measure: no packages were installed" >&2; exit 1; }
        rm -rf "$bare_db" && mkdir -p "$bare_db"
        rpmkeys --dbpath "$bare_db" --import "$key"
        start=$(now)
        # Signatures are checked as the setup program has them checked.
        timeout "$LIMIT" rpm -U --force-debian --define '_pkgverify_level signature' --dbpath "$bare_db" \
            "${chosen[@]}" >/dev/null 2>&1 ||
            { echo "could not measure: bare rpm -U failed in round $round" >&2; exit 1; }
        rpm_times+=($(($(now) - start)))
        rpm -e --nodeps --dbpath "$bare_db" $(rpm --dbpath "$bare_db" -qa) >/dev/null 2>&1
    done
    # One more, untimed install under strace: the programs it started (each successful exec,
    # the program's own first one aside) and the wall time during which at least one of them
    # ran, so a change that adds children shows here. Tracing slows them; the figure is for
    # comparing runs of this benchmark, not the timed rounds.
    start_agent_core
    trace=$(mktemp /run/bench-trace.XXXXXX)
    start=$(now)
    timeout "$LIMIT" strace -f -q -ttt -e trace=execve -e signal=none -o "$trace" \
        "$setup" --auto --skip-registration --packages-bundle="$container" </dev/null >/dev/null 2>&1 ||
        { echo "could not measure: the traced install failed" >&2; exit 1; }
    traced_ms=$((($(now) - start) / 1000))
    timeout "$LIMIT" "$setup" --uninstall --auto </dev/null >/dev/null 2>&1
    read -r programs child_ms < <(awk '
        # A successful exec, also as the end of one that a call of another process interrupted.
        /execve/ && / = 0$/ {
            if (!setup) { setup = $1; next }
            count++
            if (!($1 in start)) start[$1] = $2
        }
        $3 == "+++" && ($1 in start) { end[$1] = $2 }
        END {
            n = 0
            for (p in start) if (p in end) { s[n] = start[p]; e[n] = end[p]; n++ }
            # The union of the intervals: sorted by start, overlaps merged.
            for (i = 1; i < n; i++) for (j = i; j > 0 && s[j - 1] > s[j]; j--) {
                t = s[j]; s[j] = s[j - 1]; s[j - 1] = t; t = e[j]; e[j] = e[j - 1]; e[j - 1] = t
            }
            total = 0; hi = -1
            for (i = 0; i < n; i++) {
                if (s[i] > hi) { total += e[i] - s[i]; hi = e[i] }
                else if (e[i] > hi) { total += e[i] - hi; hi = e[i] }
            }
            printf "%d %d\n", count, total * 1000
        }' "$trace")
    rm -f -- "$trace"
    median() { printf '%s\n' "$@" | sort -n | sed -n "$(((${#} + 1) / 2))p"; }
    s=$(median "${setup_times[@]}") r=$(median "${rpm_times[@]}")
    seconds() { printf '%d.%02d' $(($1 / 1000000)) $(($1 % 1000000 / 10000)); }
    ratio=$((s * 100 / (r > 0 ? r : 1)))
    printf 'packages installed: %d\n' "${#chosen[@]}"
    printf 'unattended install by the setup program: %s s (median of %d)\n' "$(seconds "$s")" "$ROUNDS"
    printf 'bare rpm -U of the same packages:         %s s (median of %d)\n' "$(seconds "$r")" "$ROUNDS"
    printf 'ratio: %d.%02dx (goal <= 1.25x)\n' $((ratio / 100)) $((ratio % 100))
    printf 'programs the install started: %d (goal <= 100), running %d ms of its %d ms (one traced run)\n' \
        "$programs" "$child_ms" "$traced_ms"
    exit 0
fi

build=$(readlink -f -- "${1:-build}")
here=$(dirname -- "$(readlink -f -- "$0")")
exec "$here/../tests/system/machine" -- "$here/setup_install_bench.sh" --in-machine \
    "$build/src/flow/agentsetup" "$build/tests/system/containers/agentpayload-big" \
    "$build/payload/packages-key.asc"
