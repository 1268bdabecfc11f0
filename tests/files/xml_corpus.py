#!/usr/bin/python3
"""Gathers the XML files that the XML reader must load, then runs the corpus test.

The files are those of a fixed set of Debian packages: the ones the package list names (the
build's, tools/debian-packages.txt) and what they depend on, so every machine set up from that
list gathers the same files, whatever else it holds. A dependency with alternatives counts its
first installed one, a virtual package its first installed provider by name.

A file counts when it is UTF-8, `xmllint --noout` accepts it, it has no internal DTD subset and
it refers to no entity beyond the five predefined ones.

    xml_corpus.py <package list> <list file> <output dir> <test program>
"""
import concurrent.futures
import os
import re
import subprocess
import sys

MAX_SIZE = 8 << 20
START = re.compile(rb'\s*(<\?xml|<!DOCTYPE|<!--|<[A-Za-z_:])')
DECLARED = re.compile(rb'^\s*<\?xml[^>]*encoding\s*=\s*["\']([^"\']+)["\']')
INTERNAL_SUBSET = re.compile(rb'<!DOCTYPE[^>\[]*\[')
ENTITY = re.compile(rb'&([A-Za-z_:][-A-Za-z0-9._:]*);')
PREDEFINED = {b'amp', b'lt', b'gt', b'quot', b'apos'}


def candidate(path):
    try:
        if os.path.islink(path) or not os.path.isfile(path):
            return None
        if os.path.getsize(path) > MAX_SIZE:
            return None
        with open(path, 'rb') as f:
            head = f.read(512)
            if not START.match(head[3:] if head.startswith(b'\xef\xbb\xbf') else head):
                return None
            data = head + f.read()
    except OSError:
        return None
    body = data[3:] if data.startswith(b'\xef\xbb\xbf') else data
    try:
        data.decode('utf-8')
    except UnicodeDecodeError:
        return None
    declared = DECLARED.match(body)
    if declared and declared.group(1).lower() not in (b'utf-8', b'utf8', b'us-ascii', b'ascii'):
        if not body.isascii():
            return None
    if INTERNAL_SUBSET.search(body):
        return None
    if any(name not in PREDEFINED for name in ENTITY.findall(body)):
        return None
    return path


def accepted(path):
    result = subprocess.run(['xmllint', '--noout', '--nonet', path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path if result.returncode == 0 else None


def installed_packages():
    """Maps each installed package to its dependencies (lists of alternatives), and each
    virtual package to its installed providers."""
    out = subprocess.run(
        ['dpkg-query', '-W', '-f=${Package}\t${db:Status-Abbrev}\t${Pre-Depends}, ${Depends}'
         '\t${Provides}\n'], check=True, capture_output=True, text=True).stdout
    depends, providers = {}, {}
    for line in out.splitlines():
        name, status, needs, provides = line.split('\t')
        if not status.startswith('ii'):
            continue
        depends[name] = [[alt.split()[0].split(':')[0] for alt in need.split('|')]
                         for need in needs.split(',') if need.strip()]
        for virtual in provides.split(','):
            if virtual.strip():
                providers.setdefault(virtual.split()[0], []).append(name)
    return depends, providers


def package_set(package_list):
    """The packages the list names and what they depend on, sorted."""
    with open(package_list, encoding='utf-8') as f:
        named = [line.strip() for line in f if line.strip() and not line.startswith('#')]
    depends, providers = installed_packages()
    missing = [name for name in named if name not in depends]
    if missing:
        sys.exit(f'not installed (see {package_list}): {" ".join(missing)}')
    seen, todo = set(), list(named)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for alternatives in depends[name]:
            for alt in alternatives:
                chosen = alt if alt in depends else min(providers.get(alt, []), default=None)
                if chosen:
                    todo.append(chosen)
                    break
    return sorted(seen)


def package_files(packages):
    out = subprocess.run(['dpkg-query', '-L', *packages], check=True, capture_output=True).stdout
    return sorted({os.fsdecode(line) for line in out.splitlines() if line.startswith(b'/')})


def main():
    package_list, list_file, out_dir, program = sys.argv[1:5]
    packages = package_set(package_list)
    paths = package_files(packages)
    candidates = [p for p in map(candidate, paths) if p]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        corpus = [p for p in pool.map(accepted, candidates) if p]
    os.makedirs(out_dir, exist_ok=True)
    with open(list_file, 'w', encoding='utf-8', errors='surrogateescape') as f:
        f.writelines(p + '\n' for p in corpus)
    print(f'{len(corpus)} XML files of {len(packages)} packages in the corpus', flush=True)
    env = dict(os.environ, AGENT_XML_CORPUS=list_file, AGENT_XML_OUT=out_dir)
    os.execve(program, [program], env)


if __name__ == '__main__':
    main()
