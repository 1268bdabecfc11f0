#!/bin/bash
# make_apt_repo.sh <directory>: builds the test packages with dpkg-deb into a flat repository
# in the directory and makes it apt's only source (run inside the sandbox only: it rewrites
# /etc/apt). agenttest-hello carries a description of several lines and a file to find by
# path; agenttest-broken fails in its postinst, so installing it fails.
set -eu
repo=$1
mkdir -p "$repo"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_deb() {
    local name=$1 version=$2 postinst=$3
    local root=$work/$name
    mkdir -p "$root/DEBIAN" "$root/usr/share/$name"
    echo "$name $version" >"$root/usr/share/$name/readme.txt"
    cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: all
Maintainer: Test Maker <maker@example.test>
Section: misc
Priority: optional
Description: test package of the setup
 A test package whose description
 runs over two lines.
CONTROL
    if [[ -n $postinst ]]; then
        printf '#!/bin/sh\n%s\n' "$postinst" >"$root/DEBIAN/postinst"
        chmod 0755 "$root/DEBIAN/postinst"
    fi
    dpkg-deb --root-owner-group --build "$root" "$repo/${name}_${version}_all.deb" >/dev/null
}

make_deb agenttest-hello 1.2-3 ""
make_deb agenttest-broken 0.1-1 "exit 1"
# As in the distribution's archives, the long descriptions live in "Translation-en", so
# apt-cache shows them as "Description-en"; a Release file lists both indexes.
dists=$repo/dists/agenttest/main
mkdir -p "$dists/binary-amd64" "$dists/i18n"
(cd "$repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null) | /usr/bin/python3 -c '
import hashlib, sys
packages, translation = [], []
for record in sys.stdin.read().strip().split("\n\n"):
    lines, description, name = [], [], ""
    for line in record.split("\n"):
        if line.startswith("Package: "): name = line[9:]
        if line.startswith("Description: ") or (description and line.startswith(" ")):
            description.append(line)
            if line.startswith(" "): continue
        lines.append(line)
    text = "\n".join(description)[len("Description: "):]
    md5 = hashlib.md5((text + "\n").encode()).hexdigest()
    lines.append("Description-md5: " + md5)
    packages.append("\n".join(lines))
    translation.append("Package: %s\nDescription-md5: %s\nDescription-en: %s" %
                       (name, md5, text))
files = {"main/binary-amd64/Packages": "\n\n".join(packages) + "\n",
         "main/i18n/Translation-en": "\n\n".join(translation) + "\n"}
release = "Suite: agenttest\nCodename: agenttest\nArchitectures: amd64\nComponents: main\nSHA256:\n"
for name, text in files.items():
    open(sys.argv[1] + "/dists/agenttest/" + name, "w").write(text)
    release += " %s %d %s\n" % (hashlib.sha256(text.encode()).hexdigest(), len(text.encode()), name)
open(sys.argv[1] + "/dists/agenttest/Release", "w").write(release)
' "$repo"

rm -rf /etc/apt/sources.list /etc/apt/sources.list.d
mkdir -p /etc/apt/sources.list.d
echo "deb [trusted=yes] file:$repo agenttest main" >/etc/apt/sources.list.d/agenttest.list
# Read last, over any setting that turns translations off.
printf '#clear Acquire::Languages;\nAcquire::Languages { "en"; };\n' >/etc/apt/apt.conf.d/zz-agenttest
apt-get update -qq >/dev/null 2>&1
