#!/usr/bin/python3
"""Finds secrets in files: plain, URL-escaped or Base64 (standard or URL-safe alphabet, at any
alignment inside a longer Base64 text).

usage: find_secrets.py SECRETS_FILE [--private-ok] PATH...

SECRETS_FILE holds one secret a line. Prints "<path>: <form> of secret <n>" for every hit and
exits 1 when there was one. With --private-ok a file owned by root with mode 0600 may hold them.
Unreadable paths (gone meanwhile, sockets, ...) are skipped.
"""

import base64
import os
import stat
import sys
import urllib.parse


def base64_cores(secret: bytes):
    """The parts of the secret's Base64 text that do not depend on the bytes around it."""
    cores = []
    for shift in range(3):
        encoded = base64.b64encode(b"\0" * shift + secret)
        # Characters touched by the padding bytes in front or the block at the end vary.
        start = (shift * 4 + 2) // 3
        end = len(encoded) - 4
        if end - start >= 8:
            cores.append(encoded[start:end])
    return cores


def forms(secret: str):
    raw = secret.encode()
    yield "plain", raw
    escaped = urllib.parse.quote(secret, safe="")
    if escaped != secret:
        yield "URL-escaped", escaped.encode()
        yield "URL-escaped", escaped.lower().encode()
    for core in base64_cores(raw):
        yield "Base64", core
        yield "Base64", core.replace(b"+", b"-").replace(b"/", b"_")


def main() -> int:
    args = sys.argv[1:]
    with open(args.pop(0)) as f:
        secrets = [line.rstrip("\n") for line in f if line.strip()]
    private_ok = bool(args) and args[0] == "--private-ok"
    if private_ok:
        args.pop(0)
    patterns = [(n, form, needle) for n, s in enumerate(secrets, 1) for form, needle in forms(s)]
    found = False
    for path in args:
        try:
            info = os.lstat(path)
            if not stat.S_ISREG(info.st_mode):
                continue
            if private_ok and info.st_uid == 0 and stat.S_IMODE(info.st_mode) == 0o600:
                continue
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        for n, form, needle in patterns:
            if needle in data:
                print(f"{path}: {form} of secret {n}")
                found = True
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
