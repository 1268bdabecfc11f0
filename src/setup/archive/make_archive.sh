#!/bin/bash
# Writes the setup program's archive, the ZIP placed into its ".zip" section: the message
# catalogues and "locales", the product's "install.xml", "resource.xml" and "def_config", the
# RPM configuration, the packages' public key, the CA bundle, and the libraries, openssl program
# and configuration files that the program extracts when the system lacks them.
#
# usage: make_archive.sh OUTPUT CATALOGUE_DIR SETUP_RESOURCES PACKAGES_KEY FIPS_MODULE SSP_LIBRARY
#                        LIBRARY_DIR...
#
# CATALOGUE_DIR holds one directory per translated language with its agentsetup_Fleetmark.msg;
# LIBRARY_DIRs are searched in order for the system's runtime libraries.
set -euo pipefail

fail() {
    echo "make_archive.sh: $*" >&2
    exit 1
}

[[ $# -ge 7 ]] || fail "usage: make_archive.sh OUTPUT CATALOGUES RESOURCES KEY FIPS SSP LIBDIR..."
output=$1 catalogues=$2 resources=$3 key=$4 fips=$5 ssp=$6
shift 6
library_dirs=("$@")

staging=$(mktemp -d)
trap 'rm -rf -- "$staging"' EXIT

# add SOURCE MEMBER: copies a file in under its member name.
add() {
    [[ -f $1 ]] || fail "$1 is missing"
    mkdir -p -- "$staging/$(dirname -- "$2")"
    cp -L -- "$1" "$staging/$2"
}

# add_library FILE [MEMBER]: the system's copy of a library, found in the library directories.
add_library() {
    local dir
    for dir in "${library_dirs[@]}"; do
        if [[ -f $dir/$1 ]]; then
            add "$dir/$1" "${2:-$1}"
            return
        fi
    done
    fail "no $1 in ${library_dirs[*]}"
}

# English is built in: its top-level catalogue is empty, and "locales" lists English first and
# then every language that has a catalogue, comma-separated without a line end.
: >"$staging/agentsetup_Fleetmark.msg"
locales=en
for dir in "$catalogues"/*/; do
    code=$(basename -- "$dir")
    add "$dir/agentsetup_Fleetmark.msg" "$code/agentsetup_Fleetmark.msg"
    locales+=",$code"
done
printf '%s' "$locales" >"$staging/locales"

for member in install.xml resource.xml def_config openssl_fips.cnf openssl_nofips.cnf \
    fipsmodule.cnf; do
    add "$resources/$member" "$member"
done
add /usr/lib/rpm/rpmrc rpmrc
add /usr/lib/rpm/macros macros
add "$key" RPM-GPG-KEY-Veltrano-2
add /etc/ssl/certs/ca-certificates.crt cert_bundle.pem
add /usr/bin/openssl openssl
add "$fips" fips.so

add_library libgcc_s.so.1
add_library libstdc++.so.6
add "$ssp" libssp.so.0
add_library libcrypt.so.1
add_library libpopt.so.0 libpopt.so
add_library libslang.so.2 libslang.so
add_library libnewt.so.0.52 libnewt.so
add_library libcrypto.so.3
add_library libssl.so.3

# A fixed time on every member, so the archive changes only when a member does.
find "$staging" -exec touch -h -d '2025-05-01 00:00:00' {} +
# The libraries and the openssl program are stored as they are: the program extracts them on
# every run, some twice, and inflating them would cost more than their space in the archive.
stored_suffixes=.so:.so.0:.so.1:.so.3:.so.6:openssl
rm -f -- "$output.tmp"
(cd "$staging" && LC_ALL=C find . -mindepth 1 | LC_ALL=C sort | sed 's|^\./||' |
    zip -q -X -n "$stored_suffixes" -@ "$output.tmp") || fail "zip failed"
mv -f -- "$output.tmp" "$output"
