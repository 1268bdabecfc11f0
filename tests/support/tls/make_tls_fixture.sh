#!/bin/sh
# make_tls_fixture.sh <dir>
#
# Makes with the openssl tool, in <dir>, the certificates of the HTTPS tests:
#   ca.pem, ca.key            a test root CA
#   server.pem, server.key    signed by it, for IP 127.0.0.2 to 127.0.0.9
#   expired.pem, expired.key  the same names, expired a day ago
#   wronghost.pem, .key       signed by the CA, for 127.0.0.99 and wrong-host.invalid only
#   ca2.pem, ca2.key          a second root CA
#   server2.pem, server2.key  signed by the second CA, for 127.0.0.2 to 127.0.0.9
#   bundle.pem                ca.pem, ca2.pem and a line of trailing text
#   server.pin                "sha256//" and the base64 SHA-256 of server.pem's public key
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

root() { # name subject
    key "$1.key"
    openssl req -x509 -new -key "$1.key" -out "$1.pem" -subj "$2" -days 3650 \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

leaf() { # name ca days san
    key "$1.key"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$4" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
        -days "$3" -extfile "$1.ext" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

names="IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5,IP:127.0.0.6,IP:127.0.0.7,IP:127.0.0.8,IP:127.0.0.9"
root ca "/CN=Agent Test Root CA"
root ca2 "/CN=Agent Test Second CA"
leaf server ca 825 "$names"
leaf expired ca -1 "$names"
leaf wronghost ca 825 "IP:127.0.0.99,DNS:wrong-host.invalid"
leaf server2 ca2 825 "$names"
{ cat ca.pem ca2.pem; echo "trailing text that is no certificate"; } >bundle.pem
printf 'sha256//%s' "$(openssl x509 -in server.pem -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | openssl base64 -A)" >server.pin
