#!/bin/bash
# base_packages.sh: run by tests/system/machine inside an RPM-family machine. Gives it the
# system rpm database of an RPM-family server: small stand-ins of the base packages that the
# setup program asks rpm about, built here with rpmbuild and installed by rpm into rpm's default
# database (the machine points that to /var/lib/rpm). Each package owns the machine's own files
# at the paths the program queries, so rpm records them without writing them (--justdb):
#   sed          "rpm -q sed" (which database the program uses), /usr/bin/sed
#   bash         /usr/bin/bash, and the capability /bin/sh of scriptlets
#   coreutils    the basic tools
#   glibc        the C library the programs link, with its capabilities
#   kernel-core  /lib/modules/<running kernel>/kernel/kernel, the directory whose owner names
#                the kernel package ("rpm -q -f")
# Prints what failed and exits 1 on any failure.
set -euo pipefail

work=$(mktemp -d /run/machine-base.XXXXXX)
trap 'rm -rf -- "$work"' EXIT
export LC_ALL=C HOME=$work/home
mkdir -p -- "$HOME" "$work/root" "$work/rpms"
arch=$(uname -m)
release=$(uname -r)
libc=$(readlink -f -- "$(ldd /usr/bin/ls | awk '$1 == "libc.so.6" { print $3 }')")
[[ -f $libc ]] || { echo "base_packages.sh: no C library found" >&2; exit 1; }
kernel_dir=/lib/modules/$release/kernel/kernel
mkdir -p -- "$kernel_dir"

# package NAME VERSION RELEASE "PROVIDES" PATH...: the spec file of one package owning the paths
# (a directory as %dir), whose files in the build root are copies of the machine's.
package() {
    local name=$1 version=$2 rel=$3 provides=$4 path
    shift 4
    local spec=$work/$name.spec
    {
        printf '%s\n' "Name: $name" "Version: $version" "Release: $rel" \
            "Summary: Stand-in of the base package $name" "License: GPLv2+" \
            "BuildArch: $arch" "AutoReqProv: no"
        [[ -z $provides ]] || echo "Provides: $provides"
        printf '%s\n' "%description" "Stand-in of $name for the end-to-end machine." "%install"
        for path in "$@"; do
            if [[ -d $path ]]; then
                echo "mkdir -p %{buildroot}$path"
            else
                echo "install -D -p -m 0755 $path %{buildroot}$path"
            fi
        done
        echo "%files"
        for path in "$@"; do
            if [[ -d $path ]]; then echo "%dir $path"; else echo "$path"; fi
        done
    } >"$spec"
    rpmbuild -bb --quiet --define "_topdir $work/top" --define "_tmppath $work/tmp" \
        --define "_rpmdir $work/rpms" --define "_build_name_fmt %%{NAME}.rpm" \
        --define "debug_package %{nil}" --define "__os_install_post %{nil}" \
        --define "_binary_payload w1.gzdio" --define "_build_id_links none" "$spec" >"$work/build.log" 2>&1 </dev/null ||
        { cat "$work/build.log" >&2; echo "base_packages.sh: cannot build $name" >&2; exit 1; }
}

mkdir -p -- "$work/tmp"
glibc_version=$(getconf GNU_LIBC_VERSION | awk '{ print $2 }')
package sed 4.8 10.el9 "" /usr/bin/sed
package bash 5.1.8 9.el9 "/bin/sh /bin/bash" /usr/bin/bash
package coreutils 8.32 35.el9 "" /usr/bin/ls /usr/bin/cp /usr/bin/mv /usr/bin/rm /usr/bin/mkdir
package glibc "$glibc_version" 100.el9 \
    "libc.so.6()(64bit) libm.so.6()(64bit) libdl.so.2()(64bit) libpthread.so.0()(64bit) librt.so.1()(64bit) rtld(GNU_HASH)" \
    "$libc"
# The kernel's version and release as an RPM-family kernel package spells them.
kernel_version=${release%%-*}
kernel_release=${release#"$kernel_version"}
kernel_release=${kernel_release#-}
kernel_release=${kernel_release//-/_}
package kernel-core "$kernel_version" "${kernel_release:-1}" "kernel" "$kernel_dir"

# Debian's rpm says on standard error that it is not Debian's tool; the output is shown only
# when the install fails.
rpm -U --justdb --quiet "$work/rpms"/*.rpm >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; echo "base_packages.sh: cannot install the packages" >&2; exit 1; }
