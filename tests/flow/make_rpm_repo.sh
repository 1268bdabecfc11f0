#!/bin/bash
# make_rpm_repo.sh <directory> empty|rpm: makes the directory a flat APT repository and apt's
# only source (run inside the sandbox only: it rewrites /etc/apt). With "rpm" it holds a stand-in
# of the "rpm" package made with dpkg-deb, version 99.0-agenttest, whose /usr/bin/rpm answers
# every call with status 0; "empty" holds no rpm, only a package "agenttest-other" (apt cannot
# read an index without any package).
set -eu
repo=$1 kind=$2
rm -rf "$repo"
mkdir -p "$repo"
name=agenttest-other
[[ $kind == rpm ]] && name=rpm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/DEBIAN" "$work/usr/bin"
printf '#!/bin/sh\necho "RPM version 4.18.0"\nexit 0\n' >"$work/usr/bin/$name"
chmod 0755 "$work/usr/bin/$name"
cat >"$work/DEBIAN/control" <<CONTROL
Package: $name
Version: 99.0-agenttest
Architecture: all
Maintainer: Test Maker <maker@example.test>
Section: misc
Priority: optional
Description: stand-in of rpm for the setup tests
CONTROL
dpkg-deb --root-owner-group --build "$work" "$repo/${name}_99.0-agenttest_all.deb" >/dev/null
(cd "$repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null) >"$repo/Packages"
rm -rf /etc/apt/sources.list /etc/apt/sources.list.d
mkdir -p /etc/apt/sources.list.d
echo "deb [trusted=yes] file:$repo ./" >/etc/apt/sources.list.d/agenttest.list
rm -rf /var/lib/apt/lists/*
apt-get update -qq >/dev/null 2>&1 || { apt-get update; exit 1; }
