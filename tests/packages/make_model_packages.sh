#!/bin/bash
# make_model_packages.sh SPEC_DIR OUT_DIR [COPIES]
#   Builds the packages of the spec files in SPEC_DIR with rpmbuild into OUT_DIR, with a home
#   and database of its own. With COPIES, the first spec is built that many times more under
#   the names copy1 ... copyN (for the benchmark).
set -euo pipefail
spec_dir=$(readlink -f -- "$1")
out=$2
copies=${3:-0}
work=$(mktemp -d "${TMPDIR:-/tmp}/model-packages.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
export LC_ALL=C HOME=$work/home
mkdir -p "$HOME" "$out" "$work/db" "$work/specs"
cp "$spec_dir"/*.spec "$work/specs/"
first=$(ls "$spec_dir"/*.spec | head -1)
for ((i = 1; i <= copies; i++)); do
    sed "s/^Name: .*/Name:       copy$i/" "$first" >"$work/specs/copy$i.spec"
done
for spec in "$work"/specs/*.spec; do
    rpmbuild -bb --quiet \
        --define "_topdir $work/top" --define "_tmppath $work/tmp" --define "_rpmdir $out" \
        --define "_build_name_fmt %%{NAME}.rpm" --define "debug_package %{nil}" \
        --define "__os_install_post %{nil}" --define "_dbpath $work/db" \
        "$spec" >"$work/build.log" 2>&1 </dev/null || { cat "$work/build.log" >&2; exit 1; }
done
