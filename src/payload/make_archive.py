#!/usr/bin/python3
"""Writes the container's archive: the 99 members that the setup program reads from its
packages bundle, in a plain ZIP file that is placed into the container's ".zip" section.

    make_archive.py --output ZIP --packages DIR --resources DIR --catalogues DIR

DIR of --packages holds the signed packages (one file of each package, by its NAME-VERSION-RELEASE.ARCH
name, so that containers of other releases are made the same way), --resources the member sources of the repository
(resource.xml, locales, the kernel lists), --catalogues one directory per language code holding
its compiled agentpayload_Fleetmark.msg.

Members are deflated, except directories, the two kernel-module packages and the empty
top-level catalogue, which are stored. Every member gets the same fixed time, so the archive
changes only when a member does.
"""

import argparse
import os
import re
import sys
import zipfile

CATALOGUE = "agentpayload_Fleetmark.msg"
VERSION_FILE = "Vers.ion"
VERSION_LINES = ["MAJOR_VERSION=24", "MINOR_VERSION=10", "PATCH_VERSION=1", "BUILD_NUMBER=38801"]

# (package name, stored?) in archive order.
PACKAGES = [
    ("RestorviaAgent", False),
    ("RestorviaBootableComponents", False),
    ("VeruzAzaVUV", False),
    ("DudorOzeDudarar", False),
    ("MySQLAgentFeature", False),
    ("OracleAgentFeature", False),
    ("dkms", False),
    ("dkms20", False),
    ("fsguard", True),
    ("blinkio26_modules", True),
]
KERNEL_LISTS = {"fsguard.lst": 164, "blinkio26_modules.lst": 59}
FIXED_TIME = (2024, 10, 1, 0, 0, 0)


def fail(message):
    sys.exit("make_archive.py: " + message)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")


def package_file(directory, name):
    """The one file of package NAME in DIRECTORY: NAME-VERSION-RELEASE.ARCH.rpm."""
    pattern = re.compile(re.escape(name) + r"-[0-9][^-/]*-[^-/]+\.(x86_64|noarch)\.rpm")
    try:
        found = [entry for entry in os.listdir(directory) if pattern.fullmatch(entry)]
    except OSError as e:
        fail(f"cannot list {directory}: {e.strerror}")
    if len(found) != 1:
        fail(f"{directory}: {len(found)} files of package {name} instead of one")
    return found[0]


def check_kernel_list(name, data):
    lines = data.split(b"\n")
    if not data.endswith(b"\n") or b"\r" in data or b"" in lines[:-1]:
        fail(f"{name}: every line must be a kernel release ended by a line feed")
    if len(lines) - 1 != KERNEL_LISTS[name]:
        fail(f"{name}: {len(lines) - 1} lines instead of {KERNEL_LISTS[name]}")


class Archive:
    def __init__(self, path):
        self.zip = zipfile.ZipFile(path, "w", allowZip64=False)

    def add(self, name, data, stored=False):
        info = zipfile.ZipInfo(name, FIXED_TIME)
        info.create_system = 3  # Unix, so the modes below count
        if name.endswith("/"):
            info.external_attr = (0o40755 << 16) | 0x10
            stored = True
        else:
            info.external_attr = 0o100644 << 16
        info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
        self.zip.writestr(info, data, compresslevel=9)

    def close(self):
        self.zip.close()


def main():
    parser = argparse.ArgumentParser()
    for option in ("--output", "--packages", "--resources", "--catalogues"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()

    locales_data = read(os.path.join(args.resources, "locales"))
    locales = locales_data.decode("ascii").split(",")
    if locales_data.endswith(b"\n") or locales[0] != "en" or len(set(locales)) != len(locales):
        fail("locales: a comma-separated list of codes starting with en, without a line end")
    resource_xml = read(os.path.join(args.resources, "resource.xml"))

    temporary = args.output + ".tmp"
    archive = Archive(temporary)
    for package, stored in PACKAGES:
        name = package_file(args.packages, package)
        archive.add(name, read(os.path.join(args.packages, name)), stored)
    for name in KERNEL_LISTS:
        data = read(os.path.join(args.resources, name))
        check_kernel_list(name, data)
        archive.add(name, data)
    archive.add(VERSION_FILE, "".join(line + "\r\n" for line in VERSION_LINES).encode("ascii"))
    archive.add("resource.xml", resource_xml)
    archive.add("locales", locales_data)
    archive.add(CATALOGUE, b"", stored=True)
    # English has no directory of its own: the empty top-level catalogue stands for it.
    for code in locales[1:]:
        archive.add(code + "/", b"")
        archive.add(code + "/resource.xml", resource_xml)
        archive.add(code + "/" + CATALOGUE, read(os.path.join(args.catalogues, code, CATALOGUE)))
    archive.close()
    os.replace(temporary, args.output)


if __name__ == "__main__":
    main()
