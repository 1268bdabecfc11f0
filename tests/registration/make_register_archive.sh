#!/bin/bash
# Builds the archive of the registration helper tests into $1: "cert_bundle.pem", a CA
# certificate made by openssl, and a "resource.xml" naming the brand, zipped by Info-ZIP.
set -euo pipefail

out=$1
stage=$out.stage
rm -rf "$stage" "$out"
mkdir -p "$stage"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=register-test-ca -days 2 \
  -keyout "$stage/key.pem" -out "$stage/cert_bundle.pem" 2>/dev/null
rm "$stage/key.pem"
cat > "$stage/resource.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" ?>
<resources>
	<string name="brand_name">Veltrano</string>
	<string name="product_family_short_name">Restorvia</string>
</resources>
XML
(cd "$stage" && zip -q -D -X "$out" cert_bundle.pem resource.xml)
rm -rf "$stage"
