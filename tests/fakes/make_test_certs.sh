#!/bin/sh
# make_test_certs.sh <dir>: a test CA and server certificates made with openssl:
#   ca.pem, ca.key             the trusted test CA
#   server.pem, server.key     127.0.0.1 and localhost, signed by the CA
#   wronghost.pem              other.example only, signed by the CA (key server.key)
#   expired.pem                127.0.0.1, valid only in 2020, signed by the CA (key server.key)
#   untrusted.pem              127.0.0.1, signed by a second CA nobody trusts (key server.key)
set -eu
dir=$1
mkdir -p "$dir" && cd "$dir"
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=Agent Test CA"
q openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 30 -subj "/CN=Other CA"
q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server.key
csr() {  # csr <name> <subjectAltName>
    q openssl req -new -key server.key -out "$1.csr" -subj "/CN=$1" -addext "subjectAltName=$2"
}
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > ok.ext
printf 'subjectAltName=DNS:other.example\n' > wrong.ext
csr server IP:127.0.0.1,DNS:localhost
csr wronghost DNS:other.example
q openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30 -extfile ok.ext
q openssl x509 -req -in wronghost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out wronghost.pem -days 30 -extfile wrong.ext
q openssl x509 -req -in server.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -out untrusted.pem -days 30 -extfile ok.ext
# An expired certificate needs explicit dates: openssl ca takes them.
mkdir -p ca-db/new && : > ca-db/index.txt && echo 01 > ca-db/serial
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca-db/index.txt
new_certs_dir = ca-db/new
serial = ca-db/serial
default_md = sha256
policy = any
copy_extensions = copy
[any]
commonName = supplied
CNF
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in server.csr -out expired.pem \
    -startdate 20200101000000Z -enddate 20200102000000Z
