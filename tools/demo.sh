#!/usr/bin/env bash
# `make demo`: runs what the release build in $1 has made and shows what it does.
set -euo pipefail

section() { printf '\n=== %s ===\n' "$*"; }

# Inside the throwaway machine: the setup program's steps, each with its command, exit status
# and the lines it added to the setup log.
if [[ ${1:-} == --setup-steps ]]; then
    setup=$2 container=$3
    log=/var/log/mirrobel-setup.log
    # A report directory, as a remote installation makes it, so the run keeps its report.
    mkdir -p /var/log/VeltranoRemoteInstall
    # The machine as the end-to-end tests prepare it: fresh product directories, the agent's
    # stand-in upgrade tool answering with a successful completion, the agent-core fake.
    # shellcheck source=../tests/system/e2e_lib.sh
    source "$(dirname -- "$0")/../tests/system/e2e_lib.sh"
    # Its checks, written for scripts that go on after a failed command, count what did not
    # happen as it should (fail); the demo shows the rest and then ends with status 1.
    set +e
    e2e_init "$setup"
    start_agent_core || exit 1
    step() {
        local start status
        start=$(stat -c %s "$log" 2>/dev/null || echo 0)
        printf '\n$ %s\n' "$*"
        "$@" </dev/null 2>&1 | sed 's/^/  | /'
        status=${PIPESTATUS[0]}
        echo "exit status: $status"
        ((status == 0)) || fail "${1##*/} ${*:2}: exit status $status"
        echo "new log lines:"
        tail -c +"$((start + 1))" "$log" | sed 's/^/  > /'
    }
    section "Unattended install"
    step "$setup" --auto --skip-registration --packages-bundle="$container"
    section "Status"
    echo "Packages rpm lists in the product's database:"
    product_packages | sed 's/^/  /'
    # The version the container's agent package carries in its file name.
    version=$(unzip -Z1 "$container" 2>/dev/null |
        sed -nE 's/^RestorviaAgent-([^-]+)-[^-]+\.[^.]+\.rpm$/\1/p')
    E2E_RUN=install expect_installed "${version:-(none in the container)}"
    record=/usr/lib/Veltrano/Restorvia/uninstall/uninstall.xml
    echo "$record:"
    sed 's/^/  /' "$record" 2>/dev/null | tr -d '\r' || echo "  (none)"
    echo "The agent's registry settings (/etc/Veltrano):"
    find /etc/Veltrano -name '*.config' -type f | sort | while read -r hive; do
        echo "  $hive:"
        tr -d '\r' <"$hive" | grep -E '<(key|value) ' | sed 's/^/    /' | head -n 40
    done
    echo "Report ${report:=/var/log/VeltranoRemoteInstall/ruvarari2_bootstrap.out}:"
    sed 's/^/  /' "$report" 2>/dev/null || true
    echo "Service and module tool calls the machine recorded:"
    sed 's/^/  /' "$FAKE_TOOL_DIR/calls.log"
    echo "Calls of the agent's own tools:"
    sed 's/^/  /' /var/lib/veltrano-standin/calls.log 2>/dev/null || echo "  (none)"
    section "Unattended uninstall"
    step "$setup" --uninstall --auto
    echo "Packages rpm lists afterwards:"
    left=$(product_packages)
    sed 's/^/  /' <<<"${left:-(none)}"
    E2E_RUN=uninstall expect_no_product_package
    exit $((e2e_failures ? 1 : 0))
fi

build=${1:-build}
cd "$(dirname "$0")/.."

section "Message catalogue"
grep -cE '^[0-9]+ ' resources/messages.txt | xargs printf '%s messages in resources/messages.txt\n'

section "MD5 throughput against md5sum"
"$build/bench/md5_bench"

section "Package container"
container="$build/src/payload/agentpayload"
(cd "$(dirname "$container")" && ./agentpayload)
echo
readelf -SW "$container" | grep -E '\] \.zip |Name'
echo "Its archive, listed by our own ZIP reader:"
"$build/tools/ziplist" "$container" | sed -n '1,16p;$p'
echo "..."
packages=$(mktemp -d)
trap 'rm -rf "$packages"' EXIT
unzip -qq "$container" '*.rpm' -d "$packages" 2>/dev/null || true
echo "Packages, checked against the build's key $build/payload/packages-key.asc:"
rpmkeys --dbpath "$packages/db" --import "$build/payload/packages-key.asc"
for rpm in "$packages"/*.rpm; do
    printf '%-70s %s\n' "$(rpm -qp --dbpath "$packages/db" --queryformat '%{NAME} %{VERSION}-%{RELEASE}: %{SUMMARY}' "$rpm")" \
        "$(rpmkeys --dbpath "$packages/db" -K "$rpm" | sed 's/.*: //')"
done

section "Setup program: install, status and uninstall on a throwaway machine"
echo "tests/system/machine: a sandbox with recording stand-ins of the service and module tools"
tests/system/machine -- bash tools/demo.sh --setup-steps "$(readlink -f "$build/src/flow/agentsetup")" \
    "$(readlink -f "$container")"

section "Unattended install against bare rpm -U of the same packages"
bench/setup_install_bench.sh "$build"
