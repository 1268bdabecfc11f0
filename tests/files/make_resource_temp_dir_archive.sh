#!/bin/bash
# Builds the resource archive of the temporary-resource tests into $1 (the members are kept
# beside it in $1.members for the tests to compare with):
#   - two self-signed CA certificates made by openssl, and their bundle "cert_bundle.pem";
#   - "resource.xml" at the top level naming both certificates, and per language variants:
#     de without "number_of_certificates", fr with "0", it with a third name missing, es naming
#     a member that is not in the archive;
#   - pt_BR with a bundle of its own (the first certificate alone), so that the language's copy
#     is seen to win over the top level; "only-top.txt" at the top level only.
# Zipped by Info-ZIP.
set -euo pipefail

out=$1
members=$out.members
rm -rf "$members" "$out"
mkdir -p "$members"/{de,fr,it,es,pt_BR}
cd "$members"

make_ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
        -subj "/CN=$1" -keyout "$2.key" -out "$2" 2>/dev/null
    rm -f "$2.key"
}
make_ca "First test CA" first_ca.pem
make_ca "Second test CA" second_ca.pem
cat first_ca.pem second_ca.pem > cert_bundle.pem
cp first_ca.pem pt_BR/cert_bundle.pem
printf 'top level only\n' > only-top.txt

resource_xml() {
    printf '<?xml version="1.0" encoding="UTF-8" ?>\n<resources>\n'
    printf '\t<string name="brand_name">Veltrano</string>\n'
    for entry in "$@"; do
        printf '\t<string name="%s">%s</string>\n' "${entry%%=*}" "${entry#*=}"
    done
    printf '</resources>\n'
}
resource_xml number_of_certificates=2 certificate_1_name=first_ca.pem \
    certificate_2_name=second_ca.pem > resource.xml
resource_xml > de/resource.xml
resource_xml number_of_certificates=0 certificate_1_name=first_ca.pem > fr/resource.xml
resource_xml number_of_certificates=3 certificate_1_name=first_ca.pem \
    certificate_2_name=second_ca.pem > it/resource.xml
resource_xml number_of_certificates=2 certificate_1_name=first_ca.pem \
    certificate_2_name=missing_ca.pem > es/resource.xml

zip -q -r -D -X "$out" .
