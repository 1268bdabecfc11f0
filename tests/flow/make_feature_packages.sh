#!/bin/bash
# make_feature_packages.sh OUT_DIR
#   Builds with rpmbuild the packages whose names are the feature ids of the installer tests,
#   one "<name>.rpm" each, with a home and database of its own. FeatureA requires FeatureB and
#   FeatureC, FeatureD requires FeatureE, FeatureE requires FeatureF; RestorviaAgent obsoletes
#   OldAgent.
set -euo pipefail
out=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/feature-packages.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
export LC_ALL=C HOME=$work/home
mkdir -p "$HOME" "$out" "$work/db"

package() {
    local name=$1
    shift
    {
        echo "Name:       $name"
        echo "Version:    1.0"
        echo "Release:    1"
        echo "Summary:    Summary of $name"
        echo "License:    GPLv2+"
        echo "BuildArch:  noarch"
        echo "AutoReqProv: no"
        for line in "$@"; do echo "$line"; done
        echo
        echo "%description"
        echo "Description of $name."
        echo
        echo "%files"
    } >"$work/$name.spec"
    rpmbuild -bb --quiet \
        --define "_topdir $work/top" --define "_tmppath $work/tmp" --define "_rpmdir $out" \
        --define "_build_name_fmt %%{NAME}.rpm" --define "_dbpath $work/db" \
        "$work/$name.spec" >"$work/build.log" 2>&1 </dev/null || { cat "$work/build.log" >&2; exit 1; }
}

package RestorviaAgent "Obsoletes: OldAgent" "Requires: BaseModule"
package StorageServer "Requires: RestorviaAgent"
package OracleAgentFeature "Requires: RestorviaAgent"
package dkms
package BaseModule
package DudorOzeDudarar
package FeatureA "Requires: FeatureB" "Requires: FeatureC"
package FeatureB
package FeatureC
package FeatureD "Requires: FeatureE"
package FeatureE "Requires: FeatureF"
package FeatureF
