#!/usr/bin/python3
"""Independent readers of what the signing step leaves.

  module_signature.py certificate <cert.der>  -> subject, key bits, validity days, code signing
  module_signature.py split <module> <dir>    -> <dir>/content (the module without its
                                                 signature) and <dir>/signature.der (PKCS#7)

A signed module ends in: PKCS#7 DER, struct module_signature (12 bytes, the signature's length
big-endian in its last 4), and the 28-byte marker "~Module signature appended~\\n".
"""
import struct
import sys

from cryptography import x509
from cryptography.x509.oid import ExtendedKeyUsageOID

MARKER = b"~Module signature appended~\n"


def certificate(path):
    cert = x509.load_der_x509_certificate(open(path, "rb").read())
    days = (cert.not_valid_after - cert.not_valid_before).days
    try:
        usage = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        code_signing = ExtendedKeyUsageOID.CODE_SIGNING in usage
    except x509.ExtensionNotFound:
        code_signing = False
    print(cert.subject.rfc4514_string())
    print(cert.public_key().key_size)
    print(days)
    print("codeSigning" if code_signing else "no-codeSigning")


def split(path, directory):
    data = open(path, "rb").read()
    if not data.endswith(MARKER):
        sys.exit("no signature")
    info = data[-len(MARKER) - 12:-len(MARKER)]
    (length,) = struct.unpack(">I", info[8:12])
    end = len(data) - len(MARKER) - 12
    open(directory + "/signature.der", "wb").write(data[end - length:end])
    open(directory + "/content", "wb").write(data[:end - length])


if __name__ == "__main__":
    if sys.argv[1] == "certificate":
        certificate(sys.argv[2])
    else:
        split(sys.argv[2], sys.argv[3])
