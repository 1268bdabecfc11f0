#!/usr/bin/python3
"""Mints the access tokens of the verification tests with python3-jwt.

Usage: make_tokens.py <key1.pem> <key2.pem> <out.json>
Writes {"keyset": <JWKS of key1 ("k1") and key2 ("k2", no "alg")>, "tokens": {name: token}}.
"""

import base64
import hashlib
import hmac
import json
import sys
import time

import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def load(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def number(value):
    return b64(value.to_bytes((value.bit_length() + 7) // 8, "big"))


def jwk(key, kid, alg):
    numbers = key.public_key().public_numbers()
    entry = {"kty": "RSA", "kid": kid, "n": number(numbers.n), "e": number(numbers.e)}
    if alg:
        entry["alg"] = alg
    return entry


def raw(header, payload, key):
    """A token whose header is given whole, signed RS256 by hand."""
    text = b64(json.dumps(header).encode()) + "." + b64(json.dumps(payload).encode())
    signature = key.sign(text.encode(), padding.PKCS1v15(), hashes.SHA256())
    return text + "." + b64(signature)


key1, key2 = load(sys.argv[1]), load(sys.argv[2])
now = int(time.time())
scope = [{"tid": "t1", "rn": "n1", "rp": "p1", "role": "admin"},
         {"tid": "t2", "role": "viewer"},
         {"tid": "t3", "rn": "n3", "role": "user"}]
base = {"sub": "agent", "exp": now + 3600, "iat": now - 10, "nbf": now - 10, "scope": scope}
rs = lambda payload, key=key1, kid="k1", alg="RS256": jwt.encode(
    payload, key, algorithm=alg, headers={"kid": kid} if kid is not None else {})
valid = rs(base)
h, p, s = valid.split(".")
altered = h + "." + b64(json.dumps(dict(base, sub="other")).encode()) + "." + s
public_pem = key1.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
hs_text = b64(json.dumps({"alg": "HS256", "kid": "k1"}).encode()) + "." + p
hs256 = hs_text + "." + b64(hmac.new(public_pem, hs_text.encode(), hashlib.sha256).digest())
tokens = {
    "valid": valid,
    "altered": altered,
    "other key": rs(base, key=key2),
    "cut signature": h + "." + p + "." + s[: len(s) // 2],
    "expired": rs(dict(base, exp=now - 1)),
    "nbf future": rs(dict(base, nbf=now + 3600)),
    "iat future": rs(dict(base, iat=now + 3600)),
    "no times": rs({"sub": "agent", "scope": scope}),
    "unknown kid": rs(base, kid="k9"),
    "numeric kid": raw({"alg": "RS256", "kid": 7}, base, key1),
    "alg none": jwt.encode(base, None, algorithm="none", headers={"kid": "k1"}),
    "hs256": hs256,
    "rs512": rs(base, alg="RS512"),
    "no alg": raw({"kid": "k1", "typ": "JWT"}, base, key1),
    "one dot": h + "." + p,
    "header not json": b64(b"{not json") + "." + p + "." + s,
    "no kid": rs(base, kid=None),
    "second key": rs(base, key=key2, kid="k2"),
    "no scope": rs({"sub": "agent"}),
    "scope string": rs(dict(base, scope="admin")),
    "scope empty": rs(dict(base, scope=[])),
    "scope without tid": rs(dict(base, scope=[{"role": "admin"}])),
    "scope second only": rs(dict(base, scope=[{"tid": "x", "role": "r"}, {"tid": "ok", "role": "r"}])),
}
keyset = {"keys": [jwk(key1, "k1", "RS256"), jwk(key2, "k2", None)]}
with open(sys.argv[3], "w") as f:
    json.dump({"keyset": keyset, "tokens": tokens}, f)
