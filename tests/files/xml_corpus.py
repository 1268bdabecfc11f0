#!/usr/bin/python3
"""Gathers the XML files of this machine that the XML reader must load, then runs the corpus test.

A file counts when it is UTF-8, `xmllint --noout` accepts it, it has no internal DTD subset and
it refers to no entity beyond the five predefined ones.

    xml_corpus.py <list file> <output dir> <test program> [roots...]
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


def main():
    list_file, out_dir, program = sys.argv[1:4]
    roots = sys.argv[4:] or ['/etc', '/usr/share']
    paths = []
    for root in roots:
        for directory, _, files in os.walk(root):
            paths.extend(os.path.join(directory, name) for name in files)
    paths.sort()
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        candidates = [p for p in pool.map(candidate, paths) if p]
        corpus = [p for p in pool.map(accepted, candidates) if p]
    os.makedirs(out_dir, exist_ok=True)
    with open(list_file, 'w', encoding='utf-8', errors='surrogateescape') as f:
        f.writelines(p + '\n' for p in corpus)
    print(f'{len(corpus)} XML files in the corpus', flush=True)
    env = dict(os.environ, AGENT_XML_CORPUS=list_file, AGENT_XML_OUT=out_dir)
    os.execve(program, [program], env)


if __name__ == '__main__':
    main()
