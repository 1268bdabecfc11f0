#!/bin/bash
# build_packages.sh SPEC_DIR OUT_DIR KEY_FILE [SPEC_DIR OUT_DIR]...
#
# Builds the stand-in packages of the container from the spec files in SPEC_DIR with rpmbuild,
# signs them with a GPG key made for this one build, checks the signatures, and then puts the
# packages into OUT_DIR (replacing what was there) and the key's public half into KEY_FILE. The
# secret half lives only in a temporary key ring that is removed at the end, so nothing can sign
# packages with it later; every build makes a new key. Further SPEC_DIR OUT_DIR pairs are built
# and signed with the same key (the test containers, which the same setup program must accept).
set -euo pipefail

if (($# < 3 || $# % 2 == 0)); then
    echo "usage: build_packages.sh SPEC_DIR OUT_DIR KEY_FILE [SPEC_DIR OUT_DIR]..." >&2
    exit 2
fi
spec_dirs=("$(readlink -f -- "$1")")
out_dirs=("$2")
key_file=$3
shift 3
while (($#)); do
    spec_dirs+=("$(readlink -f -- "$1")")
    out_dirs+=("$2")
    shift 2
done

work=$(mktemp -d "${TMPDIR:-/tmp}/agent-packages.XXXXXX")
cleanup() {
    # gpg leaves its agent running for the key ring; end it before the ring goes.
    gpgconf --homedir "$work/gnupg" --kill all >/dev/null 2>&1 || true
    rm -rf -- "$work"
}
trap cleanup EXIT

export LC_ALL=C
# A home of our own, so that the builder's ~/.rpmmacros and ~/.gnupg play no part.
export HOME=$work/home
export GNUPGHOME=$work/gnupg
mkdir -p "$HOME" "$work/db"
mkdir -m 0700 "$GNUPGHOME"

# Runs a command with its output kept aside; shows it only when the command fails.
run_logged() {
    if ! "$@" >"$work/step.log" 2>&1 </dev/null; then
        cat "$work/step.log" >&2
        echo "build_packages.sh: failed: $*" >&2
        exit 1
    fi
}

# Packages that the rpm of old distributions reads: gzip payloads, SHA-256 file digests, no
# debug packages, and no post-install processing of the stand-in files.
rpm_defines=(
    --define "_topdir $work/top"
    --define "_tmppath $work/tmp"
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm"
    --define "_binary_payload w9.gzdio"
    --define "_binary_filedigest_algorithm 8"
    --define "debug_package %{nil}"
    --define "__os_install_post %{nil}"
    --define "_dbpath $work/db"
)
mkdir -p "$work/tmp"

shopt -s nullglob
packages=()
for ((i = 0; i < ${#spec_dirs[@]}; i++)); do
    specs=("${spec_dirs[i]}"/*.spec)
    if ((${#specs[@]} == 0)); then
        echo "build_packages.sh: no spec files in ${spec_dirs[i]}" >&2
        exit 1
    fi
    mkdir -p "$work/rpms/$i"
    for spec in "${specs[@]}"; do
        run_logged rpmbuild -bb --quiet "${rpm_defines[@]}" \
            --define "_sourcedir ${spec_dirs[i]}" --define "_rpmdir $work/rpms/$i" "$spec"
    done
    packages+=("$work/rpms/$i"/*.rpm)
done

run_logged gpg --batch --passphrase '' \
    --quick-gen-key 'Veltrano stand-in packages <packages@veltrano.invalid>' rsa3072 sign never
fingerprint=$(gpg --batch --with-colons --list-secret-keys 2>>"$work/gpg.log" |
    awk -F: '$1 == "fpr" { print $10; exit }')
if [[ -z $fingerprint ]]; then
    echo "build_packages.sh: no signing key was made" >&2
    exit 1
fi

# Both the header signature of current rpm and the header-and-payload signature that older rpm
# checks (--rpmv3); Debian's rpm needs to be told where gpg is.
run_logged rpmsign --addsign --rpmv3 "${rpm_defines[@]}" \
    --define "_gpg_name $fingerprint" \
    --define "_gpg_path $GNUPGHOME" \
    --define "_gpg_digest_algo sha256" \
    --define "__gpg /usr/bin/gpg" \
    "${packages[@]}"

gpg --batch --armor --export "$fingerprint" >"$work/packages-key.asc" 2>>"$work/gpg.log"

# Every package must verify against the exported key before it is handed on.
run_logged rpmkeys --dbpath "$work/db" --import "$work/packages-key.asc"
for package in "${packages[@]}"; do
    if ! result=$(rpmkeys --dbpath "$work/db" --checksig "$package" 2>&1) ||
        [[ $result != *"digests signatures OK"* ]]; then
        echo "build_packages.sh: signature check failed: $result" >&2
        exit 1
    fi
done

for ((i = 0; i < ${#out_dirs[@]}; i++)); do
    rm -rf -- "${out_dirs[i]}"
    mkdir -p -- "${out_dirs[i]}"
    cp -- "$work/rpms/$i"/*.rpm "${out_dirs[i]}"/
done
mkdir -p -- "$(dirname -- "$key_file")"
cp -- "$work/packages-key.asc" "$key_file.tmp"
mv -f -- "$key_file.tmp" "$key_file"
