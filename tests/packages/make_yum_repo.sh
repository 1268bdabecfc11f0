#!/bin/bash
# make_yum_repo.sh <directory>: builds the test packages with rpmbuild into a repository made by
# createrepo_c in the directory, makes it the only repository of dnf and puts a "yum" in front
# of dnf that appends its arguments as one line to $AGENT_YUM_LOG (run inside the sandbox
# only: it rewrites /etc/yum.repos.d and /usr/bin/yum). agenttest-hello comes in 1.2-3 and
# 1.3-1 and owns /usr/share/agenttest/hello.txt; agenttest-spare is never installed.
set -eu
repo=$1
mkdir -p "$repo"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_rpm() {
    local name=$1 version=$2 release=$3
    cat >"$work/$name.spec" <<SPEC
Name: $name
Version: $version
Release: $release
Summary: Test package of the setup
License: MIT
BuildArch: noarch
%description
A test package whose description
runs over two lines.
%install
mkdir -p %{buildroot}/usr/share/agenttest
echo $name > %{buildroot}/usr/share/agenttest/$name.txt
%files
/usr/share/agenttest/$name.txt
SPEC
    rpmbuild --quiet --define "_topdir $work/top" --define "_rpmdir $repo" \
        --define '_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm' \
        -bb "$work/$name.spec" >/dev/null 2>&1
}

make_rpm agenttest-hello 1.2 3
make_rpm agenttest-hello 1.3 1
make_rpm agenttest-spare 0.9 1
createrepo_c --quiet "$repo" >/dev/null

rm -rf /etc/yum.repos.d
mkdir -p /etc/yum.repos.d
cat >/etc/yum.repos.d/agenttest.repo <<REPO
[agenttest]
name=agenttest
baseurl=file://$repo
gpgcheck=0
enabled=1
REPO
cat >/usr/bin/yum <<'YUM'
#!/bin/bash
echo "$*" >>"${AGENT_YUM_LOG:-/dev/null}"
exec /usr/bin/dnf --releasever=12 "$@"
YUM
chmod 0755 /usr/bin/yum
