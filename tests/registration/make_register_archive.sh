#!/bin/bash
# make_register_archive.sh <archive> <fixture dir> <cloud host>
#
# Builds the archive of the registration helper tests: "cert_bundle.pem", a test CA made by
# openssl, and a "resource.xml" naming the brand, zipped by Info-ZIP. The fixture directory gets
# that CA (ca.pem) and a server certificate signed by it (cloud.pem, cloud.key) for 127.0.0.2 to
# 127.0.0.9 and the cloud host, so that the fakes of the cloud and the registration server are
# trusted by the helpers.
set -euo pipefail

out=$1
fixture=$2
host=$3
stage=$out.stage
rm -rf "$stage" "$out" "$fixture"
mkdir -p "$stage" "$fixture"
cd "$fixture"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
openssl req -x509 -new -key ca.key -out ca.pem -subj /CN=register-test-ca -days 3650 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out cloud.key 2>/dev/null
openssl req -new -key cloud.key -out cloud.csr -subj "/CN=$host"
names="DNS:$host"
for i in 2 3 4 5 6 7 8 9; do names="$names,IP:127.0.0.$i"; done
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" >cloud.ext
openssl x509 -req -in cloud.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cloud.pem \
  -days 825 -extfile cloud.ext 2>/dev/null
rm -f cloud.csr cloud.ext
cp ca.pem "$stage/cert_bundle.pem"
cat > "$stage/resource.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" ?>
<resources>
	<string name="brand_name">Veltrano</string>
	<string name="product_family_short_name">Restorvia</string>
</resources>
XML
(cd "$stage" && zip -q -D -X "$out" cert_bundle.pem resource.xml)
rm -rf "$stage"
