#!/bin/bash
# Installs whose upgrade tool misbehaves as real tools do (inside tests/system/machine):
#   - it reports success, or fails, and leaves a child that keeps its output: the run ends within
#     a minute of the tool's end and that child is ended;
#   - it fails after writing 200 MB to its standard error: the setup log grows by less than 1 MB,
#     the run's peak memory stays under 200 MB and the error says how much was cut.
# usage: upgrade_tool_child_test.sh SETUP CONTAINER
set -u
here=$(dirname -- "$(readlink -f -- "$0")")
# shellcheck source=e2e_lib.sh
source "$here/e2e_lib.sh"
e2e_init "$1"
container=$2
install=(--auto --skip-registration --packages-bundle="$container")
hook=$VELTRANO_STANDIN_DIR/UpgradeTool.hook
children=$VELTRANO_STANDIN_DIR/children

# The largest resident size (kB) of a process of the run's session (the program runs its work
# in a child of its own), sampled while it runs.
peak_memory() {
    local peak=0 now
    while kill -0 "$E2E_PID" 2>/dev/null; do
        now=$(ps -o rss= -s "$E2E_PID" 2>/dev/null | sort -n | tail -n 1 | tr -d ' ')
        [[ -n $now ]] && ((now > peak)) && peak=$now
        sleep 0.2
    done
    echo "$peak"
}

cat >"$hook" <<HOOK
#!/bin/bash
sleep 300 &
echo \$! >>$children
HOOK
chmod 0755 -- "$hook"
for status in 0 2; do
    name=child-$status
    rm -f -- "$children"
    echo "$status" >"$VELTRANO_STANDIN_DIR/UpgradeTool.status"
    # A failing tool's error, as the log renders it.
    ((status == 0)) || explain_errors "Executing upgrade tool FAILED" "At exit details" \
        "Upgrade tool" "upgrade tool" "Error:"
    started=$SECONDS
    run_setup "$name" "${install[@]}"
    took=$((SECONDS - started))
    expect_status 0
    calls=$(wc -l <"$children" 2>/dev/null || echo 0)
    ((calls > 0)) || fail "$name: the upgrade tool never ran"
    ((took <= 60 * calls + 120)) || fail "$name: took ${took}s for $calls calls of the tool"
    while read -r child; do
        for _ in $(seq 50); do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$child" 2>/dev/null && fail "$name: the tool's child $child is still running"
    done <"$children"
    run_setup "after-$name" --uninstall --auto
    expect_status 0
done

cat >"$hook" <<'HOOK'
#!/bin/bash
head -c 200000000 /dev/zero | tr '\0' x >&2
HOOK
echo 2 >"$VELTRANO_STANDIN_DIR/UpgradeTool.status"
explain_errors "Executing upgrade tool FAILED" "At exit details" "Upgrade tool" "upgrade tool" \
    "Error:" "bytes of the standard error were cut" "xxxxxxxx"
log_before=$(size_of "$E2E_LOG")
start_setup flood "${install[@]}"
peak=$(peak_memory)
finish_setup
expect_status 0
grown=$(($(size_of "$E2E_LOG") - log_before))
((grown < 1000000)) || fail "flood: the setup log grew by $grown bytes"
((peak < 200000)) || fail "flood: the run's peak memory was $peak kB"
expect_log "bytes of the standard error were cut]"
rm -f -- "$hook" "$VELTRANO_STANDIN_DIR/UpgradeTool.status"
run_setup after-flood --uninstall --auto
expect_status 0
expect_no_product_package

e2e_finish
