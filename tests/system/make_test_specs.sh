#!/bin/bash
# make_test_specs.sh VARIANT SPEC_DIR OUT_DIR
#
# The spec files of a test container, made from the container's own (SPEC_DIR) into OUT_DIR:
#   older   the product's packages at a lower version (24.10.37000), for upgrades;
#   hooked  the agent package runs the test's hook in %pre, %post and %preun: the executable
#           /var/lib/agent-e2e/hook, called with the scriptlet's name and rpm's argument, when
#           it is there; a hook that fails makes the scriptlet fail;
#   big     the agent package also carries 200 MiB of data (zeros, so the package stays small),
#           for the install benchmark;
#   modules the agent package requires the snapshot module set and dkms, so that an install
#           through the dialogs (which offer no base feature) builds the module set too.
set -euo pipefail
if (($# != 3)); then
    echo "usage: make_test_specs.sh older|hooked|big|modules SPEC_DIR OUT_DIR" >&2
    exit 2
fi
variant=$1 src=$2 out=$3
rm -rf -- "$out"
mkdir -p -- "$out"
cp -- "$src"/* "$out"/

case $variant in
older)
    grep -l '^Version: *24\.10\.38801$' "$out"/*.spec >"$out/.lowered"
    [[ -s $out/.lowered ]] || { echo "make_test_specs.sh: no product spec in $src" >&2; exit 1; }
    xargs sed -i 's/^Version: *24\.10\.38801$/Version:    24.10.37000/' <"$out/.lowered"
    rm -f -- "$out/.lowered"
    ;;
hooked)
    spec=$out/RestorviaAgent.spec
    [[ -f $spec ]] || { echo "make_test_specs.sh: no $spec" >&2; exit 1; }
    scriptlets=""
    for scriptlet in pre post preun; do
        scriptlets+="%$scriptlet"$'\n'
        scriptlets+='if [ -x /var/lib/agent-e2e/hook ]; then /var/lib/agent-e2e/hook '"$scriptlet"' "$1" || exit 1; fi'$'\n'
    done
    # The scriptlets go before %files.
    awk -v add="$scriptlets" '/^%files/ { printf "%s\n", add } { print }' "$spec" >"$spec.new"
    mv -- "$spec.new" "$spec"
    ;;
big)
    spec=$out/RestorviaAgent.spec
    [[ -f $spec ]] || { echo "make_test_specs.sh: no $spec" >&2; exit 1; }
    sed -i -e '/^%install$/a head -c 209715200 /dev/zero | install -D -m 0644 /dev/stdin %{buildroot}/usr/lib/Veltrano/Restorvia/bench.data' \
        -e '/^%files$/a /usr/lib/Veltrano/Restorvia/bench.data' "$spec"
    ;;
modules)
    spec=$out/RestorviaAgent.spec
    [[ -f $spec ]] || { echo "make_test_specs.sh: no $spec" >&2; exit 1; }
    sed -i '/^AutoReqProv:/a Requires:   blinkio26_modules dkms' "$spec"
    grep -q '^Requires: *blinkio26_modules dkms$' "$spec" ||
        { echo "make_test_specs.sh: no AutoReqProv line in $spec" >&2; exit 1; }
    ;;
*)
    echo "make_test_specs.sh: unknown variant $variant" >&2
    exit 2
    ;;
esac
